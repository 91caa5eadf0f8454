#include "vorn/core/file_io.h"

#include "vorn/core/db.h"
#include "vorn/core/error.h"
#include "vorn/core/platform.h"

namespace vorn {

void position_at(vorn_db* db, int64_t offset) {
  const int64_t landed = platform::lseek(db->fd, offset);
  if (landed < 0 || landed != offset) vorn_fatal(db, "lseek error");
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

}  // namespace vorn
