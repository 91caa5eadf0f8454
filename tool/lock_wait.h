// The -w option of every tool: how long to wait for a lock another process
// holds.
#ifndef VORN_TOOL_LOCK_WAIT_H
#define VORN_TOOL_LOCK_WAIT_H

#include <cstdint>

#include "vorn/vorn.h"

namespace vorn::tool {

// What -w refuses, after the program's name and the argument.
inline constexpr const char* lock_wait_rule = "not a number of seconds (such as 5 or 0.5)";

// Seconds as decimal digits with an optional fraction ("5", "0.25"), set
// as the lock wait of this thread (vorn_set_lock_wait) in milliseconds, at
// most 2^31 - 1 of them (24 days).
inline bool set_lock_wait(const char* text) {
  int64_t ms = 0;
  int64_t scale = 1000;
  bool digits = false, point = false;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p == '.' && !point) {
      point = true;
      continue;
    }
    if (*p < '0' || *p > '9') return false;
    digits = true;
    if (!point) {
      ms = ms * 10 + (*p - '0') * 1000;
      if (ms > INT32_MAX) ms = INT32_MAX;
    } else if (scale > 1) {
      scale /= 10;
      ms += (*p - '0') * scale;
    }
  }
  if (!digits) return false;
  vorn_set_lock_wait(static_cast<int32_t>(ms > INT32_MAX ? INT32_MAX : ms));
  return true;
}

}  // namespace vorn::tool

#endif  // VORN_TOOL_LOCK_WAIT_H
