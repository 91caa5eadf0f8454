#include "vorn/update/end_update.h"

#include "vorn/access/cache.h"
#include "vorn/core/error.h"
#include "vorn/core/file_io.h"
#include "vorn/core/platform.h"

namespace vorn {
namespace {

void write_at(vorn_db* db, int32_t offset, const uint8_t* bytes, int32_t size) {
  position_at(db, offset);  // a failed seek to -1 does not count as landing
  if (platform::write(db->fd, bytes, static_cast<size_t>(size)) != size) {
    vorn_fatal(db, "write error");
  }
}

}  // namespace

void end_update(vorn_db* db) {
  if (db->bucket_dirty && db->cur_slot != nullptr) {
    write_bucket(db, db->cur_slot);
    db->bucket_dirty = 0;
  }

  if (db->others_dirty) {
    if (db->slots != nullptr) {
      // The current slot, written above, has a clear mark by now.
      for (int32_t i = 0; i < db->slot_count; ++i) {
        if (db->slots[i].dirty) write_bucket(db, &db->slots[i]);
      }
    }
    db->others_dirty = 0;
  }

  const db_header h = header_of(db);
  if (db->dir_dirty) {
    write_at(db, h.dir_offset(), db->dir, h.dir_bytes());
    db->dir_dirty = 0;
    if (!db->header_dirty) {
      if (db->defer_sync == 0) (void)platform::fsync(db->fd);
      return;
    }
  }

  if (!db->header_dirty) return;
  write_at(db, 0, db->header, h.block_size());
  if (db->defer_sync == 0) (void)platform::fsync(db->fd);
  db->header_dirty = 0;
}

}  // namespace vorn
