// A check of a whole database file against the rules of the on-disk format,
// written apart from the library's own readers and its vorn_check, so that it
// can judge them. Used by the write-side tests and the write-API fuzz target.
#ifndef VORN_TESTS_SUPPORT_FILE_CHECK_H
#define VORN_TESTS_SUPPORT_FILE_CHECK_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vorn::test {

// What a whole database file shows: rule violations found, and the pairs its
// buckets' entries lead to.
struct file_report {
  std::vector<std::string> problems;
  std::map<std::string, std::string> pairs;
  int32_t buckets = 0;
  int32_t table_blocks = 0;

  // The problems, one a line.
  std::string text() const;
};

// Checks the file against the format's rules: the directory size; every
// bucket referenced by one aligned run of 2^(dir_bits - local_bits) entries
// and holding only keys whose leading local_bits bits name that run; every
// entry at or after its home slot with no empty slot between; entry_count
// matching the occupied slots; span counts within their lists; every key's
// stored hash and prefix agreeing with the key. Then that the header,
// directory, buckets, records, free-table blocks and free spans lie below
// eof_offset without overlapping, and that they cover everything below it
// but for gaps of at most 4 bytes (the remnants the allocator drops). Records
// of 0 bytes count as 1 byte: a store gives each record an extent. Bucket
// lists must run in ascending size when `sizes_ordered` (coalescing off).
// Once records have been freed, dropped remnants can lie side by side and
// make longer gaps: with `freed_records` set, gaps are space lost, not a
// fault, and only overlaps and extents beyond eof_offset count.
file_report check_file(const std::vector<uint8_t>& file, bool sizes_ordered = true,
                       bool freed_records = false);

}  // namespace vorn::test

#endif  // VORN_TESTS_SUPPORT_FILE_CHECK_H
