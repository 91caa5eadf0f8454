// The public write operations: store, delete, sync.
//
// Write order. A call changes the header, directory and buckets in memory and
// writes them at its end through end_update (buckets, then the directory,
// then the header). Before that, only two kinds of write reach the file: the
// new record, and free-table blocks that the allocator writes at once. Both
// go into space that the file on disk counts as free, so a process cut off
// before end_update leaves a file whose header, directory and buckets are
// those of the previous call. The record is written before any split: a split
// gives back extents (a replaced directory, in its last step) that the file
// on disk still uses until the header is written, and a record placed after
// it could land there.
#include <cstring>

#include "vorn/access/lookup.h"
#include "vorn/core/db.h"
#include "vorn/core/error.h"
#include "vorn/core/file_io.h"
#include "vorn/core/platform.h"
#include "vorn/core/platform_allocator.h"
#include "vorn/update/alloc.h"
#include "vorn/update/end_update.h"
#include "vorn/update/split.h"
#include "vorn/update/batch.h"

namespace vorn {
namespace {

// Allocates at least one byte (so that an empty record still has an extent
// of its own) and writes key bytes then value bytes there, with one
// positioning and one write. A value that follows its key in memory (as the
// loader passes them) is written from there; otherwise the two are copied
// together first. Returns the record's offset.
int32_t write_record(vorn_db* db, vorn_item key, vorn_item value) {
  const int32_t size = key.size + value.size;
  const int32_t offset = alloc_space(db, size == 0 ? 1 : size);
  const char* record = key.bytes;
  const bool apart = value.bytes != key.bytes + key.size;
  const owned_block copy(apart ? static_cast<size_t>(size == 0 ? 1 : size) : 0);
  if (apart) {
    if (copy.get() == nullptr) vorn_fatal(db, "malloc error");
    std::memcpy(copy.get(), key.bytes, static_cast<size_t>(key.size));
    std::memcpy(copy.get() + key.size, value.bytes, static_cast<size_t>(value.size));
    record = reinterpret_cast<const char*>(copy.get());
  }
  if (!write_at(db, offset, record, size)) vorn_fatal(db, "write error");
  return offset;
}

// The current slot's cached record no longer describes its entry.
void invalidate_entry_cache(vorn_db* db) {
  db->cur_slot->entry_cache.hash = -1;
  db->cur_slot->entry_cache.entry_index = -1;
}

// An empty slot: hash -1 and zeros, so that no trace of a key stays behind.
void clear_entry(const bucket_entry& e) {
  std::memset(e.bytes(), 0, VORN_ENTRY_BYTES);
  e.set_hash(-1);
}

int32_t record_size(const bucket_entry& e) { return e.key_size() + e.value_size(); }

int replace_value(vorn_db* db, int32_t index, vorn_item key, vorn_item value) {
  const bucket_entry e = current_bucket(db).entry(index);
  const int32_t old_offset = e.record_offset();
  const int32_t old_size = record_size(e);
  const int32_t offset = write_record(db, key, value);
  e.set_record_offset(offset);
  e.set_value_size(value.size);
  invalidate_entry_cache(db);
  // The old record stays intact on disk until end_update has written the
  // bucket that points to the new one: freeing it here only changes memory.
  free_space(db, old_offset, old_size);
  db->bucket_dirty = 1;
  end_update(db);
  return 0;
}

int insert_pair(vorn_db* db, int32_t hash, vorn_item key, vorn_item value) {
  const int32_t offset = write_record(db, key, value);
  split_bucket(db, hash);

  const bucket b = current_bucket(db);
  const int32_t slot = first_empty_slot(b, header_of(db).bucket_capacity(), hash);
  // Only a bucket whose entry_count is wrong can be without an empty slot
  // after the split, or hold a count that is not below its capacity; the
  // record written above lies in free space.
  if (slot == -1 || b.entry_count() < 0 || b.entry_count() >= header_of(db).bucket_capacity()) {
    vorn_fatal(db, "illegal data");
  }
  const bucket_entry e = b.entry(slot);
  e.set_hash(hash);
  std::memset(e.key_prefix_addr(), 0, 4);
  std::memcpy(e.key_prefix_addr(), key.bytes, static_cast<size_t>(key.size < 4 ? key.size : 4));
  e.set_record_offset(offset);
  e.set_key_size(key.size);
  e.set_value_size(value.size);
  b.set_entry_count(b.entry_count() + 1);
  db->bucket_dirty = 1;
  end_update(db);
  return 0;
}

// Home slot of a stored hash; a damaged file's negative hash still gives a
// slot inside the bucket.
int32_t home_of(int32_t hash, int32_t capacity) {
  const int32_t r = hash % capacity;
  return r < 0 ? r + capacity : r;
}

// After slot `gap` was cleared, moves entries back so that each is still
// reached by probing from its home slot: an entry at j whose home h lies so
// that the gap is cyclically in [h, j) would be cut off from its home by the
// empty slot, so it moves into the gap and leaves a new gap behind. The walk
// ends at the first empty slot, which the gap itself guarantees.
void close_gap(const bucket& b, int32_t capacity, int32_t gap) {
  for (int32_t j = (gap + 1) % capacity; b.entry(j).hash() != -1; j = (j + 1) % capacity) {
    const int32_t home = home_of(b.entry(j).hash(), capacity);
    const int32_t gap_distance = (gap - home + capacity) % capacity;
    const int32_t distance = (j - home + capacity) % capacity;
    if (gap_distance < distance) {
      std::memcpy(b.entry(gap).bytes(), b.entry(j).bytes(), VORN_ENTRY_BYTES);
      clear_entry(b.entry(j));
      gap = j;
    }
  }
}

int delete_pair(vorn_db* db, vorn_item key) {
  const char* found = nullptr;
  int32_t hash = 0;
  const int32_t index = key.bytes == nullptr ? -1 : find_key(db, key, &found, &hash);
  if (index == -1) {
    vorn_errno = VORN_E_NOT_FOUND;
    return -1;
  }
  const bucket b = current_bucket(db);
  // The bucket holds the entry found: a count outside 1..capacity is damage.
  if (b.entry_count() < 1 || b.entry_count() > header_of(db).bucket_capacity()) {
    vorn_fatal(db, "illegal data");
  }
  const bucket_entry e = b.entry(index);
  const int32_t offset = e.record_offset();
  const int32_t size = record_size(e);
  clear_entry(e);
  b.set_entry_count(b.entry_count() - 1);
  close_gap(b, header_of(db).bucket_capacity(), index);
  invalidate_entry_cache(db);
  // Only memory changes until end_update writes the bucket in place; the
  // record's extent is reused by later calls, once the file no longer uses it.
  free_space(db, offset, size);
  db->bucket_dirty = 1;
  end_update(db);
  return 0;
}

}  // namespace
}  // namespace vorn

using namespace vorn;

extern "C" int vorn_store(vorn_db* db, vorn_item key, vorn_item value, int flags) {
  vorn_errno = VORN_OK;
  if (db->open_mode == VORN_OPEN_READ) {
    vorn_errno = VORN_E_READER_STORE;
    return -1;
  }
  if (key.bytes == nullptr || value.bytes == nullptr || key.size < 0 || value.size < 0 ||
      static_cast<int64_t>(key.size) + value.size > INT32_MAX) {
    vorn_errno = VORN_E_ILLEGAL_DATA;
    return -1;
  }
  if (!usable(db)) return -1;
  return guarded_call(db, true, -1, [&] {
    const char* found = nullptr;
    int32_t hash = 0;
    const int32_t index = find_key(db, key, &found, &hash);
    if (index == -1) return insert_pair(db, hash, key, value);
    if ((flags & VORN_REPLACE) == 0) {
      vorn_errno = VORN_E_CANT_REPLACE;
      return 1;
    }
    return replace_value(db, index, key, value);
  });
}

extern "C" int vorn_delete(vorn_db* db, vorn_item key) {
  vorn_errno = VORN_OK;
  if (db->open_mode == VORN_OPEN_READ) {
    vorn_errno = VORN_E_READER_DELETE;
    return -1;
  }
  if (!usable(db)) return -1;
  return guarded_call(db, true, -1, [&] { return delete_pair(db, key); });
}

extern "C" int vorn_sync(vorn_db* db) {
  vorn_errno = VORN_OK;
  if (db->open_mode == VORN_OPEN_READ) return 0;
  if (!usable(db) || !settle_batch(db)) return -1;
  if (platform::fsync(db->fd) != 0) {
    vorn_errno = VORN_E_WRITE;
    return -1;
  }
  return 0;
}
