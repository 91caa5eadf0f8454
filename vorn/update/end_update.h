// End of an update: carries what the write side changed in memory to the file.
#ifndef VORN_UPDATE_END_UPDATE_H
#define VORN_UPDATE_END_UPDATE_H

#include "vorn/core/db.h"

namespace vorn {

// Carries the marked changes to the file (buckets: bucket_dirty for the
// current slot, others_dirty for the dirty slots; dir_dirty; header_dirty)
// in an order that leaves, at every write boundary, a file that reads the
// pairs of before or after the call and that later writers can go on using
// (end_update.cc says how), and clears each mark once its piece is written.
// In sync mode (defer_sync 0) the call's changes are on stable storage when
// it returns. I/O failures are fatal ("lseek error", "write error").
// REQUIRES: db open for writing; a directory change comes from a split, so
// that every dirty bucket is new space.
void end_update(vorn_db* db);

// Carries an open batch to the file (end_update.cc says in which order) and
// leaves it open, or closed when `ending`. Each dirty bucket is written
// once; I/O failures are fatal, as in end_update.
void flush_batch(vorn_db* db, bool ending);

// The chain's block at `block_offset` is being taken back into the header's
// table, where its extent becomes free space that this same call may hand
// out and write. When the header on disk names that block as the chain's
// head, a header that names `next_offset` instead (and is otherwise the
// header on disk) is written first, and synced in sync mode: the block's
// spans are then leaked until the call ends, never listed over new data.
void forget_table_block(vorn_db* db, int32_t block_offset, int32_t next_offset);

}  // namespace vorn

#endif  // VORN_UPDATE_END_UPDATE_H
