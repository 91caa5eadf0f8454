// Positioning the database file for the library's reads and writes.
#ifndef VORN_CORE_FILE_IO_H
#define VORN_CORE_FILE_IO_H

#include <cstdint>

#include "vorn/vorn.h"

namespace vorn {

// Positions the file at `offset`; "lseek error" is fatal when the file does
// not land there. A failed positioning (-1) never counts as landing, also
// when the offset asked for is -1 itself.
void position_at(vorn_db* db, int64_t offset);

// Reads up to n bytes at `offset` without ending the process: returns the
// count read, which is below n only where the file ends sooner, or -1 when
// positioning or reading fails. For the passes that must survive any file.
int64_t read_at(const vorn_db* db, int64_t offset, void* buf, int64_t n);

}  // namespace vorn

#endif  // VORN_CORE_FILE_IO_H
