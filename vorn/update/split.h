// Bucket split: makes room in a full bucket by replacing it with two buckets
// that tell one more hash bit apart, doubling the directory when needed.
#ifndef VORN_UPDATE_SPLIT_H
#define VORN_UPDATE_SPLIT_H

#include <cstdint>

#include "vorn/core/db.h"

namespace vorn {

// While the current bucket is full, replaces it by a low and a high bucket
// (built in two slots of the cache rotation, with local_bits one higher),
// distributes its entries by the next hash bit, hands its free spans on, and
// makes current the one that key_hash selects. Directories replaced by a
// doubling are freed after the last pass, newest first, so that the one the
// file on disk still uses cannot become the room of a free-table block that
// a later free of the same split pushes. Sets bucket_dirty,
// dir_dirty, others_dirty and the new slots' dirty marks; end_update writes.
// Fatal "directory too large" when a doubling would pass VORN_MAX_DIR_BITS
// (keys whose hashes agree in every bit cannot be separated); "illegal data"
// for a damaged bucket; "couldn't init cache", "malloc error" and the
// allocator's I/O messages as they arise.
// REQUIRES: db open for writing; the current bucket is the one key_hash
// selects, made current by find_key, so cur_dir_index lies in its range.
void split_bucket(vorn_db* db, int32_t key_hash);

}  // namespace vorn

#endif  // VORN_UPDATE_SPLIT_H
