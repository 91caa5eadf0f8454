#include "vorn/core/file_io.h"

#include <algorithm>
#include <cstring>

#include "vorn/core/db.h"
#include "vorn/core/error.h"
#include "vorn/core/platform.h"

namespace vorn {

void position_at(vorn_db* db, int64_t offset) {
  const int64_t landed = platform::lseek(db->fd, offset);
  if (landed < 0 || landed != offset) vorn_fatal(db, "lseek error");
}

bool write_at(vorn_db* db, int64_t offset, const void* buf, int64_t n) {
  position_at(db, offset);
  db->unsynced = 1;
  if (platform::write(db->fd, buf, static_cast<size_t>(n)) != n) return false;
  // The writer's mapping reads no further than the file is known to reach.
  if (offset + n > db->file_length) db->file_length = offset + n;
  return true;
}

void sync_barrier(vorn_db* db) {
  if (db->defer_sync != 0 || db->unsynced == 0) return;
  if (platform::fdatasync(db->fd) != 0) vorn_fatal(db, "write error");
  db->unsynced = 0;
}

int64_t read_at(const vorn_db* db, int64_t offset, void* buf, int64_t n) {
  if (offset < 0) return -1;
  auto* p = static_cast<uint8_t*>(buf);
  int64_t done = 0;
  while (done < n) {
    const long got = platform::pread(db->fd, p + done, static_cast<size_t>(n - done), offset + done);
    if (got < 0) return -1;
    if (got == 0) break;
    done += got;
  }
  return done;
}

namespace {

// A writer maps twice the file's length (at least 1 MiB), so that the file
// can grow into the mapping for a while: pages past the file's end are never
// touched (reads stop at file_length), and those the file grows into become
// readable as its writes land.
size_t writer_reservation(int64_t file_length) {
  return static_cast<size_t>(std::max<int64_t>(2 * file_length, int64_t{1} << 20));
}

}  // namespace

const uint8_t* file_map(vorn_db* db) {
  // Only a handle that holds its lock maps: nothing but a writer that ignores
  // locks can cut the file under the mapping.
  if (db->map == nullptr && db->map_refused == 0 && db->use_locks && db->file_length > 0) {
    const size_t length = db->open_mode == VORN_OPEN_READ ? static_cast<size_t>(db->file_length)
                                                           : writer_reservation(db->file_length);
    db->map = platform::map(db->fd, length);
    if (db->map != nullptr) {
      db->map_length = length;
    } else {
      db->map_refused = 1;  // not asked again at every read
    }
  }
  return db->map;
}

const uint8_t* mapped_at(vorn_db* db, int64_t offset, int64_t n) {
  const int64_t cache_holds = static_cast<int64_t>(VORN_CACHE_SLOTS) * header_of(db).bucket_bytes();
  if (offset < 0 || n < 0 || db->file_length <= cache_holds || offset + n > db->file_length ||
      file_map(db) == nullptr) {
    return nullptr;
  }
  if (offset + n > static_cast<int64_t>(db->map_length)) {
    // Past the mapping: a reader reads it (its buckets may lie in the
    // mapping); a writer, whose file has grown past its mapping and whose
    // buckets are copies, maps the file anew, larger.
    if (db->open_mode == VORN_OPEN_READ) return nullptr;
    platform::unmap(db->map, db->map_length);
    db->map = nullptr;
    db->map_length = 0;
    if (file_map(db) == nullptr || offset + n > static_cast<int64_t>(db->map_length)) return nullptr;
  }
  const uint8_t* p = platform::read_mapped(db->map + offset, static_cast<size_t>(n));
  if (p == nullptr) vorn_fatal(db, "read error");
  return p;
}

void read_exact_at(vorn_db* db, int64_t offset, void* buf, int64_t n) {
  const uint8_t* mapped = mapped_at(db, offset, n);
  if (mapped != nullptr) {
    std::memcpy(buf, mapped, static_cast<size_t>(n));
    return;
  }
  position_at(db, offset);
  if (platform::read(db->fd, buf, static_cast<size_t>(n)) != n) vorn_fatal(db, "read error");
}

}  // namespace vorn
