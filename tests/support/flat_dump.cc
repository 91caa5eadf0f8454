/*
 * Reads and writes flat dumps: the fixed dump_prefix, then one record per pair, where each key and
 * each value is a 4-byte length in get32/put32 byte order followed by that many bytes. make_dump
 * writes exactly the layout that parse_dump accepts.
 */
#include "tests/support/flat_dump.h"

#include <cstdint>

#include "vorn/core/format.h"

namespace vorn::test {

const std::string dump_prefix =
    "!\r\n! VORN FLAT FILE DUMP -- THIS IS NOT A TEXT FILE\r\n! "
    "VORN version 1.8.3. 10/15/2002 (DJGPP port 2015-09-06 (r3)) (built Sep  6 2015 16:01:52)"
    "\r\n!\r\n";

bool parse_dump(const std::string& dump, pair_list* pairs, std::string* why) {
  // Cleared first, so after a failure pairs holds only the records read before the bad one.
  pairs->clear();
  if (dump.compare(0, dump_prefix.size(), dump_prefix) != 0) {
    *why = "the dump does not start with the banner, version and separator";
    return false;
  }
  size_t at = dump_prefix.size();
  auto field = [&](std::string* out) {
    // Compared as the bytes remaining, dump.size() - at, which cannot underflow because at never
    // passes the end.
    if (dump.size() - at < 4) return false;
    const int32_t n = get32(reinterpret_cast<const uint8_t*>(dump.data() + at));
    at += 4;
    if (n < 0 || dump.size() - at < static_cast<size_t>(n)) return false;
    out->assign(dump, at, static_cast<size_t>(n));
    at += static_cast<size_t>(n);
    return true;
  };
  // Bytes after the last whole record must form another record; a tail shorter than 4 bytes fails
  // as cut short.
  while (at < dump.size()) {
    const size_t start = at;
    std::string key, value;
    if (!field(&key) || !field(&value)) {
      *why = "record cut short or with a negative length at byte " + std::to_string(start);
      return false;
    }
    pairs->emplace_back(std::move(key), std::move(value));
  }
  return true;
}

std::string make_dump(const pair_list& pairs) {
  std::string out = dump_prefix;
  auto field = [&out](const std::string& s) {
    uint8_t n[4];
    put32(n, static_cast<int32_t>(s.size()));
    out.append(reinterpret_cast<const char*>(n), 4);
    out += s;
  };
  for (const auto& [key, value] : pairs) {
    field(key);
    field(value);
  }
  return out;
}

}  // namespace vorn::test
