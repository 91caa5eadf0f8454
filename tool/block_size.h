// The -b option of the tools that create a database.
#ifndef VORN_TOOL_BLOCK_SIZE_H
#define VORN_TOOL_BLOCK_SIZE_H

#include <cstdint>

namespace vorn::tool {

// What -b refuses, after the program's name and the argument.
inline constexpr const char* block_size_rule = "not a power of two from 512 to 268435456";

// A block size for a new database: a power of two from 512 to 2^28, in
// decimal digits only.
inline bool parse_block_size(const char* text, int32_t* out) {
  int64_t v = 0;
  if (*text == '\0') return false;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + (*p - '0');
    if (v > (int64_t{1} << 28)) return false;
  }
  if (v < 512 || (v & (v - 1)) != 0) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

}  // namespace vorn::tool

#endif  // VORN_TOOL_BLOCK_SIZE_H
