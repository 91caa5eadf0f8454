#include "fuzz/seed_sets.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "fuzz/db_layout.h"
#include "vorn/access/lookup.h"
#include "vorn/core/format.h"
#include "vorn/core/platform.h"
#include "vorn/vorn.h"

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

// A database that vorn_store writes: `pairs` stored in this order into a new
// file of `block_size` bytes a block. Block sizes below 512 are the file
// system's to choose, so the platform layer reports this one for the open.
std::vector<uint8_t> stored(const std::vector<pair>& pairs, int32_t block_size) {
  const std::filesystem::path path = std::filesystem::temp_directory_path() /
                                     ("vorn-seed-" + std::to_string(getpid()) + ".vorn");
  std::filesystem::remove(path);
  platform::fake_block_size(block_size);
  vorn_db* db = vorn_open(path.c_str(), block_size, VORN_OPEN_CREATE, 0600, nullptr);
  platform::fake_block_size(0);
  if (db == nullptr) throw std::runtime_error("seed database: vorn_open failed");
  for (const pair& p : pairs) {
    const vorn_item key{const_cast<char*>(p.key.data()), static_cast<int32_t>(p.key.size())};
    const vorn_item value{const_cast<char*>(p.value.data()), static_cast<int32_t>(p.value.size())};
    if (vorn_store(db, key, value, VORN_INSERT) != 0) throw std::runtime_error("seed database: store failed");
  }
  vorn_close(db);
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::filesystem::remove(path);
  return bytes;
}

}  // namespace

std::vector<seed> databases() {
  std::vector<seed> out;
  out.push_back({"assorted-128", stored(assorted_pairs(), 128)});
  out.push_back({"colliding-256", stored(colliding_pairs(), 256)});
  out.push_back({"numbered-512", stored(numbered_pairs(30), 512)});
  out.push_back({"full-bucket-128", stored({{"x", "1"}, {"y", "2"}, {"z", "3"}}, 128)});
  out.push_back({"no-keys-512", stored({}, 512)});

  // Damaged: the last directory entry names the first bucket again, so that
  // bucket stands in two separate runs and the traversal comes back to keys
  // it has delivered.
  std::vector<uint8_t> runs = stored(assorted_pairs(), 128);
  const db_header h(runs.data());
  uint8_t* dir = runs.data() + h.dir_offset();
  put32(dir + h.dir_bytes() - 4, get32(dir));
  out.push_back({"damaged-runs-128", std::move(runs)});

  // Damaged: the record of the last key in traversal order lies past the end
  // of the file, so the export fails with keys already delivered.
  std::vector<uint8_t> cut = stored(numbered_pairs(5), 128);
  const db_header ch(cut.data());
  const int32_t last_bucket_offset = get32(cut.data() + ch.dir_offset() + ch.dir_bytes() - 4);
  const bucket last_bucket(cut.data() + last_bucket_offset);
  for (int32_t i = ch.bucket_capacity() - 1; i >= 0; --i) {
    if (last_bucket.entry(i).hash() != -1) {
      last_bucket.entry(i).set_record_offset(static_cast<int32_t>(cut.size()) - 2);
      break;
    }
  }
  out.push_back({"damaged-record-128", std::move(cut)});
  return out;
}

}  // namespace vorn::seeds
