// Positioning the database file for the library's reads and writes.
#ifndef VORN_CORE_FILE_IO_H
#define VORN_CORE_FILE_IO_H

#include <cstddef>
#include <cstdint>

#include "vorn/vorn.h"

namespace vorn {

// Positions the file at `offset`; "lseek error" is fatal when the file does
// not land there. A failed positioning (-1) never counts as landing, also
// when the offset asked for is -1 itself.
void position_at(vorn_db* db, int64_t offset);

// Writes the n bytes of buf at `offset` with one positioning and one write.
// A positioning that falls short is fatal ("lseek error"); a write that
// does returns false, for the caller to free what it holds and report
// "write error". Every write of a writer's database file goes through here.
[[nodiscard]] bool write_at(vorn_db* db, int64_t offset, const void* buf, int64_t n);

// In sync mode (defer_sync 0), puts everything written so far on stable
// storage before anything written later can get there: a write that depends
// on earlier ones waits behind this. A failed sync is fatal ("write error"),
// as a failed write is. Nothing happens in the default mode, or when nothing
// was written since the last sync.
void sync_barrier(vorn_db* db);

// Reads up to n bytes at `offset` without ending the process: returns the
// count read, which is below n only where the file ends sooner, or -1 when
// positioning or reading fails. For the passes that must survive any file.
int64_t read_at(const vorn_db* db, int64_t offset, void* buf, int64_t n);

// The file mapped read-only for a handle that holds its lock (so that
// nothing but a writer that ignores locks cuts the file under the mapping);
// made on the first call: a reader's of the file's length then, a writer's
// of twice that, for the file to grow into. Null for other handles and when
// the mapping cannot be made.
const uint8_t* file_map(vorn_db* db);

// Where the n bytes at `offset` lie in the mapping, for a file larger than
// the cache can hold; null where they are to be read (no mapping, past the
// file's known length, or past a reader's mapping). A writer whose file has
// outgrown its mapping maps it anew. A read of the platform layer all the
// same: counted, and fatal ("read error") where a test makes it fail.
const uint8_t* mapped_at(vorn_db* db, int64_t offset, int64_t n);

// Reads n bytes at `offset` into buf as a positioning and one read do, with
// their fatal errors ("lseek error" for a negative offset, "read error" for
// bytes past the end). When the cache cannot hold the file's buckets and
// the file is mapped, the bytes are copied from the mapping (a read of the
// platform layer all the same: counted, and failing where a test plans it).
void read_exact_at(vorn_db* db, int64_t offset, void* buf, int64_t n);

}  // namespace vorn

#endif  // VORN_CORE_FILE_IO_H
