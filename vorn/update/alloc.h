// The free-space allocator: file space for buckets, directories, records and
// free-table blocks, kept in three tiers of free spans (the current bucket's
// six-slot list, the header's table, a chain of free-table blocks in the
// file) and taken from the end of the file in whole blocks when no span fits.
#ifndef VORN_UPDATE_ALLOC_H
#define VORN_UPDATE_ALLOC_H

#include <cstdint>

#include "vorn/core/db.h"
#include "vorn/core/format.h"

namespace vorn {

// Removes and returns the first span of the array (in index order) whose size
// is at least `want`; {0, 0} when there is none or count <= 0. `spans` is the
// byte image of the array, `count` its number of spans in use, updated here.
// Called with want 0 it removes the first (smallest) span.
free_span take_span(int32_t want, uint8_t* spans, int32_t& count);

// Stores the extent {size, offset} in front of the first span at least as
// large. With merge 1 an extent that begins where a span ends, or ends where
// one begins, is added to the first such span instead (which keeps its place).
// Returns 0 and changes nothing for size < 5, else 1.
// REQUIRES: the array has room for one more span.
int insert_span(int32_t size, int32_t offset, uint8_t* spans, int32_t& count, int32_t merge);

// Hands out space at the end of the file: one block when `want` fits in one,
// else the smallest multiple of block_size that holds `want`. Offsets are
// signed 32-bit, so the file never grows past 2^31 - 1 bytes ("file too
// large").
free_span grow_file(vorn_db* db, int32_t want);

// Offset of an extent of at least `want` bytes: best fit from the current
// bucket's list, else from the header's table (after bringing back the newest
// free-table block when the table is at most half full), else from the end of
// the file, which grows in whole blocks. A leftover of 5 bytes or more is
// freed again. Marks header_dirty when the header changes, never bucket_dirty
// but through rebalance_spans. Fatal "file too large" when the file would
// pass 2^31 - 1 bytes; "illegal data" for a damaged span list or span.
// Inside a batch, the extent comes from the batch's arena (batch.h).
// REQUIRES: want >= 1; a current bucket.
int32_t alloc_space(vorn_db* db, int32_t want);

// Gives the extent back: to the header's table when it is a block or longer,
// when free_to_header is set or the bucket's list is full, else to the current
// bucket's list; then balances the two lists. Extents below 5 bytes are
// dropped. A batch notes the extent instead, and gives it to the header's
// table when it is carried to the file (batch.h). REQUIRES: a current bucket.
void free_space(vorn_db* db, int32_t offset, int32_t size);

// Balances the current bucket's list against the header's table: a bucket
// with 0 or 1 spans takes the header's last span; one with 5 or more gives its
// smallest spans to the header until it holds 4 (or the header is full).
// Marks bucket_dirty when a span moves. Called while header_dirty is set.
void rebalance_spans(vorn_db* db);

// Moves the spans at odd positions of the (full) header table into a new
// free-table block at the head of the chain and writes that block at once.
// Does not mark header_dirty except when the block's extent comes from the end
// of the file; the caller marks it.
void push_free_table(vorn_db* db);

// Reads the newest free-table block back into the header's table (coalescing
// always on), takes it off the chain and frees its extent. Fatal "illegal free
// table" for a block whose count is negative or beyond its room.
void pop_free_table(vorn_db* db);

}  // namespace vorn

#endif  // VORN_UPDATE_ALLOC_H
