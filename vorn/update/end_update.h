// End of an update: carries what the write side changed in memory to the file.
#ifndef VORN_UPDATE_END_UPDATE_H
#define VORN_UPDATE_END_UPDATE_H

#include "vorn/core/db.h"

namespace vorn {

// Writes, in this order and each only when marked: the current bucket
// (bucket_dirty, when there is a current slot), every other dirty cache slot
// in ascending index (others_dirty), the directory (dir_dirty), the header
// block (header_dirty); clears each mark once its piece is written. When
// defer_sync is 0 and the directory or header was written, one fsync follows
// the last of them. I/O failures are fatal ("lseek error", "write error").
// REQUIRES: db open for writing.
void end_update(vorn_db* db);

}  // namespace vorn

#endif  // VORN_UPDATE_END_UPDATE_H
