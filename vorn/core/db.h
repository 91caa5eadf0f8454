// The open-database handle and the records of its bucket cache.
#ifndef VORN_CORE_DB_H
#define VORN_CORE_DB_H

#include <cstdint>

#include "vorn/core/format.h"
#include "vorn/vorn.h"

namespace vorn {

constexpr int32_t VORN_CACHE_SLOTS = 100;
struct batch_store;

// The record read last from a slot's bucket. Holds something only while
// entry_index is not -1.
struct cached_entry {
  int32_t hash;
  int32_t value_size;
  int32_t key_size;
  uint8_t* record;  // key bytes then value bytes; owned by the slot
  int32_t entry_index;
};

// One slot of the bucket cache.
struct cache_slot {
  // The bucket held: `buffer`, or, for a reader whose file is mapped, its
  // place in the mapping (read-only; a reader never changes a bucket).
  uint8_t* bucket;
  int32_t bucket_offset;  // 0 while the slot holds no bucket
  uint8_t dirty;
  cached_entry entry_cache;
  uint8_t* buffer;  // bucket_bytes bytes, owned for the handle's life
};

}  // namespace vorn

struct vorn_db {
  char* file_name;
  int32_t open_mode;  // 0 reader; otherwise the mode asked for (1 to 7)
  int32_t defer_sync;
  int32_t free_to_header;
  int32_t merge_free;
  int32_t use_locks;
  vorn_fatal_fn on_fatal;
  int32_t fd;
  uint8_t* header;  // block_size bytes: the header block
  uint8_t* dir;     // dir_bytes bytes: 2^dir_bits bucket offsets
  vorn::cache_slot* slots;
  int32_t slot_count;
  int32_t last_slot;
  uint8_t* cur_bucket;
  int32_t cur_dir_index;
  vorn::cache_slot* cur_slot;
  uint8_t header_dirty;
  uint8_t dir_dirty;
  uint8_t bucket_dirty;
  uint8_t others_dirty;
  // A writer's copy of the header block as the file on disk holds it now:
  // read at open, and replaced by every header write. The end of an update
  // works out from it which header a cut may find (end_update.cc). Null for
  // a reader.
  uint8_t* disk_header;
  // Scratch of the end of an update: an open-addressed table of the spans
  // of the header's table in memory (offset and size of each), so that the
  // spans of the header on disk are looked up in it in constant time.
  // span_index_slots entries (a power of two, at least twice the table's
  // capacity), all empty (0) between calls, then room to note the slots a
  // call takes; made on first need.
  int64_t* span_index;
  int32_t span_index_slots;
  // Set by every write of a writer, cleared by a sync: whether a sync has
  // anything to put on stable storage.
  uint8_t unsynced;
  // Set when a call that changes the file met a fatal condition: the
  // handle refuses every call but vorn_close from then on.
  uint8_t failed;
  // Length of the file as last seen. Sizes read from the file are checked
  // against it before anything that large is allocated.
  int64_t file_length;
  // An export's bound on work: while probe_bounded is set, every entry slot
  // that the traversal or a lookup examines and every directory entry the
  // traversal steps over is taken from probes_left; once it is spent they
  // find nothing more. Off (0, as the open leaves it) outside an export.
  uint8_t probe_bounded;
  int64_t probes_left;
  // The file mapped read-only (null until first needed, and for a handle
  // that does not hold its lock): the export copies records from it, and
  // the reads of buckets and records of a file larger than the cache can
  // hold come from it. A reader maps the file's length once; a writer maps
  // more than the file's length and maps anew when the file outgrows it.
  // Unmapped by vorn_close.
  const uint8_t* map;
  size_t map_length;
  uint8_t map_refused;  // a mapping failed: the handle reads from then on
  // A batch (vorn/update/batch.h): batch_none outside one; the arena its
  // allocations come from ([arena_next, arena_end), empty when equal); what
  // it keeps between calls.
  uint8_t batch;
  int32_t arena_next;
  int32_t arena_end;
  vorn::batch_store* batch_store;
};

namespace vorn {

inline db_header header_of(const vorn_db* db) { return db_header(db->header); }
inline int32_t dir_entry_count(const vorn_db* db) { return header_of(db).dir_bytes() / 4; }
inline int32_t dir_entry(const vorn_db* db, int32_t index) {
  return get32(db->dir + static_cast<size_t>(index) * 4);
}
inline void set_dir_entry(vorn_db* db, int32_t index, int32_t offset) {
  put32(db->dir + static_cast<size_t>(index) * 4, offset);
}
// Directory index of a 31-bit hash: its leading dir_bits bits.
inline int32_t dir_index_of(const vorn_db* db, int32_t hash) {
  return hash >> (31 - header_of(db).dir_bits());
}
inline bucket current_bucket(const vorn_db* db) { return bucket(db->cur_bucket); }

// Takes n probes from an export's budget; false once the budget is spent.
inline bool spend_probes(vorn_db* db, int64_t n) {
  if (!db->probe_bounded) return true;
  db->probes_left -= n;
  return db->probes_left >= 0;
}
inline bool probes_spent(const vorn_db* db) { return db->probe_bounded && db->probes_left < 0; }

}  // namespace vorn

#endif  // VORN_CORE_DB_H
