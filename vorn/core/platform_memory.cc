/*
 * Keeps a simulated file system in process memory: a map from path to shared file objects, and a
 * map from descriptor number to open descriptions that hold position, access and lock. Every
 * change to a file's contents goes through change(), which applies it at once to the bytes reads
 * see and queues it as pending on the file's crash image. sync() folds that queue into the synced
 * image. after_power_loss rebuilds what a crash would leave by replaying a chosen subset of
 * pending changes over the synced bytes. The hook set by before_memory_change runs before writes,
 * ftruncate and syncs.
 */
#include "vorn/core/platform_memory.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <utility>

namespace vorn::platform {
namespace memory {

bool switched_on = false;

namespace {

struct file {
  std::vector<uint8_t> bytes;  // what reads see
  crash_image disk;            // what stable storage holds, and what may reach it
  // Permission bits only: new_file and fchmod both keep mode & 07777.
  int32_t mode;
  uint32_t owner;
  uint32_t group;
  // Taken from next_inode when the file is created, so rename keeps it and every name made by link
  // reports the same one.
  uint64_t inode;
};

// An open descriptor: never duplicated, so it is its own open file
// description, and the lock it holds is its own.
struct description {
  std::shared_ptr<file> f;  // an unlinked file lives on while open
  // Absolute offset for read and write. lseek may put it past the end; a write there zero-fills
  // the gap through the resize in apply_change.
  int64_t position;
  bool readable;
  bool writable;
  int lock;  // 0, LOCK_SH or LOCK_EX
};

// After link, several paths share one file object. unlink and rename only drop or move names, so a
// file lives while any name or description holds it.
std::unordered_map<std::string, std::shared_ptr<file>> files;
std::unordered_map<int, description> descriptors;
// Numbers only rise: close does not give one back, and drop_memory_files does not reset this.
int next_fd = first_fd;
uint64_t next_inode = 1;
std::function<void(call, long)> change_hook;

description* find(int fd) {
  const auto it = descriptors.find(fd);
  if (it == descriptors.end()) {
    errno = EBADF;
    return nullptr;
  }
  return &it->second;
}

std::shared_ptr<file> find_path(const char* path) {
  const auto it = files.find(path);
  if (it == files.end()) {
    errno = ENOENT;
    return nullptr;
  }
  return it->second;
}

std::shared_ptr<file> new_file(const std::string& path, int32_t mode) {
  auto f = std::make_shared<file>();
  f->mode = mode & 07777;
  f->owner = static_cast<uint32_t>(::geteuid());
  f->group = static_cast<uint32_t>(::getegid());
  f->inode = next_inode++;
  files[path] = f;
  return f;
}

// Callers keep offset non-negative (lseek and ftruncate refuse negatives). For example, bytes of
// length 4 and a 3-byte write at offset 6 resize to 9, leaving bytes 4 and 5 zero; a truncation to
// 2 cuts to length 2.
void apply_change(std::vector<uint8_t>& bytes, const file_change& c) {
  if (c.truncation) {
    bytes.resize(static_cast<size_t>(c.offset));
    return;
  }
  const size_t end = static_cast<size_t>(c.offset) + c.bytes.size();
  if (bytes.size() < end) bytes.resize(end);
  std::memcpy(bytes.data() + c.offset, c.bytes.data(), c.bytes.size());
}

// The hook only reads the files: descriptions stay valid across it.
void notify(call what) {
  if (change_hook) change_hook(what, calls(what));
}

// Reads see the change at once; the disk only once it is synced.
void change(file& f, file_change c) {
  apply_change(f.bytes, c);
  f.disk.pending.push_back(std::move(c));
}

}  // namespace

// Only O_ACCMODE, O_CREAT, O_EXCL and O_TRUNC are read. A missing path without O_CREAT fails with
// the ENOENT that find_path set.
int open(const char* path, int flags, int perm) {
  const int access = flags & O_ACCMODE;
  std::shared_ptr<file> f = find_path(path);
  if (f == nullptr) {
    if ((flags & O_CREAT) == 0) return -1;
    f = new_file(path, perm);
  } else if ((flags & O_CREAT) != 0 && (flags & O_EXCL) != 0) {
    errno = EEXIST;
    return -1;
  }
  // A truncation on open is pending until a sync, like any write, and fires no hook.
  if ((flags & O_TRUNC) != 0 && access != O_RDONLY) change(*f, {0, {}, true});
  const int fd = next_fd++;
  descriptors[fd] = {std::move(f), 0, access != O_WRONLY, access != O_RDONLY, 0};
  return fd;
}

// An unreadable descriptor gives EBADF and a negative offset EINVAL. With 10 bytes, offset 7 and n
// 8, it copies 3 and returns 3; an offset of 10 or more returns 0.
long pread(int fd, void* buf, size_t n, int64_t offset) {
  const description* d = find(fd);
  if (d == nullptr) return -1;
  if (!d->readable || offset < 0) {
    errno = d->readable ? EINVAL : EBADF;
    return -1;
  }
  const std::vector<uint8_t>& bytes = d->f->bytes;
  if (static_cast<uint64_t>(offset) >= bytes.size()) return 0;
  const size_t got = std::min(n, bytes.size() - static_cast<size_t>(offset));
  std::memcpy(buf, bytes.data() + offset, got);
  return static_cast<long>(got);
}

long read(int fd, void* buf, size_t n) {
  description* d = find(fd);
  if (d == nullptr) return -1;
  // The position moves only by what was actually read, so it stays put at end of file.
  const long got = pread(fd, buf, n, d->position);
  if (got > 0) d->position += got;
  return got;
}

long write(int fd, const void* buf, size_t n) {
  description* d = find(fd);
  if (d == nullptr) return -1;
  if (!d->writable) {
    errno = EBADF;
    return -1;
  }
  // The hook runs before the bytes change, even when n is 0, so it sees the file as it was.
  notify(call::write);
  if (n > 0) {
    const auto* p = static_cast<const uint8_t*>(buf);
    change(*d->f, {d->position, std::vector<uint8_t>(p, p + n), false});
    d->position += static_cast<int64_t>(n);
  }
  return static_cast<long>(n);
}

// Positions are absolute only: there is no whence.
int64_t lseek(int fd, int64_t offset) {
  description* d = find(fd);
  if (d == nullptr) return -1;
  if (offset < 0) {
    errno = EINVAL;
    return -1;
  }
  d->position = offset;
  return offset;
}

int fstat(int fd, file_status* status) {
  const description* d = find(fd);
  if (d == nullptr) return -1;
  const file& f = *d->f;
  // The length of what reads see, not of the synced image.
  status->length = static_cast<int64_t>(f.bytes.size());
  status->block_size = 4096;
  status->mode = f.mode;
  status->device = ~uint64_t{0};
  status->inode = f.inode;
  status->owner = f.owner;
  status->group = f.group;
  return 0;
}

// Works on read-only descriptors too; `what` only tells the hook which call this is.
int sync(int fd, call what) {
  const description* d = find(fd);
  if (d == nullptr) return -1;
  notify(what);
  // The changes, applied to the synced image, make it what reads see: a
  // sync costs what was written since, not the file's length.
  crash_image& disk = d->f->disk;
  for (const file_change& c : disk.pending) apply_change(disk.synced, c);
  disk.pending.clear();
  return 0;
}

int ftruncate(int fd, int64_t length) {
  const description* d = find(fd);
  if (d == nullptr) return -1;
  if (!d->writable || length < 0) {
    errno = d->writable ? EINVAL : EBADF;
    return -1;
  }
  notify(call::ftruncate);
  change(*d->f, {length, {}, true});
  return 0;
}

// Never waits: a conflict fails at once with EWOULDBLOCK, since LOCK_NB is masked away. Only
// descriptions of the same file object conflict, so a lock taken through one name also meets one
// taken through a link. Two shared locks pass; an exclusive lock on either side fails. Locking
// again on one descriptor just replaces its kind.
int flock(int fd, int operation) {
  description* d = find(fd);
  if (d == nullptr) return -1;
  const int kind = operation & (LOCK_SH | LOCK_EX | LOCK_UN);
  if (kind == LOCK_UN) {
    d->lock = 0;
    return 0;
  }
  if (kind != LOCK_SH && kind != LOCK_EX) {
    errno = EINVAL;
    return -1;
  }
  for (const auto& [other_fd, other] : descriptors) {
    if (other_fd != fd && other.f == d->f && other.lock != 0 && (kind == LOCK_EX || other.lock == LOCK_EX)) {
      errno = EWOULDBLOCK;
      return -1;
    }
  }
  d->lock = kind;
  return 0;
}

int close(int fd) {
  // Erasing the description drops its lock, and for an unlinked file it may drop the last holder.
  if (descriptors.erase(fd) == 0) {
    errno = EBADF;
    return -1;
  }
  return 0;
}

int fchown(int fd, uint32_t owner, uint32_t group) {
  const description* d = find(fd);
  if (d == nullptr) return -1;
  d->f->owner = owner;
  d->f->group = group;
  return 0;
}

int fchmod(int fd, int32_t mode) {
  const description* d = find(fd);
  if (d == nullptr) return -1;
  d->f->mode = mode & 07777;
  return 0;
}

// Any file already at `to` loses that name; descriptions open on it keep it alive.
int rename(const char* from, const char* to) {
  std::shared_ptr<file> f = find_path(from);
  if (f == nullptr) return -1;
  files.erase(from);
  files[to] = std::move(f);
  return 0;
}

int unlink(const char* path) {
  if (files.erase(path) == 0) {
    errno = ENOENT;
    return -1;
  }
  return 0;
}

int link(const char* from, const char* to) {
  std::shared_ptr<file> f = find_path(from);
  if (f == nullptr) return -1;
  if (files.count(to) != 0) {
    errno = EEXIST;
    return -1;
  }
  files[to] = std::move(f);
  return 0;
}

std::string real_path(const char* path) { return files.count(path) != 0 ? std::string(path) : std::string(); }

// Files and descriptors stay; only the hook goes.
void reset() { change_hook = nullptr; }

}  // namespace memory

using namespace memory;

void use_memory_files(bool on) { switched_on = on; }

// An existing file keeps its inode, owner and mode. Both views become `bytes` and nothing is
// pending, as if just synced.
void set_memory_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::shared_ptr<file> f = find_path(path.c_str());
  if (f == nullptr) f = new_file(path, 0600);
  f->bytes = bytes;
  f->disk.synced = bytes;
  f->disk.pending.clear();
}

bool memory_file(const std::string& path, std::vector<uint8_t>* bytes) {
  const std::shared_ptr<file> f = find_path(path.c_str());
  if (f != nullptr) *bytes = f->bytes;
  return f != nullptr;
}

// Any file still referenced elsewhere is freed here along with its descriptions.
void drop_memory_files() {
  files.clear();
  descriptors.clear();
}

bool crash_image_of(const std::string& path, crash_image* image) {
  const std::shared_ptr<file> f = find_path(path.c_str());
  if (f != nullptr) *image = f->disk;
  return f != nullptr;
}

// Keeping every pending change gives exactly what reads saw before the crash.
std::vector<uint8_t> after_process_death(const crash_image& image) {
  return after_power_loss(image, std::vector<bool>(image.pending.size(), true));
}

// kept needs at least image.pending.size() entries. For example, with pending [write A, truncate
// to 0] and kept [true, false], the result is the synced bytes with A applied.
std::vector<uint8_t> after_power_loss(const crash_image& image, const std::vector<bool>& kept) {
  std::vector<uint8_t> bytes = image.synced;
  for (size_t i = 0; i < image.pending.size(); ++i) {
    if (kept[i]) apply_change(bytes, image.pending[i]);
  }
  return bytes;
}

void before_memory_change(std::function<void(call, long)> hook) { change_hook = std::move(hook); }

}  // namespace vorn::platform
