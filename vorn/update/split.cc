#include "vorn/update/split.h"

#include <cstring>

#include "vorn/access/cache.h"
#include "vorn/core/error.h"
#include "vorn/core/platform.h"
#include "vorn/update/alloc.h"

namespace vorn {
namespace {

// One doubling per pass at most, and at most 31 - dir_bits doublings in all.
constexpr int32_t VORN_MAX_PENDING_FREES = 31;

struct extent {
  int32_t offset;
  int32_t size;
};

struct pending_frees {
  extent items[VORN_MAX_PENDING_FREES];
  int32_t count = 0;
};

bool is_full(const vorn_db* db) {
  return current_bucket(db).entry_count() == header_of(db).bucket_capacity();
}

// The split works on the bucket that key_hash selects, found through
// cur_dir_index; anything else would rewrite another bucket's directory range.
void check_current(vorn_db* db, int32_t key_hash) {
  const int32_t entries = dir_entry_count(db);
  const int32_t offset = db->cur_slot->bucket_offset;
  if (key_hash < 0 || db->cur_dir_index < 0 || db->cur_dir_index >= entries ||
      dir_entry(db, db->cur_dir_index) != offset || dir_entry(db, dir_index_of(db, key_hash)) != offset) {
    vorn_fatal(db, "bad current bucket");
  }
}

// The next slot of the rotation whose buffer is not the current bucket's; it
// becomes last_slot and is put out first when dirty (put_out).
cache_slot* take_slot(vorn_db* db) {
  int32_t i = db->last_slot;
  do {
    i = (i + 1) % db->slot_count;
  } while (db->slots[i].bucket == db->cur_bucket);
  db->last_slot = i;
  cache_slot* slot = &db->slots[i];
  if (slot->dirty) put_out(db, slot);
  return slot;
}

// An empty bucket. Bytes that no field covers are zeroed rather than left
// from the slot's previous bucket, so that files come out the same every time.
void prepare(vorn_db* db, uint8_t* bkt, int32_t local_bits) {
  std::memset(bkt, 0, static_cast<size_t>(header_of(db).bucket_bytes()));
  init_bucket(db, bkt, local_bits);
}

void double_directory(vorn_db* db, pending_frees& pending) {
  db_header h = header_of(db);
  const int32_t old_bytes = h.dir_bytes();
  const int32_t new_bytes = 2 * old_bytes;
  const int32_t new_offset = alloc_space(db, new_bytes);
  auto* dir = static_cast<uint8_t*>(platform::alloc(static_cast<size_t>(new_bytes)));
  if (dir == nullptr) vorn_fatal(db, "malloc error");
  for (int32_t i = 0; i < old_bytes / 4; ++i) {
    const int32_t e = get32(db->dir + static_cast<size_t>(i) * 4);
    put32(dir + static_cast<size_t>(i) * 8, e);
    put32(dir + static_cast<size_t>(i) * 8 + 4, e);
  }
  pending.items[pending.count++] = {h.dir_offset(), old_bytes};
  h.set_dir_offset(new_offset);
  h.set_dir_bytes(new_bytes);
  h.set_dir_bits(h.dir_bits() + 1);
  db->header_dirty = 1;
  db->cur_dir_index *= 2;
  platform::release(db->dir);
  db->dir = dir;
}

// Copies every entry of the full old bucket into low or high by the hash bit
// at depth new_bits, each at the first empty slot from its home slot on.
void distribute(vorn_db* db, bucket old, bucket low, bucket high, int32_t new_bits) {
  const int32_t capacity = header_of(db).bucket_capacity();
  for (int32_t i = 0; i < capacity; ++i) {
    const bucket_entry e = old.entry(i);
    const int32_t hash = e.hash();
    const bucket target = ((hash >> (31 - new_bits)) & 1) != 0 ? high : low;
    // Each target receives at most capacity entries, so an empty slot is
    // always found.
    const int32_t j = first_empty_slot(target, capacity, hash);
    std::memcpy(target.entry(j).bytes(), e.bytes(), VORN_ENTRY_BYTES);
    target.set_entry_count(target.entry_count() + 1);
  }
}

// The old bucket's spans: with six, the smallest goes to high (which holds its
// fresh block) and the other five to low; otherwise all go to low.
void hand_over_spans(vorn_db* db, bucket old, bucket low, bucket high) {
  const int32_t n = old.free_count();
  if (n < 0 || n > VORN_BUCKET_SPANS) vorn_fatal(db, "illegal data");
  int32_t first = 0;
  if (n == VORN_BUCKET_SPANS) {
    const free_span smallest = span_at(old.free_spans(), 0);
    int32_t high_count = high.free_count();
    insert_span(smallest.size, smallest.offset, high.free_spans(), high_count, 0);
    high.set_free_count(high_count);
    first = 1;
  }
  std::memcpy(low.free_spans(), old.free_spans() + static_cast<size_t>(first) * VORN_SPAN_BYTES,
              static_cast<size_t>(n - first) * VORN_SPAN_BYTES);
  low.set_free_count(n - first);
}

// The checks before a pass changes anything: the current bucket is the one
// key_hash selects, its local_bits and hashes are sound, and a doubling the
// pass needs stays within VORN_MAX_DIR_BITS. Returns whether it doubles.
bool check_splittable(vorn_db* db, int32_t key_hash, const pending_frees& pending) {
  check_current(db, key_hash);
  const db_header h = header_of(db);
  const bucket old = current_bucket(db);
  const int32_t local_bits = old.local_bits();
  if (local_bits < 0 || local_bits > h.dir_bits()) vorn_fatal(db, "illegal data");
  // A full bucket holds capacity real hashes; -1 or another negative value
  // here means its count or its entries are damaged.
  for (int32_t i = 0; i < h.bucket_capacity(); ++i) {
    if (old.entry(i).hash() < 0) vorn_fatal(db, "illegal data");
  }
  const bool doubles = local_bits == h.dir_bits();
  if (doubles && (h.dir_bits() >= VORN_MAX_DIR_BITS || pending.count == VORN_MAX_PENDING_FREES)) {
    vorn_fatal(db, "directory too large");
  }
  return doubles;
}

// The old bucket's directory range, around cur_dir_index, is the two halves
// [(p - 1) << s, p << s) and [p << s, (p + 1) << s): low takes the first,
// high the second.
void repoint_directory(vorn_db* db, int32_t new_bits, int32_t low_offset, int32_t high_offset) {
  const int32_t s = header_of(db).dir_bits() - new_bits;
  const int32_t p = (db->cur_dir_index >> s) | 1;
  for (int32_t i = (p - 1) << s; i < p << s; ++i) set_dir_entry(db, i, low_offset);
  for (int32_t i = p << s; i < (p + 1) << s; ++i) set_dir_entry(db, i, high_offset);
}

// Makes current the new bucket that key_hash selects; the old bucket's slot
// holds nothing from now on, and its extent goes to the other new bucket's
// free list.
void make_current(vorn_db* db, int32_t key_hash, cache_slot* low_slot, cache_slot* high_slot) {
  db->cur_dir_index = dir_index_of(db, key_hash);
  const int32_t old_offset = db->cur_slot->bucket_offset;
  db->cur_slot->dirty = 0;
  db->cur_slot->bucket_offset = 0;

  cache_slot* chosen = high_slot;
  bucket other(low_slot->bucket);
  if (dir_entry(db, db->cur_dir_index) == low_slot->bucket_offset) {
    chosen = low_slot;
    other = bucket(high_slot->bucket);
  }
  db->cur_slot = chosen;
  db->cur_bucket = chosen->bucket;
  int32_t other_count = other.free_count();
  insert_span(header_of(db).bucket_bytes(), old_offset, other.free_spans(), other_count, 0);
  other.set_free_count(other_count);
}

void split_pass(vorn_db* db, int32_t key_hash, pending_frees& pending) {
  const bool doubles = check_splittable(db, key_hash, pending);
  const db_header h = header_of(db);
  const bucket old = current_bucket(db);
  const int32_t new_bits = old.local_bits() + 1;

  cache_slot* low_slot = take_slot(db);
  cache_slot* high_slot = take_slot(db);
  low_slot->entry_cache.entry_index = -1;
  high_slot->entry_cache.entry_index = -1;
  const bucket low(low_slot->bucket);
  const bucket high(high_slot->bucket);
  prepare(db, low.bytes(), new_bits);
  prepare(db, high.bytes(), new_bits);

  // The allocator still works on the old bucket, which is current.
  const int32_t bucket_bytes = h.bucket_bytes();
  low_slot->bucket_offset = alloc_space(db, bucket_bytes);
  high_slot->bucket_offset = alloc_space(db, bucket_bytes);
  if (doubles) double_directory(db, pending);

  distribute(db, old, low, high, new_bits);

  const int32_t block_size = h.block_size();
  const int32_t fresh = alloc_space(db, block_size);
  set_span_at(high.free_spans(), 0, {block_size, fresh});
  high.set_free_count(1);
  hand_over_spans(db, old, low, high);

  repoint_directory(db, new_bits, low_slot->bucket_offset, high_slot->bucket_offset);
  low_slot->dirty = 1;
  high_slot->dirty = 1;
  db->bucket_dirty = 1;
  db->dir_dirty = 1;
  db->others_dirty = 1;
  make_current(db, key_hash, low_slot, high_slot);
}

}  // namespace

void split_bucket(vorn_db* db, int32_t key_hash) {
  if (db->slots == nullptr && init_bucket_cache(db, VORN_CACHE_SLOTS) == -1) {
    vorn_fatal(db, "couldn't init cache");
  }
  // A cache made just now holds no bucket, so there is nothing full to split.
  if (db->cur_slot->bucket_offset == 0) return;

  pending_frees pending;
  while (is_full(db)) split_pass(db, key_hash, pending);
  // Newest first. The oldest directory is the one the file on disk uses until
  // end_update writes the new header; freeing it last keeps it out of the
  // free lists while a free here can still push a free-table block, which is
  // written at once into a span of the header's table.
  for (int32_t i = pending.count - 1; i >= 0; --i) {
    free_space(db, pending.items[i].offset, pending.items[i].size);
  }
}

}  // namespace vorn
