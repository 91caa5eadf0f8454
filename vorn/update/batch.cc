/*
 * Holds a batch's in-memory state in one batch_store per handle, made on first use. batch_alloc
 * hands out offsets from an arena at the file's end, and batch_write_record gathers the records
 * written there into one buffer. Dirty buckets leaving the cache are copied in by park_bucket and
 * found again through an open-addressing index by unpark_bucket. Extents the batch stops using are
 * listed by defer_free. end_batch_call starts a flush once the parked buckets or noted extents
 * reach their limits, and clear_batch empties the store after each flush while keeping its arrays.
 */
#include "vorn/update/batch.h"

#include <algorithm>
#include <cstring>

#include "vorn/core/error.h"
#include "vorn/core/file_io.h"
#include "vorn/core/platform.h"
#include "vorn/core/platform_allocator.h"
#include "vorn/update/alloc.h"
#include "vorn/update/end_update.h"

namespace vorn {
namespace {

// The store is zeroed, so its arrays start null and its counts 0. The budget is how many buckets
// batch_budget_bytes holds, but never below 16: with 4096-byte buckets, 16 MiB gives 4096.
batch_store& store_of(vorn_db* db) {
  if (db->batch_store == nullptr) {
    auto* b = static_cast<batch_store*>(platform::alloc(sizeof(batch_store)));
    if (b == nullptr) vorn_fatal(db, "malloc error");
    std::memset(b, 0, sizeof *b);
    const int32_t bucket_bytes = header_of(db).bucket_bytes();
    b->budget = static_cast<int32_t>(std::max<int64_t>(16, batch_budget_bytes / bucket_bytes));
    db->batch_store = b;
  }
  return *db->batch_store;
}

// slots is a power of two, so ctz gives its log2, and the top `bits` bits of the product index the
// table: with 16 slots, bits is 4 and the shift is 28.
uint32_t home_of(int32_t offset, int32_t slots) {
  // The product's high bits: bucket offsets are often multiples of a block.
  const int bits = __builtin_ctz(static_cast<uint32_t>(slots));
  return (static_cast<uint32_t>(offset) * 2654435761u) >> (32 - bits);
}

// The index slot that names the parked bucket at `offset`, or the empty one
// where it would go. Taken-back buckets keep their slot (their offset is
// stored negated), so that parking one again finds it.
int32_t* index_slot(const batch_store& b, int32_t offset) {
  // Linear probing wraps with the mask. The loop ends because the index has at least twice as many
  // slots as parked buckets, so an empty slot is always reached.
  const uint32_t mask = static_cast<uint32_t>(b.index_slots) - 1;
  for (uint32_t i = home_of(offset, b.index_slots);; i = (i + 1) & mask) {
    const int32_t at = b.index[i];
    if (at == 0) return &b.index[i];
    const int32_t o = b.parked_offsets[at - 1];
    if (o == offset || o == -offset) return &b.index[i];
  }
}

// Room for one more parked bucket: at first the budget and a little more (a
// call's end flushes at the budget, and one call parks only a few), then
// twice the room; the index made anew. Pages no bucket fills stay untouched.
void grow_parked(vorn_db* db, batch_store& b) {
  const size_t bucket_bytes = static_cast<size_t>(header_of(db).bucket_bytes());
  // With a budget of 4096, the first room is 4112 buckets, then 8224.
  const int32_t room = b.parked_room == 0 ? b.budget + 16 : 2 * b.parked_room;
  auto* offsets = static_cast<int32_t*>(platform::alloc(sizeof(int32_t) * static_cast<size_t>(room)));
  auto* bytes = static_cast<uint8_t*>(platform::alloc(bucket_bytes * static_cast<size_t>(room)));
  // For a room of 4112, 2 * room is 8224, so there are 16384 slots.
  int32_t slots = 16;  // a power of two, at least twice the room
  while (slots < 2 * room) slots *= 2;
  auto* index = static_cast<int32_t*>(platform::alloc(sizeof(int32_t) * static_cast<size_t>(slots)));
  // The old arrays are still in place here, so a failed allocation leaves the store as it was.
  if (offsets == nullptr || bytes == nullptr || index == nullptr) {
    platform::release(offsets);
    platform::release(bytes);
    platform::release(index);
    vorn_fatal(db, "malloc error");
  }
  // Only the positions in use are copied; the rest of the new arrays stays unset until a bucket is
  // parked there.
  if (b.parked_count > 0) {
    std::memcpy(offsets, b.parked_offsets, sizeof(int32_t) * static_cast<size_t>(b.parked_count));
    std::memcpy(bytes, b.parked_bytes, bucket_bytes * static_cast<size_t>(b.parked_count));
  }
  platform::release(b.parked_offsets);
  platform::release(b.parked_bytes);
  platform::release(b.index);
  b.parked_offsets = offsets;
  b.parked_bytes = bytes;
  b.index = index;
  b.parked_room = room;
  b.index_slots = slots;
  // Home slots depend on index_slots, so every entry is placed again, including taken-back ones
  // (abs).
  std::memset(b.index, 0, sizeof(int32_t) * static_cast<size_t>(b.index_slots));
  for (int32_t i = 0; i < b.parked_count; ++i) {
    *index_slot(b, std::abs(b.parked_offsets[i])) = i + 1;
  }
}

}  // namespace

int32_t batch_alloc(vorn_db* db, int32_t want) {
  // The comparison is done in 64 bits, so a large want cannot overflow the difference.
  if (static_cast<int64_t>(db->arena_end) - db->arena_next < want) {
    const db_header h = header_of(db);
    const bool at_end = db->arena_end != 0 && db->arena_end == h.eof_offset();
    // An arena that ends at the file's end only needs its shortfall, because grow_file's space
    // then starts at arena_end. Example: next 4000, end 4096, want 100 gives a shortfall of 4,
    // rounded up to 64 blocks.
    const int32_t lacking = at_end ? want - (db->arena_end - db->arena_next) : want;
    int32_t chunk = std::max(lacking, 64 * h.block_size());
    // Near the largest file, no more than the call needs.
    if (static_cast<int64_t>(h.eof_offset()) + chunk > INT32_MAX) chunk = lacking;
    // A leftover that cannot be joined to the new space is noted as freed, to go back to the
    // header's table in the givings.
    if (!at_end && db->arena_end > db->arena_next) defer_free(db, db->arena_next, db->arena_end - db->arena_next);
    const free_span s = grow_file(db, chunk);
    // An arena that ends at the file's end grows in place.
    if (!at_end) db->arena_next = s.offset;
    db->arena_end = s.offset + s.size;
  }
  const int32_t result = db->arena_next;
  db->arena_next += want;
  return result;
}

// The arena's end is rounded up to the block holding arena_next, and eof_offset is set there.
// Example: block 4096, next 5000 gives 8192. The header is marked dirty so the new end reaches the
// file.
void trim_arena(vorn_db* db, bool ending) {
  const db_header h = header_of(db);
  if (db->arena_end != 0 && db->arena_end == h.eof_offset() && db->arena_next < db->arena_end) {
    // Blocks the arena has not reached are not taken at all: nothing lies
    // there, and the file's end comes back to them.
    const int64_t block = h.block_size();
    const int64_t used = (static_cast<int64_t>(db->arena_next) + block - 1) / block * block;
    db->arena_end = static_cast<int32_t>(used);
    h.set_eof_offset(db->arena_end);
    db->header_dirty = 1;
  }
  if (ending && db->arena_end > db->arena_next) defer_free(db, db->arena_next, db->arena_end - db->arena_next);
  if (ending) db->arena_next = db->arena_end = 0;
}

// The buffered bytes go out in one write, and the buffer is then empty.
void write_pending(vorn_db* db) {
  batch_store* b = db->batch_store;
  if (b == nullptr || b->pending_length == 0) return;
  if (!write_at(db, b->pending_at, b->pending, b->pending_length)) vorn_fatal(db, "write error");
  b->pending_length = 0;
}

// A record joins the buffer only when it starts at or after the buffer's end, at most a quarter
// buffer (256 KiB) past it, and everything from pending_at through the record fits in 1 MiB.
void batch_write_record(vorn_db* db, int32_t offset, vorn_item key, vorn_item value) {
  batch_store& b = store_of(db);
  const int64_t size = static_cast<int64_t>(key.size) + value.size;
  const int64_t end = static_cast<int64_t>(b.pending_at) + b.pending_length;
  const bool follows = b.pending_length > 0 && offset >= end && offset - end <= batch_pending_bytes / 4;
  if (!follows || offset - b.pending_at + size > batch_pending_bytes) {
    write_pending(db);
    // Records over half the buffer are copied key then value into one block and written at once.
    if (size > batch_pending_bytes / 2) {
      // A large record goes straight to the file.
      const owned_block copy(static_cast<size_t>(size));
      if (copy.get() == nullptr) vorn_fatal(db, "malloc error");
      std::memcpy(copy.get(), key.bytes, static_cast<size_t>(key.size));
      std::memcpy(copy.get() + key.size, value.bytes, static_cast<size_t>(value.size));
      if (!write_at(db, offset, copy.get(), size)) vorn_fatal(db, "write error");
      return;
    }
    if (b.pending == nullptr) {
      b.pending = static_cast<uint8_t*>(platform::alloc(batch_pending_bytes));
      if (b.pending == nullptr) vorn_fatal(db, "malloc error");
    }
    // With an empty buffer, at equals record below, so the zero fill writes no bytes.
    b.pending_at = offset;
  }
  uint8_t* at = b.pending + b.pending_length;
  uint8_t* record = b.pending + (offset - b.pending_at);
  // Example: pending_at 8192, length 100, record at 8392: the 100 bytes between are zeroed, and
  // the length becomes 200 plus the record's size.
  std::memset(at, 0, static_cast<size_t>(record - at));  // bytes between, for buckets written later
  std::memcpy(record, key.bytes, static_cast<size_t>(key.size));
  std::memcpy(record + key.size, value.bytes, static_cast<size_t>(value.size));
  b.pending_length = static_cast<int32_t>(offset - b.pending_at + size);
}

int64_t pending_end(const vorn_db* db) {
  const batch_store* b = db->batch_store;
  return b == nullptr || b->pending_length == 0 ? 0 : static_cast<int64_t>(b->pending_at) + b->pending_length;
}

bool touches_pending(const vorn_db* db, int64_t offset, int64_t n) {
  const batch_store* b = db->batch_store;
  // A half-open overlap test between [offset, offset+n) and the buffer's range.
  return b != nullptr && b->pending_length != 0 && offset < pending_end(db) && offset + n > b->pending_at;
}

bool read_pending(const vorn_db* db, int64_t offset, void* buf, int64_t n) {
  const batch_store* b = db->batch_store;
  // Only a range lying wholly in the buffer is served; a partial overlap returns false.
  if (b == nullptr || b->pending_length == 0 || offset < b->pending_at ||
      offset + n > static_cast<int64_t>(b->pending_at) + b->pending_length) {
    return false;
  }
  std::memcpy(buf, b->pending + (offset - b->pending_at), static_cast<size_t>(n));
  return true;
}

void defer_free(vorn_db* db, int32_t offset, int32_t size) {
  // Extents too small to list are dropped, as free_space drops them.
  if (size < VORN_MIN_SPAN) return;
  batch_store& b = store_of(db);
  if (b.free_count == b.free_room) {
    // The list starts with room for 256 extents and doubles each time it fills.
    const int32_t room = b.free_room == 0 ? 256 : 2 * b.free_room;
    auto* frees = static_cast<free_span*>(platform::alloc(sizeof(free_span) * static_cast<size_t>(room)));
    if (frees == nullptr) vorn_fatal(db, "malloc error");
    if (b.free_count > 0) std::memcpy(frees, b.frees, sizeof(free_span) * static_cast<size_t>(b.free_count));
    platform::release(b.frees);
    b.frees = frees;
    b.free_room = room;
  }
  b.frees[b.free_count++] = {size, offset};
}

// A bucket parked before, even one taken back, reuses its position: its bytes are overwritten and
// its offset made positive again.
void park_bucket(vorn_db* db, const cache_slot* slot) {
  batch_store& b = store_of(db);
  const size_t bucket_bytes = static_cast<size_t>(header_of(db).bucket_bytes());
  int32_t position = -1;
  if (b.index != nullptr) {
    const int32_t at = *index_slot(b, slot->bucket_offset);
    if (at != 0) position = at - 1;
  }
  if (position < 0) {
    // At first both room and count are 0, so the index is made here before it is searched. Growth
    // rebuilds it, which is why the slot is looked up only after growing.
    if (b.parked_count == b.parked_room) grow_parked(db, b);
    position = b.parked_count++;
    *index_slot(b, slot->bucket_offset) = position + 1;
  }
  b.parked_offsets[position] = slot->bucket_offset;
  std::memcpy(b.parked_bytes + bucket_bytes * static_cast<size_t>(position), slot->bucket, bucket_bytes);
}

bool unpark_bucket(vorn_db* db, int32_t offset, uint8_t* into) {
  batch_store* b = db->batch_store;
  // Parked offsets are stored negated once taken back, so offsets of 0 or below never match a live
  // bucket.
  if (b == nullptr || b->index == nullptr || offset <= 0) return false;
  const int32_t at = *index_slot(*b, offset);
  // The slot may name this offset's taken-back entry, so the sign is checked too.
  if (at == 0 || b->parked_offsets[at - 1] != offset) return false;
  const size_t bucket_bytes = static_cast<size_t>(header_of(db).bucket_bytes());
  std::memcpy(into, b->parked_bytes + bucket_bytes * static_cast<size_t>(at - 1), bucket_bytes);
  // Negating the offset hides the entry from for_each_parked but keeps its index slot.
  b->parked_offsets[at - 1] = -offset;
  return true;
}

void clear_batch(vorn_db* db) {
  // What the batch allocates from now on lies at or past new_space_from:
  // the rest of its arena, or the file's end.
  db->new_space_from = db->arena_end > db->arena_next ? db->arena_next : header_of(db).eof_offset();
  batch_store* b = db->batch_store;
  if (b == nullptr) return;
  // The arrays are kept for the next flush. The buffer of new records is left as it is.
  b->parked_count = 0;
  if (b->index != nullptr) std::memset(b->index, 0, sizeof(int32_t) * static_cast<size_t>(b->index_slots));
  b->free_count = 0;
}

void set_batch_budget(vorn_db* db, int32_t parked) {
  guarded_call(db, false, 0, [&] {
    store_of(db).budget = parked;
    return 0;
  });
}

void release_batch(vorn_db* db) {
  batch_store* b = db->batch_store;
  if (b == nullptr) return;
  platform::release(b->parked_offsets);
  platform::release(b->parked_bytes);
  platform::release(b->index);
  platform::release(b->frees);
  platform::release(b->pending);
  platform::release(b);
  db->batch_store = nullptr;
}

void end_batch_call(vorn_db* db) {
  // The mark moves to the cache slot so that the bucket is parked if it is evicted, since nothing
  // is written at a call's end.
  if (db->bucket_dirty && db->cur_slot != nullptr) db->cur_slot->dirty = 1;
  db->bucket_dirty = 0;
  db->others_dirty = 0;
  const batch_store* b = db->batch_store;
  // A flush starts at the parked budget or at 65536 noted extents.
  if (b != nullptr && (b->parked_count >= b->budget || b->free_count >= batch_most_frees)) {
    flush_batch(db, false);
  }
}

bool settle_batch(vorn_db* db) {
  if (db->batch == batch_none) return true;
  return guarded_call(db, true, false, [&] {
    // With ending false, the batch stays open and keeps gathering after the flush.
    flush_batch(db, false);
    return true;
  });
}

}  // namespace vorn

using namespace vorn;

extern "C" int vorn_batch_begin(vorn_db* db) {
  vorn_errno = VORN_OK;
  // A read-only handle cannot start a batch, and a batch cannot be started while another is open.
  if (db->open_mode == VORN_OPEN_READ) {
    vorn_errno = VORN_E_READER_STORE;
    return -1;
  }
  if (!usable(db)) return -1;
  if (db->batch != batch_none) {
    vorn_errno = VORN_E_ILLEGAL_OPT;
    return -1;
  }
  db->batch = batch_gathering;
  // The batch's own allocations start at the file's current end.
  db->new_space_from = header_of(db).eof_offset();
  return 0;
}

extern "C" int vorn_batch_end(vorn_db* db) {
  vorn_errno = VORN_OK;
  if (db->open_mode == VORN_OPEN_READ) {
    vorn_errno = VORN_E_READER_STORE;
    return -1;
  }
  if (!usable(db)) return -1;
  if (db->batch == batch_none) {
    vorn_errno = VORN_E_ILLEGAL_OPT;
    return -1;
  }
  return guarded_call(db, true, -1, [&] {
    // With ending true, the flush closes the batch and gives back what is left of the arena.
    flush_batch(db, true);
    return 0;
  });
}
