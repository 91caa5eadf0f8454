// The on-disk records: init_bucket and the layout of a new database.
#include <gtest/gtest.h>

#include <vector>

#include "tests/core/core_fixture.h"
#include "vorn/core/db.h"
#include "vorn/core/format.h"

namespace vorn::test {
namespace {

TEST(InitBucket, SetsCountsAndEmptiesExactlyTheHeadersSlots) {
  struct row {
    int32_t capacity;  // the header's bucket_capacity
    int32_t local_bits;
  };
  // Zero and negative capacities expect no slot hash to change at all, since the loop that builds
  // the expected image runs no times; a negative local_bits is expected to be stored as given.
  const row rows[] = {{22, 0}, {1, 5}, {3, -7}, {0, 2}, {-4, 1}};
  constexpr size_t buffer_bytes = 512;
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << "capacity " << r.capacity << ", local_bits " << r.local_bits);
    std::vector<uint8_t> header(512, 0);
    db_header(header.data()).set_bucket_capacity(r.capacity);
    vorn_db db{};
    db.header = header.data();

    // Filling with 0xAB rather than zero makes any byte init_bucket writes outside the listed
    // fields show up as a difference from the expected image.
    std::vector<uint8_t> bytes(buffer_bytes, 0xAB);
    init_bucket(&db, bytes.data(), r.local_bits);

    // Expected image: only free_count, local_bits, entry_count and the hash
    // of each of the first `capacity` slots change.
    std::vector<uint8_t> expected(buffer_bytes, 0xAB);
    bucket want(expected.data());
    want.set_free_count(0);
    want.set_local_bits(r.local_bits);
    want.set_entry_count(0);
    for (int32_t i = 0; i < r.capacity; ++i) want.entry(i).set_hash(-1);
    EXPECT_EQ(bytes, expected);
  }
}

// Each block size gets its own file, named from its size, so the three databases never overwrite
// one another.
TEST(FreshLayout, EveryFieldForEachBlockSize) {
  temp_dir dir;
  for (const fresh_figures& f : {fresh_512, fresh_1024, fresh_4096}) {
    SCOPED_TRACE(testing::Message() << "block size " << f.block_size);
    const std::string path = dir.path("fresh" + std::to_string(f.block_size));
    expect_fresh_layout(make_database(path, f.block_size), f);
  }
}

// With 512-byte blocks the header is bytes 0 to 512 and the directory the next 512, so each loaded
// buffer is compared against its own block of the file.
TEST(FreshLayout, OpeningLoadsTheHeaderAndDirectoryByteForByte) {
  temp_dir dir;
  const std::string path = dir.path("a.db");
  const std::vector<uint8_t> file = make_database(path, 512);
  vorn_db* db = vorn_open(path.c_str(), 0, VORN_OPEN_READ, 0, nullptr);
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(db->header, db->header + 512),
            std::vector<uint8_t>(file.begin(), file.begin() + 512));
  EXPECT_EQ(std::vector<uint8_t>(db->dir, db->dir + 512),
            std::vector<uint8_t>(file.begin() + 512, file.begin() + 1024));
  vorn_close(db);
}

}  // namespace
}  // namespace vorn::test
