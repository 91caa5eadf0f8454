#include "vorn/access/cache.h"

#include <cstring>

#include "vorn/core/error.h"
#include "vorn/core/file_io.h"
#include "vorn/core/platform.h"
#include "vorn/update/batch.h"

namespace vorn {

namespace {

// Gives back a cache made in part: the handle holds none again.
void drop_cache(vorn_db* db) {
  for (int32_t i = 0; i < db->slot_count; ++i) platform::release(db->slots[i].buffer);
  platform::release(db->slots);
  db->slots = nullptr;
  db->slot_count = 0;
  vorn_errno = VORN_E_NOMEM;
}

}  // namespace

int init_bucket_cache(vorn_db* db, int32_t cache_size) {
  if (db->slots != nullptr) return 0;
  size_t bytes = sizeof(cache_slot) * static_cast<size_t>(cache_size);
  auto* slots = static_cast<cache_slot*>(platform::alloc(bytes));
  if (slots == nullptr) {
    vorn_errno = VORN_E_NOMEM;
    return -1;
  }
  // Zeroed, so that a partly built cache can be given back.
  std::memset(slots, 0, bytes);
  db->slots = slots;
  db->slot_count = cache_size;
  const size_t bucket_bytes = static_cast<size_t>(header_of(db).bucket_bytes());
  for (int32_t i = 0; i < cache_size; ++i) {
    cache_slot& slot = slots[i];
    slot.buffer = static_cast<uint8_t*>(platform::alloc(bucket_bytes));
    slot.bucket = slot.buffer;
    if (slot.buffer == nullptr) {
      // A cache with a slot that has no buffer must not stay: a later call
      // would read a bucket into it.
      drop_cache(db);
      return -1;
    }
    slot.dirty = 0;
    slot.bucket_offset = 0;
    slot.entry_cache.hash = -1;
    slot.entry_cache.entry_index = -1;
    slot.entry_cache.record = nullptr;
  }
  db->cur_slot = &slots[0];
  db->cur_bucket = slots[0].bucket;
  return 0;
}

bool take_slot(vorn_db* db, int32_t dir_index) {
  db->cur_dir_index = dir_index;
  const int32_t wanted = dir_entry(db, dir_index);
  if (db->slots == nullptr && init_bucket_cache(db, VORN_CACHE_SLOTS) == -1) {
    vorn_fatal(db, "couldn't init cache");
  }
  // Offset 0 is the header's, and marks a slot that holds nothing: a
  // directory entry naming it would make a never-filled buffer current.
  if (wanted == 0) vorn_fatal(db, "bad bucket offset");

  if (db->cur_slot->bucket_offset == wanted) return false;
  for (int32_t i = 0; i < db->slot_count; ++i) {
    if (db->slots[i].bucket_offset == wanted) {
      db->cur_slot = &db->slots[i];
      db->cur_bucket = db->cur_slot->bucket;
      return false;
    }
  }

  db->last_slot = (db->last_slot + 1) % db->slot_count;
  cache_slot* victim = &db->slots[db->last_slot];
  if (victim->dirty) put_out(db, victim);
  victim->bucket_offset = wanted;
  db->cur_bucket = victim->bucket;
  db->cur_slot = victim;
  victim->dirty = 0;
  victim->entry_cache.entry_index = -1;
  return true;
}

void fill_slot(vorn_db* db, cache_slot* slot) {
  const int32_t bucket_bytes = header_of(db).bucket_bytes();
  if (db->batch != batch_none && unpark_bucket(db, slot->bucket_offset, slot->buffer)) {
    // The batch's copy is newer than the file's, and still to be written.
    slot->bucket = slot->buffer;
    slot->dirty = 1;
    if (slot == db->cur_slot) db->cur_bucket = slot->bucket;
    return;
  }
  const uint8_t* mapped = mapped_at(db, slot->bucket_offset, bucket_bytes);
  if (mapped != nullptr && db->open_mode == VORN_OPEN_READ) {
    // A reader takes the bucket where it lies: no copy.
    slot->bucket = const_cast<uint8_t*>(mapped);
  } else {
    // A writer changes its copy, and writes it back at the end of the call.
    slot->bucket = slot->buffer;
    if (mapped != nullptr) {
      std::memcpy(slot->bucket, mapped, static_cast<size_t>(bucket_bytes));
    } else {
      read_exact_at(db, slot->bucket_offset, slot->bucket, bucket_bytes);
    }
  }
  if (slot == db->cur_slot) db->cur_bucket = slot->bucket;
}

void load_bucket(vorn_db* db, int32_t dir_index) {
  if (take_slot(db, dir_index)) fill_slot(db, db->cur_slot);
}

void put_out(vorn_db* db, cache_slot* slot) {
  if (db->batch != batch_none) {
    park_bucket(db, slot);
    slot->dirty = 0;
  } else {
    write_bucket(db, slot);
  }
}

void write_bucket(vorn_db* db, cache_slot* slot) {
  const int32_t bucket_bytes = header_of(db).bucket_bytes();
  if (!write_at(db, slot->bucket_offset, slot->bucket, bucket_bytes)) vorn_fatal(db, "write error");
  slot->dirty = 0;
  slot->entry_cache.hash = -1;
  slot->entry_cache.entry_index = -1;
}

}  // namespace vorn
