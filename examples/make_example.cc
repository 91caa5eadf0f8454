// Writes the bundled example database: a few hundred key/value pairs spread
// over several buckets of a 512-byte-block file, stored through the
// library's own write side (lookup, bucket split, allocator, end of update).
// The output is the same, byte for byte, on every run.
//
//   make_example [path]      (default: examples/example.vorn)
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "vorn/access/cache.h"
#include "vorn/access/lookup.h"
#include "vorn/core/db.h"
#include "vorn/core/error.h"
#include "vorn/core/platform.h"
#include "vorn/update/alloc.h"
#include "vorn/update/end_update.h"
#include "vorn/update/split.h"
#include "vorn/vorn.h"

namespace {

using namespace vorn;

// Stores one pair as a store operation does: split the key's bucket while it
// is full, allocate the record (at least 1 byte), write key and value bytes,
// fill the first empty entry from the home slot on, end the update.
// Returns false when the key is already there.
bool store(vorn_db* db, const std::string& key, const std::string& value) {
  const vorn_item k{const_cast<char*>(key.data()), static_cast<int32_t>(key.size())};
  const char* found = nullptr;
  int32_t hash = 0;
  if (find_key(db, k, &found, &hash) != -1) return false;
  split_bucket(db, hash);

  const std::string record = key + value;
  const auto size = static_cast<int32_t>(record.size());
  const int32_t offset = alloc_space(db, size == 0 ? 1 : size);
  if (size > 0) {
    position_at(db, offset);
    if (platform::write(db->fd, record.data(), record.size()) != size) vorn_fatal(db, "write error");
  }

  const bucket b = current_bucket(db);
  const int32_t capacity = header_of(db).bucket_capacity();
  int32_t i = hash % capacity;
  while (b.entry(i).hash() != -1) i = (i + 1) % capacity;
  const bucket_entry e = b.entry(i);
  e.set_hash(hash);
  std::memset(e.key_prefix_addr(), 0, 4);
  std::memcpy(e.key_prefix_addr(), key.data(), key.size() < 4 ? key.size() : 4);
  e.set_record_offset(offset);
  e.set_key_size(static_cast<int32_t>(key.size()));
  e.set_value_size(static_cast<int32_t>(value.size()));
  b.set_entry_count(b.entry_count() + 1);
  db->bucket_dirty = 1;
  end_update(db);
  return true;
}

std::vector<std::pair<std::string, std::string>> example_pairs() {
  static const char* const colours[] = {"red", "green", "blue", "amber", "violet", "teal", "ochre", "slate"};
  static const char* const shapes[] = {"circle", "square", "triangle", "hexagon", "star"};
  std::vector<std::pair<std::string, std::string>> pairs = {
      {"", "the empty key"},
      {"empty value", ""},
      {"line\nbreak", "a value\nwith newlines\n"},
      {"\xC3\xA9t\xC3\xA9", "summer (a key in UTF-8)"},
      {std::string("\x00\x01\xFE\xFF", 4), std::string("binary \x00\x80\xFF bytes", 17)},
  };
  for (int i = 0; i < 300; ++i) {
    char key[32];
    std::snprintf(key, sizeof key, "item-%03d", i);
    std::string value = std::string(colours[i % 8]) + " " + shapes[i % 5] + ", size " + std::to_string(1 + i * 7 % 97);
    // Some longer values, so records vary in length.
    for (int r = 0; r < i % 4; ++r) value += "; note " + std::to_string(r);
    pairs.emplace_back(key, value);
  }
  return pairs;
}

}  // namespace

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : "examples/example.vorn";
  vorn_db* db = vorn_open(path, 512, VORN_OPEN_NEW, 0644, nullptr);
  if (db == nullptr) {
    std::fprintf(stderr, "%s: couldn't open %s, %s\n", argv[0], path, vorn_strerror(vorn_errno));
    return 1;
  }
  int stored = 0;
  for (const auto& [key, value] : example_pairs()) stored += store(db, key, value) ? 1 : 0;
  vorn_close(db);
  std::printf("wrote %d pairs to %s\n", stored, path);
  return 0;
}
