/*
 * Serves fetch and key traversal over the handle's bucket cache. vorn_fetch looks the key up and
 * returns a fresh copy of its value. vorn_first_key loads the bucket of directory entry 0 and
 * walks from its first slot. vorn_next_key finds the given key, then walks on from that entry
 * through walk_from. Each public call clears vorn_errno, refuses a failed handle and runs under
 * guarded_call, so a fatal condition yields null_item.
 */
#include "vorn/access/traverse.h"

#include <cstring>

#include "vorn/access/cache.h"
#include "vorn/access/lookup.h"
#include "vorn/core/error.h"
#include "vorn/core/platform.h"

namespace vorn {
namespace {

// The failure value of every call here; its null bytes set it apart from an empty key.
constexpr vorn_item null_item{nullptr, 0};

// The traversal on the handle's bucket cache.
struct cache_walker {
  vorn_db* db;
  int32_t dir_index() const { return db->cur_dir_index; }
  void set_dir_index(int32_t d) { db->cur_dir_index = d; }
  int32_t bucket_offset() const { return db->cur_slot->bucket_offset; }
  bucket current() const { return current_bucket(db); }
  // Never declines, so walk_from cannot return walk_stopped for this walker.
  bool load(int32_t d) {
    load_bucket(db, d);
    return true;
  }
  bool spend(int64_t probes) { return spend_probes(db, probes); }
};

}  // namespace

vorn_item copy_item(vorn_db* db, const void* bytes, int32_t n) {
  // One byte for n 0 keeps an empty item's pointer non-null, unlike null_item's.
  auto* p = static_cast<char*>(platform::alloc(n == 0 ? 1 : static_cast<size_t>(n)));
  if (p == nullptr) vorn_fatal(db, "malloc error");
  std::memcpy(p, bytes, static_cast<size_t>(n));
  return {p, n};
}

void next_entry(vorn_db* db, int32_t start_index, vorn_item* key_out) {
  cache_walker walker{db};
  const int32_t i = walk_from(walker, db, start_index);
  // The negative codes leave key_out as the caller set it.
  if (i < 0) return;
  // The key is copied from the record's start, with the entry's key_size.
  const uint8_t* record = read_entry(db, i);
  *key_out = copy_item(db, record, current_bucket(db).entry(i).key_size());
}

}  // namespace vorn

using namespace vorn;

extern "C" vorn_item vorn_fetch(vorn_db* db, vorn_item key) {
  vorn_errno = VORN_OK;
  // The null item names no key, not even the empty one.
  if (key.bytes == nullptr) {
    vorn_errno = VORN_E_NOT_FOUND;
    return null_item;
  }
  if (!usable(db)) return null_item;
  return guarded_call(db, false, null_item, [&] {
    const char* value = nullptr;
    int32_t hash = 0;
    // The index refers to a slot of the current bucket, from which the value size is read.
    const int32_t index = find_key(db, key, &value, &hash);
    if (index < 0) {
      vorn_errno = VORN_E_NOT_FOUND;
      return null_item;
    }
    return copy_item(db, value, current_bucket(db).entry(index).value_size());
  });
}

extern "C" vorn_item vorn_first_key(vorn_db* db) {
  vorn_errno = VORN_OK;
  if (!usable(db)) return null_item;
  return guarded_call(db, false, null_item, [&] {
    vorn_item result = null_item;
    load_bucket(db, 0);
    // Start index -1 makes the walk begin at slot 0.
    next_entry(db, -1, &result);
    return result;
  });
}

extern "C" vorn_item vorn_next_key(vorn_db* db, vorn_item key) {
  vorn_errno = VORN_OK;
  if (key.bytes == nullptr || !usable(db)) return null_item;
  return guarded_call(db, false, null_item, [&] {
    vorn_item result = null_item;
    const char* value = nullptr;
    int32_t hash = 0;
    const int32_t index = find_key(db, key, &value, &hash);
    // An unknown key ends the traversal with null_item.
    if (index == -1) return result;
    next_entry(db, index, &result);
    return result;
  });
}
