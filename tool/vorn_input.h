// Reading a value for `vorn put` from standard input, bounded: a key or a
// value is at most vorn_item_limit bytes (its size is a 32-bit signed field),
// and a longer input is refused without being read to its end, so that it is
// never stored cut short.
#ifndef VORN_TOOL_VORN_INPUT_H
#define VORN_TOOL_VORN_INPUT_H

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace vorn::tool {

inline constexpr uint64_t vorn_item_limit = INT32_MAX;

enum class input_status { ok, too_long, failed };

// Appends what `in` holds up to its end to *out. too_long as soon as more
// than `limit` bytes have come (at most limit + 1 are read; from a regular
// file that holds more than `limit` bytes past its position, none are).
// failed on a read error, with errno set.
inline input_status read_bounded(std::FILE* in, uint64_t limit, std::string* out) {
  struct stat st {};
  const int fd = fileno(in);
  const off_t at = fd >= 0 ? ftello(in) : -1;
  if (at >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > at &&
      static_cast<uint64_t>(st.st_size - at) > limit) {
    return input_status::too_long;
  }
  char buf[1 << 16];
  while (out->size() <= limit) {
    const uint64_t room = limit + 1 - out->size();  // one byte past the limit tells it is passed
    const size_t n = std::fread(buf, 1, room < sizeof buf ? static_cast<size_t>(room) : sizeof buf, in);
    if (n == 0) return std::ferror(in) ? input_status::failed : input_status::ok;
    out->append(buf, n);
  }
  return input_status::too_long;
}

}  // namespace vorn::tool

#endif  // VORN_TOOL_VORN_INPUT_H
