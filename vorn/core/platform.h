// The one door to the operating system. Every file access and every heap
// allocation of the library goes through these functions, so that a test can
// count the calls and make the Nth one of a kind fail or come back short.
#ifndef VORN_CORE_PLATFORM_H
#define VORN_CORE_PLATFORM_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vorn::platform {

enum class call : int {
  open,
  read,
  write,
  lseek,
  fstat,
  fsync,
  ftruncate,
  flock,
  close,
  alloc,
  rename,
  unlink,
  pread,
  map,
  fchown,
  fchmod,
  fdatasync,
  link,
  count_  // number of kinds, not a call
};

struct file_status {
  int64_t length;      // bytes in the file
  int64_t block_size;  // preferred I/O block size
  int32_t mode;        // permission bits
  uint64_t device;     // device and inode: which file this is
  uint64_t inode;
  uint32_t owner;  // user and group ids
  uint32_t group;
};

// Same contracts as the POSIX calls of the same names, but that read,
// pread and write leave errno 0 when they move fewer bytes than asked
// without failing, and write goes on where the system stopped it short (a
// failure there leaves the count short and errno the reason). `lseek` always
// positions from the start of the file and returns the resulting offset or -1.
// `alloc` is malloc: memory it returns is released with free()/release().
int open(const char* path, int flags, int perm);
long read(int fd, void* buf, size_t n);
long write(int fd, const void* buf, size_t n);
// Unbuffered write to descriptor 2 for the fatal message. Neither counted nor
// faulted, so that a test's planned write faults never swallow the message.
void write_diagnostic(const void* buf, size_t n);
int64_t lseek(int fd, int64_t offset);
int fstat(int fd, file_status* status);
int fsync(int fd);
// Puts the file's data (and the length needed to read it back) on stable
// storage, as fdatasync(2).
int fdatasync(int fd);
int ftruncate(int fd, int64_t length);
int flock(int fd, int operation);
int close(int fd);
void* alloc(size_t n);
void release(void* p);
// Replaces `to` by `from` in one step, as rename(2).
int rename(const char* from, const char* to);
int unlink(const char* path);
// Gives the file `from` the further name `to`, as link(2): fails (EEXIST)
// when `to` exists, so that it never replaces anything.
int link(const char* from, const char* to);
// The absolute path that `path` names once every symbolic link in it is
// followed (realpath(3)); empty when it cannot be resolved. Not counted.
std::string real_path(const char* path);
int fchown(int fd, uint32_t owner, uint32_t group);
// Sets the permission bits exactly (no umask applies).
int fchmod(int fd, int32_t mode);
// Names in the directory `dir` but "." and ".."; false with errno set when
// it cannot be read. Files of the file system only; not counted.
bool directory_names(const char* dir, std::vector<std::string>* names);
// The status of the regular file `path` itself (a link is not followed) and
// the time of its last change, in nanoseconds since 1970; -1 for anything
// but a regular file, or when it cannot be had. Files of the file system
// only; not counted.
int regular_file_status(const char* path, file_status* status, int64_t* changed_ns);
// The wall clock in nanoseconds since 1970, as file times are. Not counted.
int64_t wall_clock_ns();
// A steady clock in milliseconds, and a pause of the calling thread, for
// waiting on a lock. Neither counted.
int64_t now_ms();
void sleep_ms(int64_t ms);
// Reads up to n bytes at `offset` without moving the file position.
long pread(int fd, void* buf, size_t n, int64_t offset);
// Maps the file's first `length` bytes read-only and shared; null when that
// cannot be done. The pages are the file's own: touching one that a cut of
// the file has taken away ends the process, so callers map only a file that
// their lock keeps whole.
const uint8_t* map(int fd, size_t length);
void unmap(const uint8_t* p, size_t length);
// The n bytes at `from` in a mapping made by map(), taken as a read: counted,
// and null where a test plans that read to fail or come back short.
const uint8_t* read_mapped(const uint8_t* from, size_t n);
// Brings the pages of [p, p + length) (page-aligned p) of a mapping made by
// map() into the process's page tables at once, where the system can: one
// call in place of a fault at every first touch. A hint: nothing fails.
void populate(const uint8_t* p, size_t length);

// ---- Test control. Not used by the library itself. ----
//
// Calls are counted, traced and faulted from the first use of reset, calls,
// fail_nth, trace_into or fake_block_size on; before that, the checks cost a
// program that never uses them one load and a branch a call.

enum class fault_kind {
  fail,   // the call fails (-1 / null) without doing anything
  short_  // read/write move fewer bytes than asked; lseek lands elsewhere
};

// One traced call: what it was, on which descriptor, and its size or offset.
struct trace_record {
  call what;
  int fd;
  // Bytes asked for (read, write, alloc), offset (lseek), flags (open),
  // operation (flock), else 0.
  int64_t arg;
};

// Zeroes every counter, drops every planned fault and stops tracing.
void reset();
// Number of calls of this kind since the last reset().
long calls(call what);
// Makes the nth call (1-based, counted from the last reset) of `what` fail.
void fail_nth(call what, long nth, fault_kind kind = fault_kind::fail);
// Records every call into `sink` until reset() (null: stop recording).
void trace_into(std::vector<trace_record>* sink);
// Until reset(), fstat reports `size` as the preferred block size instead of
// the file system's (0: report the real one again).
void fake_block_size(int64_t size);
// Blocks that alloc() handed out and release() has not yet taken back. A
// state rather than a counter: reset() leaves it alone, so compare a value
// taken before with one taken after. Memory freed with free() stays counted.
long live_allocations();

// ---- In-memory files (test control) ----
//
// While switched on, open() of any path opens (or creates) the in-memory file
// of that name instead of a file of the file system, and rename, unlink and
// real_path act on in-memory files. Their descriptors lie above every
// descriptor the system hands out; every call taking a descriptor serves them
// as it serves a real file, counted, traced and faulted alike, except that
// map() returns null (the library then reads with pread). fstat reports
// block size 4096 unless fake_block_size says otherwise; permission bits are
// taken as given (no umask). A lock that conflicts fails with EWOULDBLOCK,
// with or without LOCK_NB. Switching off leaves the files and descriptors as
// they are; reset() touches none of this but the hook of
// before_memory_change.
void use_memory_files(bool on);
// Makes the in-memory file `path` hold `bytes`, all of them on stable
// storage (created with mode 0600 when missing).
void set_memory_file(const std::string& path, const std::vector<uint8_t>& bytes);
// The bytes of the in-memory file `path` as a read sees them; false when
// there is no such file.
bool memory_file(const std::string& path, std::vector<uint8_t>* bytes);
// Forgets every in-memory file and closes every descriptor of one.
void drop_memory_files();

// The crash simulator. An in-memory file keeps the image its last fsync or
// fdatasync put on stable storage and every change made since, in order; a
// single change reaches the disk whole or not at all.
struct file_change {
  int64_t offset;              // where the bytes go; for a truncation, the new length
  std::vector<uint8_t> bytes;  // empty for a truncation
  bool truncation;
};
struct crash_image {
  std::vector<uint8_t> synced;
  std::vector<file_change> pending;
};
// What a crash now would find of the in-memory file `path`; false when there
// is no such file.
bool crash_image_of(const std::string& path, crash_image* image);
// The file after a process death: every change kept.
std::vector<uint8_t> after_process_death(const crash_image& image);
// The file after a power loss that kept pending[i] where kept[i] (REQUIRES:
// kept.size() == pending.size()): the synced image with the kept changes
// applied in order. A dropped change that made the file longer leaves it
// shorter.
std::vector<uint8_t> after_power_loss(const crash_image& image, const std::vector<bool>& kept);
// Calls `hook` before each write, ftruncate, fsync and fdatasync of an
// in-memory file that goes ahead (after its planned fault, if any), with the
// call's kind and its running count (as calls(what) gives it), until reset()
// or another hook (null: none). The hook must not touch the platform layer
// but through crash_image_of and memory_file.
void before_memory_change(std::function<void(call what, long count)> hook);

}  // namespace vorn::platform

#endif  // VORN_CORE_PLATFORM_H
