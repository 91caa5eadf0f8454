#include "vorn/core/file_io.h"

#include "vorn/core/db.h"
#include "vorn/core/error.h"
#include "vorn/core/platform.h"

namespace vorn {

void position_at(vorn_db* db, int64_t offset) {
  const int64_t landed = platform::lseek(db->fd, offset);
  if (landed < 0 || landed != offset) vorn_fatal(db, "lseek error");
}

}  // namespace vorn
