#include "vorn/core/file_io.h"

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
  return platform::write(db->fd, buf, static_cast<size_t>(n)) == n;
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

const uint8_t* file_map(vorn_db* db) {
  if (db->map == nullptr && db->open_mode == VORN_OPEN_READ && db->use_locks && db->file_length > 0) {
    db->map = platform::map(db->fd, static_cast<size_t>(db->file_length));
    if (db->map != nullptr) db->map_length = static_cast<size_t>(db->file_length);
  }
  return db->map;
}

const uint8_t* mapped_at(vorn_db* db, int64_t offset, int64_t n) {
  const int64_t cache_holds = static_cast<int64_t>(VORN_CACHE_SLOTS) * header_of(db).bucket_bytes();
  if (offset < 0 || db->file_length <= cache_holds || file_map(db) == nullptr ||
      offset + n > static_cast<int64_t>(db->map_length)) {
    return nullptr;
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
