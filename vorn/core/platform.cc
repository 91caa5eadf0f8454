#include "vorn/core/platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vorn/core/platform_memory.h"

namespace vorn::platform {
namespace {

struct planned_fault {
  call what;
  long nth;
  fault_kind kind;
};

constexpr size_t kinds = static_cast<size_t>(call::count_);
// Two threads may each work on a handle of their own: the counts they share
// are atomic, so counting is no data race. The planned faults and the trace
// are test controls, set up while no other thread runs.
std::array<std::atomic<long>, kinds> counters{};
std::vector<planned_fault> faults;
std::vector<trace_record>* trace = nullptr;
int64_t faked_block_size = 0;
std::atomic<long> live_blocks{0};

// Whether a test has taken control: until then no call is counted, traced
// or faulted, so that a program that never uses the test controls pays one
// load and a branch a call for them.
std::atomic<bool> watched{false};
void watch() { watched.store(true, std::memory_order_relaxed); }

// Counts the call and tells which fault, if any, was planned for it.
const planned_fault* enter(call what, int fd, int64_t arg) {
  if (!watched.load(std::memory_order_relaxed)) return nullptr;
  long n = counters[static_cast<size_t>(what)].fetch_add(1, std::memory_order_relaxed) + 1;
  if (trace != nullptr) trace->push_back({what, fd, arg});
  for (const planned_fault& f : faults) {
    if (f.what == what && f.nth == n) return &f;
  }
  return nullptr;
}

// Applies a fault planned for a transfer of *n bytes: false when the call
// must fail; for a short transfer, one byte fewer in *n.
bool planned_transfer(const planned_fault* f, size_t* n) {
  if (f == nullptr) return true;
  if (f->kind == fault_kind::fail || *n == 0) return false;
  *n -= 1;
  return true;
}

// A transfer that moved fewer bytes than asked without failing leaves errno
// 0 (the file ended, or a test planned it short), so that a caller who
// reports the short transfer never shows a reason left by another call.
long short_is_no_error(long moved, size_t asked) {
  if (moved >= 0 && static_cast<size_t>(moved) < asked) errno = 0;
  return moved;
}

int system_fstat(int fd, file_status* status) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return -1;
  status->length = st.st_size;
  status->block_size = st.st_blksize;
  status->mode = static_cast<int32_t>(st.st_mode & 07777);
  status->device = static_cast<uint64_t>(st.st_dev);
  status->inode = static_cast<uint64_t>(st.st_ino);
  status->owner = static_cast<uint32_t>(st.st_uid);
  status->group = static_cast<uint32_t>(st.st_gid);
  return 0;
}

}  // namespace

int open(const char* path, int flags, int perm) {
  if (enter(call::open, -1, flags) != nullptr) {
    errno = EACCES;
    return -1;
  }
  if (memory::switched_on) return memory::open(path, flags, perm);
  return ::open(path, flags, perm);
}

long read(int fd, void* buf, size_t n) {
  const size_t asked = n;
  if (!planned_transfer(enter(call::read, fd, static_cast<int64_t>(n)), &n)) {
    errno = EIO;
    return -1;
  }
  return short_is_no_error(memory::owns(fd) ? memory::read(fd, buf, n) : ::read(fd, buf, n), asked);
}

long write(int fd, const void* buf, size_t n) {
  const size_t asked = n;
  if (!planned_transfer(enter(call::write, fd, static_cast<int64_t>(n)), &n)) {
    errno = ENOSPC;
    return -1;
  }
  if (memory::owns(fd)) return short_is_no_error(memory::write(fd, buf, n), asked);
  // A write the system cut short is taken on from where it stopped: a file
  // system with room for part of the bytes tells why it has none for the
  // rest (ENOSPC, EFBIG) only on the next write, and that errno is the
  // reason a caller shows. The count stays short on failure.
  size_t done = 0;
  while (done < n) {
    const long r = ::write(fd, static_cast<const char*>(buf) + done, n - done);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return done == 0 ? r : static_cast<long>(done);
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  return short_is_no_error(static_cast<long>(done), asked);
}

void write_diagnostic(const void* buf, size_t n) { (void)::write(2, buf, n); }

int64_t lseek(int fd, int64_t offset) {
  const planned_fault* f = enter(call::lseek, fd, offset);
  if (f != nullptr) {
    if (f->kind == fault_kind::fail) {
      errno = EINVAL;
      return -1;
    }
    offset += 1;
  }
  if (memory::owns(fd)) return memory::lseek(fd, offset);
  return ::lseek(fd, static_cast<off_t>(offset), SEEK_SET);
}

int fstat(int fd, file_status* status) {
  if (enter(call::fstat, fd, 0) != nullptr) {
    errno = EIO;
    return -1;
  }
  if ((memory::owns(fd) ? memory::fstat(fd, status) : system_fstat(fd, status)) != 0) return -1;
  if (faked_block_size != 0) status->block_size = faked_block_size;
  return 0;
}

int fsync(int fd) {
  if (enter(call::fsync, fd, 0) != nullptr) {
    errno = EIO;
    return -1;
  }
  if (memory::owns(fd)) return memory::sync(fd, call::fsync);
  return ::fsync(fd);
}

int fdatasync(int fd) {
  if (enter(call::fdatasync, fd, 0) != nullptr) {
    errno = EIO;
    return -1;
  }
  if (memory::owns(fd)) return memory::sync(fd, call::fdatasync);
  return ::fdatasync(fd);
}

int ftruncate(int fd, int64_t length) {
  if (enter(call::ftruncate, fd, length) != nullptr) {
    errno = EIO;
    return -1;
  }
  if (memory::owns(fd)) return memory::ftruncate(fd, length);
  return ::ftruncate(fd, static_cast<off_t>(length));
}

int flock(int fd, int operation) {
  if (enter(call::flock, fd, operation) != nullptr) {
    errno = EWOULDBLOCK;
    return -1;
  }
  if (memory::owns(fd)) return memory::flock(fd, operation);
  return ::flock(fd, operation);
}

int close(int fd) {
  const bool planned = enter(call::close, fd, 0) != nullptr;
  // A planned failure releases the descriptor all the same, as close() does
  // on EINTR/EIO.
  const int result = memory::owns(fd) ? memory::close(fd) : ::close(fd);
  if (planned) {
    errno = EIO;
    return -1;
  }
  return result;
}

void* alloc(size_t n) {
  if (enter(call::alloc, -1, static_cast<int64_t>(n)) != nullptr) return nullptr;
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p != nullptr) live_blocks.fetch_add(1, std::memory_order_relaxed);
  return p;
}

void release(void* p) {
  if (p != nullptr) live_blocks.fetch_sub(1, std::memory_order_relaxed);
  std::free(p);
}

int rename(const char* from, const char* to) {
  if (enter(call::rename, -1, 0) != nullptr) {
    errno = EIO;
    return -1;
  }
  if (memory::switched_on) return memory::rename(from, to);
  return std::rename(from, to);
}

std::string real_path(const char* path) {
  if (memory::switched_on) return memory::real_path(path);
  char* resolved = ::realpath(path, nullptr);
  if (resolved == nullptr) return {};
  std::string result(resolved);
  std::free(resolved);
  return result;
}

int fchown(int fd, uint32_t owner, uint32_t group) {
  if (enter(call::fchown, fd, owner) != nullptr) {
    errno = EPERM;
    return -1;
  }
  if (memory::owns(fd)) return memory::fchown(fd, owner, group);
  return ::fchown(fd, static_cast<uid_t>(owner), static_cast<gid_t>(group));
}

int fchmod(int fd, int32_t mode) {
  if (enter(call::fchmod, fd, mode) != nullptr) {
    errno = EPERM;
    return -1;
  }
  if (memory::owns(fd)) return memory::fchmod(fd, mode);
  return ::fchmod(fd, static_cast<mode_t>(mode));
}

int unlink(const char* path) {
  if (enter(call::unlink, -1, 0) != nullptr) {
    errno = EIO;
    return -1;
  }
  if (memory::switched_on) return memory::unlink(path);
  return ::unlink(path);
}

int link(const char* from, const char* to) {
  if (enter(call::link, -1, 0) != nullptr) {
    errno = EIO;
    return -1;
  }
  if (memory::switched_on) return memory::link(from, to);
  return ::link(from, to);
}

bool directory_names(const char* dir, std::vector<std::string>* names) {
  DIR* d = ::opendir(dir);
  if (d == nullptr) return false;
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names->push_back(name);
  }
  const int failed = errno;
  ::closedir(d);
  errno = failed;
  return failed == 0;
}

int regular_file_status(const char* path, file_status* status, int64_t* changed_ns) {
  struct stat st {};
  if (::lstat(path, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  *status = {st.st_size, st.st_blksize, static_cast<int32_t>(st.st_mode & 07777), static_cast<uint64_t>(st.st_dev),
             static_cast<uint64_t>(st.st_ino), static_cast<uint32_t>(st.st_uid), static_cast<uint32_t>(st.st_gid)};
  *changed_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return 0;
}

int64_t wall_clock_ns() {
  timespec t{};
  (void)::clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

int64_t now_ms() {
  timespec t{};
  (void)::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

void sleep_ms(int64_t ms) {
  timespec t{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
  while (::nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

long pread(int fd, void* buf, size_t n, int64_t offset) {
  const size_t asked = n;
  if (!planned_transfer(enter(call::pread, fd, static_cast<int64_t>(n)), &n)) {
    errno = EIO;
    return -1;
  }
  return short_is_no_error(
      memory::owns(fd) ? memory::pread(fd, buf, n, offset) : ::pread(fd, buf, n, static_cast<off_t>(offset)), asked);
}

const uint8_t* map(int fd, size_t length) {
  if (enter(call::map, fd, static_cast<int64_t>(length)) != nullptr || length == 0 || memory::owns(fd)) {
    return nullptr;
  }
  void* p = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
  return p == MAP_FAILED ? nullptr : static_cast<const uint8_t*>(p);
}

const uint8_t* read_mapped(const uint8_t* from, size_t n) {
  if (enter(call::read, -1, static_cast<int64_t>(n)) != nullptr) {
    errno = EIO;
    return nullptr;
  }
  return from;
}

void unmap(const uint8_t* p, size_t length) {
  if (p != nullptr) ::munmap(const_cast<uint8_t*>(p), length);
}

void populate(const uint8_t* p, size_t length) {
#ifndef MADV_POPULATE_READ
  constexpr int MADV_POPULATE_READ = 22;  // Linux 5.14; older kernels refuse it
#endif
  if (::madvise(const_cast<uint8_t*>(p), length, MADV_POPULATE_READ) != 0) {
    (void)::madvise(const_cast<uint8_t*>(p), length, MADV_WILLNEED);
  }
}

void reset() {
  watch();
  for (std::atomic<long>& c : counters) c.store(0, std::memory_order_relaxed);
  faults.clear();
  trace = nullptr;
  faked_block_size = 0;
  memory::reset();
}

long calls(call what) {
  watch();
  return counters[static_cast<size_t>(what)].load(std::memory_order_relaxed);
}

void fail_nth(call what, long nth, fault_kind kind) {
  watch();
  faults.push_back({what, nth, kind});
}

void trace_into(std::vector<trace_record>* sink) {
  watch();
  trace = sink;
}

void fake_block_size(int64_t size) {
  watch();
  faked_block_size = size;
}

long live_allocations() { return live_blocks.load(std::memory_order_relaxed); }

}  // namespace vorn::platform
