// Damaged and hostile headers: each is refused with its code, or opened
// safely, and no allocation is ever larger than the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "tests/core/core_fixture.h"
#include "vorn/core/db.h"
#include "vorn/core/platform.h"

namespace vorn::test {
namespace {

// Offsets of the header fields.
enum : int32_t {
  MAGIC = 0,
  BLOCK_SIZE = 4,
  DIR_OFFSET = 8,
  DIR_BYTES = 12,
  DIR_BITS = 16,
  BUCKET_BYTES = 20,
  BUCKET_CAPACITY = 24,
  EOF_OFFSET = 28,
  CAPACITY = 32,
  COUNT = 36,
  NEXT_TABLE = 40,
};

struct hostile_row {
  const char* name;
  std::vector<std::pair<int32_t, int32_t>> patches;  // header offset, value
  int32_t mode;
  int32_t code;        // 0: the file opens
  size_t keep = 0;     // cut the file to this many bytes (0: keep it whole)
  bool usable = true;  // an open file still reads as the empty database
};

// Starting point: a fresh database with 512-byte blocks (1536 bytes).
const hostile_row rows[] = {
    {"file ends inside the fixed part", {}, VORN_OPEN_READ, VORN_E_READ, 51},
    {"magic", {{MAGIC, 0x13579ACF}}, VORN_OPEN_READ, VORN_E_MAGIC},
    {"block size 0", {{BLOCK_SIZE, 0}}, VORN_OPEN_READ, VORN_E_BLOCK_SIZE},
    {"block size 32", {{BLOCK_SIZE, 32}}, VORN_OPEN_READ, VORN_E_BLOCK_SIZE},
    {"block size 48", {{BLOCK_SIZE, 48}}, VORN_OPEN_READ, VORN_E_BLOCK_SIZE},
    {"block size 513", {{BLOCK_SIZE, 513}}, VORN_OPEN_READ, VORN_E_BLOCK_SIZE},
    {"block size negative", {{BLOCK_SIZE, -512}}, VORN_OPEN_READ, VORN_E_BLOCK_SIZE},
    {"block size INT32_MIN", {{BLOCK_SIZE, INT32_MIN}}, VORN_OPEN_WRITE, VORN_E_BLOCK_SIZE},
    {"header block past the end", {{BLOCK_SIZE, 2048}}, VORN_OPEN_READ, VORN_E_READ},
    {"header block of 2^30", {{BLOCK_SIZE, 1 << 30}}, VORN_OPEN_READ, VORN_E_READ},
    {"header block of 64 bytes", {{BLOCK_SIZE, 64}}, VORN_OPEN_READ, VORN_OK},
    {"header block reaching into the directory", {{BLOCK_SIZE, 1024}}, VORN_OPEN_READ, VORN_OK},
    {"dir_bits -1", {{DIR_BITS, -1}}, VORN_OPEN_READ, VORN_E_ILLEGAL_DATA},
    {"dir_bits 29", {{DIR_BITS, 29}, {DIR_BYTES, INT32_MIN}}, VORN_OPEN_READ, VORN_E_ILLEGAL_DATA},
    {"dir_bits 31", {{DIR_BITS, 31}}, VORN_OPEN_READ, VORN_E_ILLEGAL_DATA},
    {"dir_bits disagrees with dir_bytes", {{DIR_BITS, 6}}, VORN_OPEN_READ, VORN_E_ILLEGAL_DATA},
    // The file is long enough for this directory; only the sizes disagree.
    {"dir_bytes disagrees with dir_bits", {{DIR_BYTES, 1024}}, VORN_OPEN_READ, VORN_E_ILLEGAL_DATA},
    {"dir_bytes negative", {{DIR_BYTES, -4}}, VORN_OPEN_READ, VORN_E_ILLEGAL_DATA},
    {"dir_bytes 0", {{DIR_BYTES, 0}}, VORN_OPEN_READ, VORN_E_ILLEGAL_DATA},
    {"one-entry directory", {{DIR_BITS, 0}, {DIR_BYTES, 4}}, VORN_OPEN_READ, VORN_OK},
    {"bucket_capacity 0", {{BUCKET_CAPACITY, 0}}, VORN_OPEN_READ, VORN_E_ILLEGAL_DATA},
    {"bucket_capacity -1", {{BUCKET_CAPACITY, -1}}, VORN_OPEN_READ, VORN_E_ILLEGAL_DATA},
    {"bucket_capacity one too many", {{BUCKET_CAPACITY, 23}}, VORN_OPEN_READ, VORN_E_ILLEGAL_DATA},
    {"bucket_capacity INT32_MAX", {{BUCKET_CAPACITY, INT32_MAX}}, VORN_OPEN_READ,
     VORN_E_ILLEGAL_DATA},
    {"bucket_bytes too small", {{BUCKET_BYTES, 100}}, VORN_OPEN_READ, VORN_E_ILLEGAL_DATA},
    {"bucket_bytes negative", {{BUCKET_BYTES, -512}}, VORN_OPEN_WRITE, VORN_E_ILLEGAL_DATA},
    {"bucket_capacity 1", {{BUCKET_CAPACITY, 1}}, VORN_OPEN_READ, VORN_OK},
    {"bucket larger than the file", {{BUCKET_BYTES, 1 << 30}}, VORN_OPEN_READ, VORN_E_READ},
    {"dir_offset negative", {{DIR_OFFSET, -512}}, VORN_OPEN_READ, VORN_E_SEEK},
    {"dir_offset negative, directory of 2^30 bytes",
     {{DIR_OFFSET, -512}, {DIR_BITS, 28}, {DIR_BYTES, 1 << 30}},
     VORN_OPEN_READ,
     VORN_E_SEEK},
    {"dir_offset INT32_MIN", {{DIR_OFFSET, INT32_MIN}}, VORN_OPEN_WRITE, VORN_E_SEEK},
    {"directory one byte past the end", {{DIR_OFFSET, 1025}}, VORN_OPEN_READ, VORN_E_READ},
    // Here the bucket's bytes are read as the directory.
    {"directory ending at the end", {{DIR_OFFSET, 1024}}, VORN_OPEN_READ, VORN_OK, 0, false},
    {"directory of 2^30 bytes", {{DIR_BITS, 28}, {DIR_BYTES, 1 << 30}}, VORN_OPEN_READ,
     VORN_E_READ},
    // A reader never uses the free table: damage there must not stop it.
    {"reader, free table damaged",
     {{CAPACITY, -3}, {COUNT, 1000}, {NEXT_TABLE, -7}, {EOF_OFFSET, -1}},
     VORN_OPEN_READ,
     VORN_OK},
    // A writer's allocator indexes the header's span slots with them.
    {"writer, capacity wrong", {{CAPACITY, 57}}, VORN_OPEN_WRITE, VORN_E_ILLEGAL_DATA},
    {"writer, count negative", {{COUNT, -1}}, VORN_OPEN_WRITE, VORN_E_ILLEGAL_DATA},
    {"writer, count above capacity", {{COUNT, 59}}, VORN_OPEN_CREATE, VORN_E_ILLEGAL_DATA},
    {"writer, table full", {{COUNT, 58}}, VORN_OPEN_WRITE, VORN_OK},
};

TEST(HostileHeader, RefusedWithItsCodeAndNoAllocationLargerThanTheFile) {
  platform::reset();
  temp_dir dir;
  const std::vector<uint8_t> fresh = make_database(dir.path("fresh"), 512);
  ASSERT_EQ(fresh.size(), 1536u);
  int n = 0;
  for (const hostile_row& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<uint8_t> bytes = fresh;
    for (auto [offset, value] : r.patches) put32(bytes.data() + offset, value);
    if (r.keep != 0) bytes.resize(r.keep);
    const std::string path = dir.path("h" + std::to_string(n++));
    write_file(path, bytes);

    leak_check leaks;
    platform::reset();
    std::vector<platform::trace_record> trace;
    platform::trace_into(&trace);
    vorn_db* db = vorn_open(path.c_str(), 0, r.mode, 0600, nullptr);
    platform::trace_into(nullptr);
    EXPECT_EQ(vorn_errno, r.code) << vorn_strerror(vorn_errno);
    // Nothing larger than the file, the handle or the path copy.
    EXPECT_LE(largest_alloc(trace),
              std::max({static_cast<int64_t>(bytes.size()), static_cast<int64_t>(sizeof(vorn_db)),
                        static_cast<int64_t>(path.size()) + 1}));
    if (r.code == VORN_OK && db != nullptr) {
      if (r.usable) {
        // Its one bucket is found through the directory and is empty.
        vorn_item first = vorn_first_key(db);
        EXPECT_EQ(first.bytes, nullptr);
        EXPECT_EQ(vorn_errno, 0);
        std::free(first.bytes);
      }
      vorn_close(db);
    } else {
      EXPECT_EQ(db, nullptr);
    }
    leaks.expect_clean();
    EXPECT_TRUE(lock_is_free(path));
    EXPECT_EQ(read_file(path), bytes) << "the file was changed";
  }
}

}  // namespace
}  // namespace vorn::test
