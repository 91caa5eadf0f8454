#include "fuzz/seed_sets.h"

#include <stdexcept>

#include "fuzz/db_layout.h"
#include "vorn/access/lookup.h"
#include "vorn/core/format.h"

namespace vorn::seeds {
namespace {

using layout::pair;

// Keys of every kind the format has to carry: empty, one byte, bytes of 0x80
// and above (hashed as negative numbers), line ends, an empty value.
std::vector<pair> assorted_pairs() {
  std::vector<pair> p = {
      {"", "the empty key"},
      {"a", ""},
      {"abc", "value of abc"},
      {"\x80", "high byte"},
      {"\xff", "\xff\xfe"},
      {"line\nbreak", "cr\r\nlf"},
      {std::string("nul\0key", 7), std::string("\0\0", 2)},
  };
  for (int i = 1; i <= 8; ++i) p.push_back({"key-0" + std::to_string(i), std::string(i, 'v')});
  return p;
}

int32_t hash_of(const std::string& s) {
  return compute_hash(s.data(), static_cast<int32_t>(s.size()));
}

// Keys that share a hash: in "AB" and "aA" the first byte is 32 higher and
// the second (shifted left by 5) one lower; "abcdefghijk" and "abcdehghijj"
// trade 2 in byte 5 (shift 1) for 1 in byte 10 (shift 2) and also share their
// first four bytes, so a lookup must compare whole records.
std::vector<pair> colliding_pairs() {
  std::vector<pair> p = {
      {"AB", "first of a pair"},  {"aA", "second of a pair"},
      {"abcdefghijk", "one"},     {"abcdehghijj", "two"},
      {"", ""},                   {"solo", "alone"},
  };
  if (hash_of("AB") != hash_of("aA") || hash_of("abcdefghijk") != hash_of("abcdehghijj")) {
    throw std::logic_error("the colliding seed keys no longer collide");
  }
  return p;
}

std::vector<pair> numbered_pairs(int n) {
  std::vector<pair> p;
  for (int i = 0; i < n; ++i) {
    p.push_back({"k" + std::to_string(1000 + i), "value " + std::to_string(i * 7919)});
  }
  return p;
}

layout::image lay_out(const std::vector<pair>& pairs, int32_t block_size, int32_t max_fill,
                      int32_t min_dir_bits) {
  layout::options o;
  o.block_size = block_size;
  o.max_fill = max_fill;
  o.min_dir_bits = min_dir_bits;
  return layout::build(pairs, o);
}

}  // namespace

std::vector<seed> databases() {
  std::vector<seed> out;
  out.push_back({"assorted-128", lay_out(assorted_pairs(), 128, 0, 3).bytes});
  out.push_back({"colliding-256", lay_out(colliding_pairs(), 256, 0, 0).bytes});
  out.push_back({"numbered-512", lay_out(numbered_pairs(30), 512, 8, 4).bytes});
  out.push_back({"full-bucket-128", lay_out({{"x", "1"}, {"y", "2"}, {"z", "3"}}, 128, 0, 2).bytes});
  out.push_back({"no-keys-512", lay_out({}, 512, 0, 7).bytes});

  // Damaged: the last directory entry names the first bucket again, so that
  // bucket stands in two separate runs and the traversal comes back to keys
  // it has delivered.
  layout::image runs = lay_out(assorted_pairs(), 128, 0, 3);
  const size_t last = static_cast<size_t>(runs.dir_offset) + (size_t{4} << runs.dir_bits) - 4;
  put32(runs.bytes.data() + last, runs.bucket_offsets.front());
  out.push_back({"damaged-runs-128", std::move(runs.bytes)});

  // Damaged: the record of the last key in traversal order lies past the end
  // of the file, so the export fails with keys already delivered.
  layout::image cut = lay_out(numbered_pairs(5), 128, 0, 1);
  bucket last_bucket(cut.bytes.data() + cut.bucket_offsets.back());
  for (int32_t i = cut.bucket_capacity - 1; i >= 0; --i) {
    if (last_bucket.entry(i).hash() != -1) {
      last_bucket.entry(i).set_record_offset(static_cast<int32_t>(cut.bytes.size()) - 2);
      break;
    }
  }
  out.push_back({"damaged-record-128", std::move(cut.bytes)});
  return out;
}

}  // namespace vorn::seeds
