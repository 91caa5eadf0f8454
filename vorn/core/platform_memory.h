// In-memory files behind the platform layer (the test controls in
// platform.h say what they do). platform.cc counts each call and applies its
// planned fault, then hands a call on an in-memory descriptor, or on a path
// while in-memory files are switched on, to these functions, which have the
// contracts of the POSIX calls they stand for. Not for threads: one test
// thread at a time uses them.
#ifndef VORN_CORE_PLATFORM_MEMORY_H
#define VORN_CORE_PLATFORM_MEMORY_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "vorn/core/platform.h"

namespace vorn::platform::memory {

// Descriptors of in-memory files start here, far above what the system hands
// out (a process may have 2^20 descriptors open by default), so that one
// comparison tells the two kinds apart.
constexpr int first_fd = 1 << 30;
inline bool owns(int fd) { return fd >= first_fd; }

// Whether open() and the other calls on paths go to in-memory files.
extern bool switched_on;

int open(const char* path, int flags, int perm);
long read(int fd, void* buf, size_t n);
long write(int fd, const void* buf, size_t n);
long pread(int fd, void* buf, size_t n, int64_t offset);
int64_t lseek(int fd, int64_t offset);
// Block size 4096; the caller applies a faked one.
int fstat(int fd, file_status* status);
// fsync and fdatasync (`what`) alike: what reads see becomes the synced
// image.
int sync(int fd, call what);
int ftruncate(int fd, int64_t length);
int flock(int fd, int operation);
int close(int fd);
int fchown(int fd, uint32_t owner, uint32_t group);
int fchmod(int fd, int32_t mode);
int rename(const char* from, const char* to);
int unlink(const char* path);
int link(const char* from, const char* to);
// `path` itself when an in-memory file has that name, else empty.
std::string real_path(const char* path);
// Drops the hook of before_memory_change (part of platform::reset()).
void reset();

}  // namespace vorn::platform::memory

#endif  // VORN_CORE_PLATFORM_MEMORY_H
