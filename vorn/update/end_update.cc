// The end of an update, and the order of its writes.
//
// A call changes the header, directory and buckets in memory. Before its
// end only records and free-table blocks reach the file, and only into
// space that the file on disk counts as free (or that it no longer names:
// see forget_table_block), where nothing on disk leads to them. What the
// file on disk holds is then switched to the new state in this order:
//
//   1. New space: the buckets a split made and a directory that moved. No
//      structure on disk names them yet; a cut here leaves them unreached.
//   2. Takings: a header that only takes space, both from its free table
//      and by moving eof_offset, and is otherwise the header on disk. A cut
//      after it leaves the spans this call took listed nowhere (leaked, not
//      lost) and nothing reachable past eof_offset.
//   3. The switch: the one write that makes the file use the new state: the
//      bucket changed in place, or the directory changed in place, or, when
//      the directory moved, the whole header. A cut before it leaves the
//      previous call's pairs, after it this call's.
//   4. Givings: the whole header, whose free table now lists space the
//      switch stopped using (a replaced record, a bucket's spans moved to
//      the header). Written first, it would list space still in use.
//
// When the header of step 2 is already the whole header (the call gave
// nothing back to the header), it is written once, in step 2, and step 4
// falls away; when the call took nothing from the header, step 2 does.
//
// A batch (batch.h) carries many calls to the file at once, in the same
// steps (flush_batch): its allocations all lie past the eof_offset on disk,
// and what it frees is given back only in step 4, so that
//   1. new space: every dirty bucket past the eof_offset on disk, and a
//      directory that moved;
//   2. takings: the header on disk with the new eof_offset;
//   3. the switch: the dirty buckets inside the file, each in place, and the
//      directory in place or, when it moved, the whole header (which lists
//      nothing new yet);
//   4. givings: the noted extents go to the header's table (a free-table
//      block this pushes is written into space nothing uses now, and
//      synced), then the whole header.
// A cut in step 3 leaves some buckets of the batch written and others not:
// each pair as before the batch or as one of its calls left it.
//
// So at every write boundary the file on disk reaches nothing at or past
// eof_offset, and lists no space as free that it uses or lists twice: a
// later writer can go on with it. In sync mode a sync stands between the
// steps (writes the kernel may put on disk in any order must not overtake
// the ones they depend on) and after the last, so that a call that returns
// has its changes on stable storage: at most three syncs a call.
#include "vorn/update/end_update.h"

#include <cstring>

#include "vorn/access/cache.h"
#include "vorn/core/error.h"
#include "vorn/core/file_io.h"
#include "vorn/core/platform.h"
#include "vorn/update/alloc.h"
#include "vorn/update/batch.h"

namespace vorn {
namespace {

// Writes the header block `bytes` at offset 0; from now on it is the header
// on disk.
void write_header(vorn_db* db, const uint8_t* bytes) {
  const int32_t block_size = header_of(db).block_size();
  if (!write_at(db, 0, bytes, block_size)) vorn_fatal(db, "write error");
  if (bytes != db->disk_header) std::memcpy(db->disk_header, bytes, static_cast<size_t>(block_size));
}

// A header table's count, which must lie within its capacity.
int32_t table_count(vorn_db* db, db_header h) {
  const int32_t n = h.count();
  if (n < 0 || n > h.capacity()) vorn_fatal(db, "illegal data");
  return n;
}

// The spans of a header table, as a set that answers "is this span in it"
// in constant time: offset and size in one word, in the handle's scratch
// table (see db.h), whose slots it empties again when it goes.
class span_set {
 public:
  span_set(vorn_db* db, db_header h, int32_t count) : db_(db) {
    // Empty slots hold 0, and no span of size 0 is ever listed.
    for (int32_t i = 0; i < count; ++i) {
      const free_span s = span_at(h.spans(), i);
      int64_t* slot = find(s);
      if (*slot == 0) used()[used_count_++] = static_cast<int32_t>(slot - db_->span_index);
      *slot = key(s);
    }
  }
  ~span_set() {
    for (int32_t i = 0; i < used_count_; ++i) db_->span_index[used()[i]] = 0;
  }
  span_set(const span_set&) = delete;
  span_set& operator=(const span_set&) = delete;

  bool holds(free_span s) const { return *find(s) == key(s); }

 private:
  static int64_t key(free_span s) {
    return static_cast<int64_t>(static_cast<uint64_t>(static_cast<uint32_t>(s.offset)) << 32 |
                                static_cast<uint32_t>(s.size));
  }
  // The slots taken, behind the table in the same block.
  int32_t* used() const { return reinterpret_cast<int32_t*>(db_->span_index + db_->span_index_slots); }
  // The slot that holds s, or the empty one where it would go.
  int64_t* find(free_span s) const {
    const uint32_t mask = static_cast<uint32_t>(db_->span_index_slots) - 1;
    // The product's high bits: offsets are often multiples of a block, and
    // its low bits would then all be zero.
    const int bits = __builtin_ctz(static_cast<uint32_t>(db_->span_index_slots));
    uint32_t i = (static_cast<uint32_t>(s.offset) * 2654435761u) >> (32 - bits);
    while (db_->span_index[i] != 0 && db_->span_index[i] != key(s)) i = (i + 1) & mask;
    return &db_->span_index[i];
  }

  vorn_db* db_;
  int32_t used_count_ = 0;
};

// The scratch table of span_set, made the first time it is needed: at least
// twice the table's capacity in slots, and room to note which it took.
void make_span_index(vorn_db* db, int32_t capacity) {
  if (db->span_index != nullptr) return;
  int32_t slots = 16;
  while (slots < 2 * capacity) slots *= 2;
  const size_t bytes = sizeof(int64_t) * static_cast<size_t>(slots) + sizeof(int32_t) * static_cast<size_t>(capacity);
  db->span_index = static_cast<int64_t*>(platform::alloc(bytes));
  if (db->span_index == nullptr) vorn_fatal(db, "malloc error");
  std::memset(db->span_index, 0, bytes);
  db->span_index_slots = slots;
}

// Makes the copy of the header on disk the header of step 2: the
// eof_offset of the header in memory, and of the disk's table only the spans
// that the header in memory still lists (in their order); the rest as on
// disk. Returns whether that differs from the header on disk.
bool make_takings_header(vorn_db* db) {
  const db_header disk(db->disk_header);
  const db_header now = header_of(db);
  bool changed = disk.eof_offset() != now.eof_offset();
  disk.set_eof_offset(now.eof_offset());

  const int32_t n = table_count(db, disk);
  const int32_t m = table_count(db, now);
  if (n == 0) return changed;
  make_span_index(db, now.capacity());
  const span_set listed(db, now, m);
  int32_t kept = 0;
  for (int32_t i = 0; i < n; ++i) {
    const free_span s = span_at(disk.spans(), i);
    if (listed.holds(s)) set_span_at(disk.spans(), kept++, s);
  }
  if (kept != n) {
    disk.set_count(kept);
    changed = true;
  }
  return changed;
}

// The current bucket, then every other dirty slot in ascending index.
void write_dirty_buckets(vorn_db* db) {
  if (db->bucket_dirty && db->cur_slot != nullptr) {
    write_bucket(db, db->cur_slot);
    db->bucket_dirty = 0;
  }
  if (db->others_dirty) {
    if (db->slots != nullptr) {
      for (int32_t i = 0; i < db->slot_count; ++i) {
        if (db->slots[i].dirty) write_bucket(db, &db->slots[i]);
      }
    }
    db->others_dirty = 0;
  }
}

void write_directory(vorn_db* db) {
  const db_header h = header_of(db);
  if (!write_at(db, h.dir_offset(), db->dir, h.dir_bytes())) vorn_fatal(db, "write error");
  db->dir_dirty = 0;
}

}  // namespace

void end_update(vorn_db* db) {
  if (db->batch != batch_none) return end_batch_call(db);
  const int32_t block_size = header_of(db).block_size();
  // Only a split changes the directory, and its buckets are all new: the one
  // it replaced stays on disk as it was.
  const bool split = db->dir_dirty != 0;
  const bool dir_moves = split && header_of(db).dir_offset() != db_header(db->disk_header).dir_offset();

  // 1. New space.
  if (split) {
    write_dirty_buckets(db);
    if (dir_moves) write_directory(db);
  }

  // 2. Takings.
  bool header_written = false;
  if (db->header_dirty && !dir_moves && make_takings_header(db)) {
    header_written = std::memcmp(db->disk_header, db->header, static_cast<size_t>(block_size)) == 0;
    write_header(db, db->disk_header);
  }
  sync_barrier(db);

  // 3. The switch.
  if (dir_moves) {
    write_header(db, db->header);
    header_written = true;
  } else if (split) {
    write_directory(db);
  } else {
    write_dirty_buckets(db);
  }

  // 4. Givings.
  if (db->header_dirty) {
    if (!header_written) {
      sync_barrier(db);
      write_header(db, db->header);
    }
    db->header_dirty = 0;
  }
  sync_barrier(db);
}

void flush_batch(vorn_db* db, bool ending) {
  if (db->bucket_dirty && db->cur_slot != nullptr) db->cur_slot->dirty = 1;
  db->bucket_dirty = db->others_dirty = 0;
  // What is left of the arena goes back with the givings; the next
  // allocation starts an arena past the new eof_offset.
  if (db->arena_end > db->arena_next) defer_free(db, db->arena_next, db->arena_end - db->arena_next);
  db->arena_next = db->arena_end = 0;

  const db_header disk(db->disk_header);
  const int64_t disk_eof = disk.eof_offset();
  const bool dir_moves = header_of(db).dir_offset() != disk.dir_offset();
  const int32_t bucket_bytes = header_of(db).bucket_bytes();
  auto write_dirty = [&](bool new_space) {
    for_each_parked(db, [&](int32_t offset, const uint8_t* bytes) {
      if ((offset >= disk_eof) == new_space && !write_at(db, offset, bytes, bucket_bytes)) {
        vorn_fatal(db, "write error");
      }
    });
    for (int32_t i = 0; db->slots != nullptr && i < db->slot_count; ++i) {
      cache_slot& slot = db->slots[i];
      if (slot.dirty && (slot.bucket_offset >= disk_eof) == new_space) write_bucket(db, &slot);
    }
  };

  // 1. New space.
  write_dirty(true);
  if (dir_moves) write_directory(db);
  // 2. Takings.
  if (make_takings_header(db)) write_header(db, db->disk_header);
  sync_barrier(db);
  // 3. The switch.
  write_dirty(false);
  if (dir_moves) {
    write_header(db, db->header);
  } else if (db->dir_dirty) {
    write_directory(db);
  }
  db->dir_dirty = 0;
  sync_barrier(db);
  // 4. Givings.
  if (db->batch_store != nullptr) {
    db->batch = batch_giving;
    const batch_store& b = *db->batch_store;
    for (int32_t i = 0; i < b.free_count; ++i) free_space(db, b.frees[i].offset, b.frees[i].size);
  }
  db->batch = ending ? batch_none : batch_gathering;
  // Free-table blocks pushed just now reach the disk before the header that
  // names them.
  sync_barrier(db);
  if (std::memcmp(db->disk_header, db->header, static_cast<size_t>(header_of(db).block_size())) != 0) {
    write_header(db, db->header);
  }
  db->header_dirty = 0;
  sync_barrier(db);
  clear_batch(db);
}

void forget_table_block(vorn_db* db, int32_t block_offset, int32_t next_offset) {
  const db_header disk(db->disk_header);
  if (disk.next_table_offset() != block_offset) return;
  disk.set_next_table_offset(next_offset);
  write_header(db, db->disk_header);
  sync_barrier(db);
}

}  // namespace vorn
