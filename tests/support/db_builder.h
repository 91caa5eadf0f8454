// Lays out a database file byte for byte, so that a test can build exactly
// the file that shows a behaviour: any header field (also wrong ones), a
// directory with chosen offsets, buckets and entries at chosen places,
// records anywhere, a file cut short. The one layout builder: the fuzz and
// benchmark layouts (fuzz/db_layout.h, fuzz/make_hostile.cc) use it too.
//
// A new builder holds the fresh layout of its block size B: header at 0,
// directory at B (every entry 2 * B), one empty bucket at 2 * B with
// local_bits 0; the image is 3 * B bytes long. Everything after that is the
// test's choice; nothing is checked.
#ifndef VORN_TESTS_SUPPORT_DB_BUILDER_H
#define VORN_TESTS_SUPPORT_DB_BUILDER_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vorn/access/lookup.h"
#include "vorn/core/format.h"

namespace vorn::test {

// Where and how put() stores a pair; unset parts take the defaults:
// placement().forced_hash(h).in_slot(5).record_at(4096).
struct placement {
  std::optional<int32_t> hash;           // default: compute_hash(key)
  std::optional<int32_t> slot;           // default: home slot, then linear probing
  std::optional<int32_t> record_offset;  // default: appended at the end of the image

  placement& forced_hash(int32_t h) {
    hash = h;
    return *this;
  }
  placement& in_slot(int32_t s) {
    slot = s;
    return *this;
  }
  placement& record_at(int32_t offset) {
    record_offset = offset;
    return *this;
  }
};

// The fields of one entry slot, written as they are.
struct raw_entry {
  int32_t hash;
  std::string prefix;  // up to 4 bytes; the rest of key_prefix is zero
  int32_t record_offset;
  int32_t key_size;
  int32_t value_size;
};

class db_builder {
 public:
  explicit db_builder(int32_t block_size = 512);

  // The header block in place. Like every view returned here it is valid
  // until the next call that places bytes (the image may grow).
  db_header header() { return db_header(image_.data()); }
  int32_t block_size() const { return block_size_; }
  int32_t capacity() const { return get32(image_.data() + 24); }

  // Replaces the directory: dir_bytes = 4 * n entries at the header's
  // dir_offset, dir_bits = log2(n) (n must be a power of two).
  void dir(const std::vector<int32_t>& offsets);
  // Sets directory entries first..last (inclusive) to `offset`.
  void dir_run(int32_t first, int32_t last, int32_t offset);

  // An empty bucket at `offset`: bucket_bytes bytes, every hash -1.
  void bucket_at(int32_t offset, int32_t local_bits);

  // Stores the pair in the bucket at bucket_offset (placed there earlier):
  // an entry and its record. Adds 1 to the bucket's entry_count. Returns the
  // entry's slot index.
  int32_t put(int32_t bucket_offset, const std::string& key, const std::string& value,
              const placement& where = {});
  // Writes the entry slot `slot` of the bucket at bucket_offset as given;
  // entry_count is left alone.
  void entry(int32_t bucket_offset, int32_t slot, const raw_entry& e);
  void set_entry_count(int32_t bucket_offset, int32_t count);

  // Raw bytes at `offset`, growing the image as needed.
  void bytes_at(int32_t offset, const std::string& bytes);
  void put32_at(int32_t offset, int32_t value);

  // The image ends at `length` (cut or zero-extended).
  void cut(int64_t length) { image_.resize(static_cast<size_t>(length)); }
  int64_t length() const { return static_cast<int64_t>(image_.size()); }

  const std::vector<uint8_t>& image() const { return image_; }
  void write(const std::string& path) const;

 private:
  uint8_t* at(int64_t offset, int64_t n);  // grows the image to offset + n
  int32_t bucket_bytes() const { return get32(image_.data() + 20); }

  int32_t block_size_;
  std::vector<uint8_t> image_;
};

// Writes the image to `path` and opens it with `flags` (read-only by
// default) and the fatal callback `on_fatal`. Null when the open fails.
vorn_db* open_built(const db_builder& b, const std::string& path, int32_t flags = VORN_OPEN_READ,
                    vorn_fatal_fn on_fatal = nullptr);

// The first key of the form prefix + decimal number (from 0 upward) whose
// hash satisfies `wanted`.
template <typename Pred>
std::string key_where(const std::string& prefix, Pred wanted) {
  for (int32_t n = 0;; ++n) {
    std::string key = prefix + std::to_string(n);
    if (wanted(compute_hash(key.data(), static_cast<int32_t>(key.size())))) return key;
  }
}

// The first `count` such keys.
template <typename Pred>
std::vector<std::string> keys_where(const std::string& prefix, size_t count, Pred wanted) {
  std::vector<std::string> keys;
  for (int32_t n = 0; keys.size() < count; ++n) {
    std::string key = prefix + std::to_string(n);
    if (wanted(compute_hash(key.data(), static_cast<int32_t>(key.size())))) keys.push_back(std::move(key));
  }
  return keys;
}

// A test of the leading `bits` bits of a hash: true when they are `pattern`.
inline auto leading_bits(int bits, int32_t pattern) {
  return [bits, pattern](int32_t hash) { return (hash >> (31 - bits)) == pattern; };
}

}  // namespace vorn::test

#endif  // VORN_TESTS_SUPPORT_DB_BUILDER_H
