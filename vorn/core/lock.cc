#include "vorn/core/lock.h"

#include <sys/file.h>

#include <algorithm>
#include <cerrno>

#include "vorn/core/platform.h"
#include "vorn/vorn.h"

namespace vorn {
namespace {

// Milliseconds a lock is waited for in this thread; negative: no bound.
thread_local int32_t lock_wait_ms = 0;

}  // namespace

int lock_file(int fd, int operation) {
  const int64_t wait = lock_wait_ms;
  const int64_t deadline = wait > 0 ? platform::now_ms() + wait : 0;
  // From 1 ms the pause doubles up to 50 ms: a lock given up soon is taken
  // soon, and a long wait costs a few calls a second.
  int64_t pause = 1;
  for (;;) {
    if (platform::flock(fd, operation | LOCK_NB) == 0) return 0;
    if (errno != EWOULDBLOCK || wait == 0) return -1;
    int64_t left = pause;
    if (wait > 0) {
      left = deadline - platform::now_ms();
      if (left <= 0) {
        errno = EWOULDBLOCK;
        return -1;
      }
    }
    platform::sleep_ms(std::min(pause, left));
    pause = std::min<int64_t>(2 * pause, 50);
  }
}

}  // namespace vorn

extern "C" int32_t vorn_set_lock_wait(int32_t milliseconds) {
  const int32_t before = vorn::lock_wait_ms;
  vorn::lock_wait_ms = milliseconds;
  return before;
}
