// A batch of stores and deletes: what it keeps in memory between its calls,
// and the public vorn_batch_begin / vorn_batch_end. The order in which a
// batch reaches the file is end_update's (flush_batch in end_update.cc).
//
// While a batch gathers:
//   - every allocation comes from an arena at the end of the file
//     (batch_alloc), never from a free list, so nothing the batch writes can
//     land in space that the file on disk still uses;
//   - every extent the batch stops using is noted (defer_free) and given to
//     the header's table only after the writes that stop the file on disk
//     from using it;
//   - a dirty bucket that leaves the cache is parked here (park_bucket), not
//     written, and comes back from here when it is needed again.
#ifndef VORN_UPDATE_BATCH_H
#define VORN_UPDATE_BATCH_H

#include <cstdint>

#include "vorn/core/db.h"

namespace vorn {

// What db->batch says.
enum : uint8_t {
  batch_none = 0,
  batch_gathering = 1,
  batch_giving = 2,  // flush_batch hands the noted extents to the header
};

// Buckets parked, extents noted, and the arena. Owned by the handle
// (db->batch_store) from the first batch until vorn_close.
struct batch_store {
  int32_t* parked_offsets;  // parked_room; an offset < 0 was taken back
  uint8_t* parked_bytes;    // parked_room buckets
  int32_t parked_count;
  int32_t parked_room;
  int32_t* index;  // index_slots (a power of two >= 2 * parked_room): position + 1, 0 empty
  int32_t index_slots;
  free_span* frees;
  int32_t free_count;
  int32_t free_room;
  int32_t budget;  // parked buckets at which a call's end flushes the batch
  // New records not written yet: the file's bytes from pending_at on, in
  // one write when the buffer fills or the batch is carried to the file.
  uint8_t* pending;
  int32_t pending_at;
  int32_t pending_length;
};

// The most extents noted before a call's end flushes the batch.
constexpr int32_t batch_most_frees = 1 << 16;
// Memory for parked buckets.
constexpr int64_t batch_budget_bytes = int64_t{16} << 20;
// The buffer of new records.
constexpr int32_t batch_pending_bytes = 1 << 20;

// Space for `want` bytes from the batch's arena, grown at the end of the
// file by at least 64 blocks at a time (in place when the arena ends at
// the file's end; else what is left of it is noted as freed).
int32_t batch_alloc(vorn_db* db, int32_t want);

// Writes a new record (key bytes, then value bytes) at `offset`, past the
// file's end: into the buffer of new records when it follows them closely
// (a gap between is written as zeros), else directly.
void batch_write_record(vorn_db* db, int32_t offset, vorn_item key, vorn_item value);

// Writes the buffer of new records, first of all a batch's writes.
void write_pending(vorn_db* db);

// The n bytes at `offset` when they lie in the buffer of new records
// (copied into buf); false otherwise.
bool read_pending(const vorn_db* db, int64_t offset, void* buf, int64_t n);

// Before a flush: the arena's end moves back to the first block it has not
// reached, which the file's end then is; when `ending`, the rest of the
// arena is noted as freed and the arena is empty.
void trim_arena(vorn_db* db, bool ending);

// Whether any of the n bytes at `offset` lie in the buffer of new records.
bool touches_pending(const vorn_db* db, int64_t offset, int64_t n);

// Where the batch's buffer of new records ends in the file (0 without one):
// a record may lie past the file's length until the buffer is written.
int64_t pending_end(const vorn_db* db);

// Notes an extent that the batch stopped using.
void defer_free(vorn_db* db, int32_t offset, int32_t size);

// Keeps the bytes of the dirty bucket in `slot` for the next flush.
void park_bucket(vorn_db* db, const cache_slot* slot);

// Copies a parked bucket at `offset` into `into` and takes it back (the
// copy in the cache is then the newest); false when none is parked there.
bool unpark_bucket(vorn_db* db, int32_t offset, uint8_t* into);

// Calls `each(offset, bytes)` for every parked bucket not taken back.
template <class F>
void for_each_parked(const vorn_db* db, F&& each);

// After flush_batch: nothing parked, no extent noted, and new_space_from
// where the batch's next allocation will lie.
void clear_batch(vorn_db* db);

// Sets how many buckets a batch parks before a call's end flushes it (the
// default is what batch_budget_bytes holds). For tests that want flushes
// inside a batch.
void set_batch_budget(vorn_db* db, int32_t parked);

// Frees the handle's batch store.
void release_batch(vorn_db* db);

// At the end of a call inside a batch: the current bucket's mark becomes
// its slot's, and the batch is carried to the file when what it holds has
// reached its budget.
void end_batch_call(vorn_db* db);

// Carries an open batch to the file before a call that reads the file
// itself (check, stat, dump, export, sync, close). False, with the handle
// failed and vorn_errno set, when that fails.
bool settle_batch(vorn_db* db);

template <class F>
void for_each_parked(const vorn_db* db, F&& each) {
  const batch_store* b = db->batch_store;
  if (b == nullptr) return;
  const size_t bucket_bytes = static_cast<size_t>(header_of(db).bucket_bytes());
  for (int32_t i = 0; i < b->parked_count; ++i) {
    if (b->parked_offsets[i] > 0) each(b->parked_offsets[i], b->parked_bytes + bucket_bytes * static_cast<size_t>(i));
  }
}

}  // namespace vorn

#endif  // VORN_UPDATE_BATCH_H
