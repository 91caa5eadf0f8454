// The whole-file lock of a database, taken at once or, when the calling
// thread asked for it (vorn_set_lock_wait), waited for up to a bound.
#ifndef VORN_CORE_LOCK_H
#define VORN_CORE_LOCK_H

#include <cstdint>

namespace vorn {

// flock(fd, operation | LOCK_NB), tried again every few milliseconds while
// another holder refuses it, until the calling thread's lock wait has
// passed. 0 when taken; -1 (errno EWOULDBLOCK) when still held by another
// at the end, or the system's failure.
int lock_file(int fd, int operation);

}  // namespace vorn

#endif  // VORN_CORE_LOCK_H
