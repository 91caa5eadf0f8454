// Damaged and hostile database files, exported through the library: each
// ends in its defined fatal error, its error code or a refused open, never
// out of bounds, never in an endless loop, and never with an allocation
// larger than the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/built_db.h"
#include "tests/support/db_builder.h"
#include "tests/support/temp_dir.h"
#include "tool/dump.h"
#include "vorn/core/platform.h"

namespace vorn::test {
namespace {

using platform::call;

constexpr int32_t B = 512;
constexpr int32_t only = 2 * B;
constexpr int32_t fresh_length = 3 * B;

int32_t hash_of(const std::string& key) {
  return compute_hash(key.data(), static_cast<int32_t>(key.size()));
}

// Records lie from the end of the fresh layout to file_end.
constexpr int32_t file_end = fresh_length + 32;

// A fresh layout with a good pair and one whose entry carries the given
// record offset and sizes.
db_builder with_entry(int32_t record_offset, int32_t key_size, int32_t value_size) {
  db_builder b(B);
  b.put(only, "good", "pair", placement().record_at(fresh_length));
  const std::string key = "damaged";
  const int32_t slot = b.put(only, key, "value", placement().record_at(fresh_length + 16));
  b.entry(only, slot, {hash_of(key), key, record_offset, key_size, value_size});
  b.cut(file_end);
  return b;
}

// A fresh layout with a good pair whose last directory entry names `offset`
// (the traversal reaches it whatever the good key's directory index).
db_builder with_bucket_at(int32_t offset) {
  db_builder b(B);
  b.put(only, "good", "pair", placement().record_at(fresh_length));
  b.dir_run(127, 127, offset);
  b.cut(file_end);
  return b;
}

struct damage {
  const char* what;
  std::function<db_builder()> build;
  const char* fatal_message;
};

const damage fatal_cases[] = {
    {"bucket at the end of the file", [] { return with_bucket_at(file_end); }, "read error"},
    {"bucket past the end", [] { return with_bucket_at(file_end + 8 * B); }, "read error"},
    {"bucket cut short", [] { return with_bucket_at(file_end - B / 2); }, "read error"},
    {"bucket at a negative offset", [] { return with_bucket_at(-B); }, "lseek error"},
    {"bucket at offset -1", [] { return with_bucket_at(-1); }, "lseek error"},
    {"directory entry 0", [] { return with_bucket_at(0); }, "bad bucket offset"},
    {"first directory entry 0",
     [] {
       db_builder b(B);
       b.dir_run(0, 0, 0);
       return b;
     },
     "bad bucket offset"},
    {"record past the end", [] { return with_entry(file_end + 1000, 7, 5); }, "read error"},
    {"record cut short", [] { return with_entry(file_end - 3, 7, 5); }, "read error"},
    {"record at a negative offset", [] { return with_entry(-100, 7, 5); }, "lseek error"},
    {"record at offset -1", [] { return with_entry(-1, 7, 5); }, "lseek error"},
    {"record at a negative offset, longer than the file",
     [] { return with_entry(-100, 7, 100000); },
     "lseek error"},
    {"negative key size", [] { return with_entry(B + 4, -1, 5); }, "bad record size"},
    {"negative value size", [] { return with_entry(B + 4, 7, INT32_MIN); }, "bad record size"},
    {"sizes summing to 2^31", [] { return with_entry(B + 4, 0x40000000, 0x40000000); },
     "bad record size"},
    {"sizes summing past 2^32", [] { return with_entry(B + 4, INT32_MAX, INT32_MAX); },
     "bad record size"},
    {"record of nearly 2 GiB", [] { return with_entry(B + 4, INT32_MAX - 8, 8); }, "read error"},
    {"record longer than the file", [] { return with_entry(B + 4, 7, 100000); }, "read error"},
};

// What the fatal callback below sees: the calls since the export began and
// the length of the file.
std::vector<platform::trace_record> trace;
int64_t file_length = 0;

// Prints the message and whether every allocation stayed within the larger
// of the file's length and the cache's fixed slot array.
void report_fatal(const char* message) {
  const int64_t limit =
      std::max<int64_t>(file_length, static_cast<int64_t>(VORN_CACHE_SLOTS * sizeof(cache_slot)));
  bool bounded = true;
  for (const auto& t : trace) bounded = bounded && (t.what != call::alloc || t.arg <= limit);
  std::fprintf(stderr, "fatal: %s; allocations %s\n", message, bounded ? "bounded" : "unbounded");
}

TEST(DamagedFile, ExportEndsInTheDefinedFatalError) {
  for (const damage& d : fatal_cases) {
    temp_dir dir;
    const db_builder b = d.build();
    EXPECT_EXIT(
        {
          vorn_db* db = open_built(b, dir.path("t.db"), VORN_OPEN_READ, report_fatal);
          if (db == nullptr) {
            std::fprintf(stderr, "open failed with %d\n", vorn_errno);
            std::exit(2);
          }
          file_length = b.length();
          platform::reset();
          platform::trace_into(&trace);
          FILE* out = std::fopen("/dev/null", "wb");
          const int visited = vorn_dump_stream(db, out);
          std::fprintf(stderr, "export returned %d\n", visited);
          std::exit(3);
        },
        ::testing::ExitedWithCode(1),
        "^fatal: " + std::string(d.fatal_message) + "; allocations bounded\n$")
        << d.what;
  }
}

// An entry whose stored hash belongs to another bucket's directory range:
// the copy of "k" in bucket 1 sends the traversal back to bucket 0, where
// the lookup of "k" finds it, and round again.
TEST(DamagedFile, KeyStoredUnderAForeignDirectoryEntryIsCutOffWithIllegalData) {
  const std::string k = key_where("k", [](int32_t h) { return (h >> 30) == 0; });
  db_builder b(B);
  b.bucket_at(3 * B, 1);
  b.bucket_at(4 * B, 1);
  b.dir({3 * B, 4 * B});
  const int32_t slot = b.put(3 * B, k, "v", placement().record_at(8 * B));
  b.entry(4 * B, slot, {hash_of(k), k, 8 * B, static_cast<int32_t>(k.size()), 1});
  b.set_entry_count(4 * B, 1);
  temp_dir dir;
  vorn_db* db = open_built(b, dir.path("t.db"));
  ASSERT_NE(db, nullptr);

  std::string out;
  EXPECT_EQ(dump_to_memory(db, &out), -1);
  EXPECT_EQ(vorn_errno, VORN_E_ILLEGAL_DATA);
  // k comes from the first bucket, then from the second, whose entry the
  // traversal then delivers again and again: the export stops at the first
  // repeat, after two records of k.
  EXPECT_EQ(out.size(), 148 + 2 * (4 + k.size() + 4 + 1));
  vorn_close(db);
}

// Buckets laid over each other: every directory entry a run of its own, so
// the traversal would read a whole bucket per entry, far more than the file
// holds. The export refuses before it writes anything.
TEST(DamagedFile, DirectoryNamingMoreBucketsThanTheFileHoldsIsRefused) {
  db_builder b(B);
  b.bucket_at(3 * B, 0);
  for (int32_t i = 0; i < B / 4; ++i) b.dir_run(i, i, 3 * B + 4 * (i % 2));
  temp_dir dir;
  vorn_db* db = open_built(b, dir.path("t.db"));
  ASSERT_NE(db, nullptr);
  std::string out;
  vorn_errno = 0;
  EXPECT_EQ(dump_to_memory(db, &out), -1);
  EXPECT_EQ(vorn_errno, VORN_E_ILLEGAL_DATA);
  EXPECT_EQ(out.size(), 0u);
  vorn_close(db);
}

}  // namespace
}  // namespace vorn::test
