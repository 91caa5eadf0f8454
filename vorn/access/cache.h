// The bucket cache: up to 100 buckets of an open database held in memory,
// replaced in plain rotation (not least-recently-used).
#ifndef VORN_ACCESS_CACHE_H
#define VORN_ACCESS_CACHE_H

#include <cstdint>

#include "vorn/core/db.h"

namespace vorn {

// Creates the cache with cache_size slots (each with a bucket buffer of
// bucket_bytes) and makes slot 0 current, holding nothing. Returns 0, also
// without change when the cache exists already; -1 with vorn_errno 1 when
// memory runs out, the handle then holding no cache (nothing of it stays).
// REQUIRES: cache_size >= 1.
int init_bucket_cache(vorn_db* db, int32_t cache_size);

// Makes the bucket of directory entry dir_index current, reading it when it
// is not cached and evicting the next slot of the rotation (written back
// first when dirty). Always sets cur_dir_index. Failures are fatal.
// REQUIRES: 0 <= dir_index < number of directory entries.
void load_bucket(vorn_db* db, int32_t dir_index);

// load_bucket in two steps, for a caller that has the bucket's bytes at hand
// and fills the slot later: take_slot makes the slot current that
// load_bucket would, and returns true when it took a slot anew (its buffer
// still holds another bucket); fill_slot reads the slot's bucket into it (a
// batch's parked copy first).
bool take_slot(vorn_db* db, int32_t dir_index);
void fill_slot(vorn_db* db, cache_slot* slot);

// A dirty slot that is taken for another bucket: its bucket is written, or,
// inside a batch, parked until the batch is carried to the file.
void put_out(vorn_db* db, cache_slot* slot);

// Writes the slot's bucket to its bucket_offset, clears its dirty mark and
// invalidates its entry cache. Failures are fatal.
void write_bucket(vorn_db* db, cache_slot* slot);

}  // namespace vorn

#endif  // VORN_ACCESS_CACHE_H
