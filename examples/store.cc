/*
 * Writes one pair by calling the library's internal update steps in order: lookup, bucket split,
 * record allocation, write of the record, filling of a bucket entry, then end_update, which comes
 * last. The key and value are stored back to back as one record.
 */
#include "examples/store.h"

#include <cstring>

#include "vorn/access/lookup.h"
#include "vorn/core/db.h"
#include "vorn/core/error.h"
#include "vorn/core/file_io.h"
#include "vorn/core/platform.h"
#include "vorn/update/alloc.h"
#include "vorn/update/end_update.h"
#include "vorn/update/split.h"

namespace vorn::example {

bool store_pair(vorn_db* db, const std::string& key, const std::string& value) {
  const vorn_item k{const_cast<char*>(key.data()), static_cast<int32_t>(key.size())};
  const char* found = nullptr;
  int32_t hash = 0;
  // A result other than -1 means the key is already stored, so the function returns false before
  // anything changes. The call also yields the hash that the split and the slot search use.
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
  const bucket_entry e = b.entry(first_empty_slot(b, capacity, hash));
  e.set_hash(hash);
  std::memset(e.key_prefix_addr(), 0, 4);
  // Copies at most the first four key bytes into the zeroed prefix: for the key "ab", prefix bytes
  // 2 and 3 stay zero.
  std::memcpy(e.key_prefix_addr(), key.data(), key.size() < 4 ? key.size() : 4);
  e.set_record_offset(offset);
  e.set_key_size(static_cast<int32_t>(key.size()));
  e.set_value_size(static_cast<int32_t>(value.size()));
  b.set_entry_count(b.entry_count() + 1);
  db->bucket_dirty = 1;
  end_update(db);
  return true;
}

}  // namespace vorn::example
