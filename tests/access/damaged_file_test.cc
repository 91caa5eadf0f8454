// Damaged and hostile database files, exported through the library: each
// ends in its defined fatal error (the export returns -1 with its code), its
// error code or a refused open, never out of bounds, never in an endless
// loop, and never with an allocation larger than the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/items.h"
#include "tests/support/built_db.h"
#include "tests/support/db_builder.h"
#include "tests/support/fatal.h"
#include "tests/support/temp_dir.h"
#include "vorn/vorn.h"
#include "vorn/core/platform.h"

namespace vorn::test {
namespace {

using platform::call;

constexpr int32_t B = 512;
constexpr int32_t only = 2 * B;
constexpr int32_t fresh_length = 3 * B;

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
  int32_t code;
};

const damage fatal_cases[] = {
    {"bucket at the end of the file", [] { return with_bucket_at(file_end); }, "read error", VORN_E_READ},
    {"bucket past the end", [] { return with_bucket_at(file_end + 8 * B); }, "read error", VORN_E_READ},
    {"bucket cut short", [] { return with_bucket_at(file_end - B / 2); }, "read error", VORN_E_READ},
    {"bucket at a negative offset", [] { return with_bucket_at(-B); }, "lseek error", VORN_E_SEEK},
    {"bucket at offset -1", [] { return with_bucket_at(-1); }, "lseek error", VORN_E_SEEK},
    {"directory entry 0", [] { return with_bucket_at(0); }, "bad bucket offset", VORN_E_ILLEGAL_DATA},
    {"first directory entry 0",
     [] {
       db_builder b(B);
       b.dir_run(0, 0, 0);
       return b;
     },
     "bad bucket offset", VORN_E_ILLEGAL_DATA},
    {"record past the end", [] { return with_entry(file_end + 1000, 7, 5); }, "read error", VORN_E_READ},
    {"record cut short", [] { return with_entry(file_end - 3, 7, 5); }, "read error", VORN_E_READ},
    {"record at a negative offset", [] { return with_entry(-100, 7, 5); }, "lseek error", VORN_E_SEEK},
    {"record at offset -1", [] { return with_entry(-1, 7, 5); }, "lseek error", VORN_E_SEEK},
    {"record at a negative offset, longer than the file",
     [] { return with_entry(-100, 7, 100000); },
     "lseek error", VORN_E_SEEK},
    {"negative key size", [] { return with_entry(B + 4, -1, 5); }, "bad record size", VORN_E_ILLEGAL_DATA},
    {"negative value size", [] { return with_entry(B + 4, 7, INT32_MIN); }, "bad record size", VORN_E_ILLEGAL_DATA},
    {"sizes summing to 2^31", [] { return with_entry(B + 4, 0x40000000, 0x40000000); },
     "bad record size", VORN_E_ILLEGAL_DATA},
    {"sizes summing past 2^32", [] { return with_entry(B + 4, INT32_MAX, INT32_MAX); },
     "bad record size", VORN_E_ILLEGAL_DATA},
    {"record of nearly 2 GiB", [] { return with_entry(B + 4, INT32_MAX - 8, 8); }, "read error", VORN_E_READ},
    {"record longer than the file", [] { return with_entry(B + 4, 7, 100000); }, "read error", VORN_E_READ},
};

// Every allocation of an export stays within the larger of the file's length
// and the cache's fixed slot array.
::testing::AssertionResult allocations_bounded(const std::vector<platform::trace_record>& trace,
                                               int64_t file_length) {
  const int64_t limit =
      std::max<int64_t>(file_length, static_cast<int64_t>(VORN_CACHE_SLOTS * sizeof(cache_slot)));
  for (const auto& t : trace) {
    if (t.what == call::alloc && t.arg > limit) {
      return ::testing::AssertionFailure() << "an allocation of " << t.arg << " bytes, above " << limit;
    }
  }
  return ::testing::AssertionSuccess();
}

TEST(DamagedFile, ExportEndsInTheDefinedFatalError) {
  for (const damage& d : fatal_cases) {
    SCOPED_TRACE(d.what);
    temp_dir dir;
    const db_builder b = d.build();
    vorn_db* db = open_built(b, dir.path("t.db"), VORN_OPEN_READ, keep_fatal_message);
    ASSERT_NE(db, nullptr) << "open failed with " << vorn_errno;
    std::vector<platform::trace_record> trace;
    platform::reset();
    platform::trace_into(&trace);
    std::string out;
    EXPECT_EQ(dump_to_memory(db, &out), -1);
    EXPECT_EQ(vorn_errno, d.code);
    platform::reset();
    EXPECT_EQ(take_fatal_messages(), std::vector<std::string>{d.fatal_message});
    EXPECT_TRUE(allocations_bounded(trace, b.length()));
    EXPECT_EQ(out.substr(0, dump_prefix.size()), dump_prefix);
    // The reader's handle goes on: a second export meets the same damage at
    // the same place.
    std::string again;
    EXPECT_EQ(dump_to_memory(db, &again), -1);
    EXPECT_EQ(vorn_errno, d.code);
    EXPECT_EQ(again, out);
    EXPECT_EQ(take_fatal_messages(), std::vector<std::string>{d.fatal_message});
    vorn_close(db);
    EXPECT_EQ(read_file(dir.path("t.db")), b.image());
  }
}

// The other dump forms, sorted or not, never report success on these files
// either: a short dump in another form is as silent as a short flat one.
TEST(DamagedFile, EveryDumpFormFailsOnTheDamage) {
  for (const damage& d : fatal_cases) {
    temp_dir dir;
    vorn_db* db = open_built(d.build(), dir.path("t.db"), VORN_OPEN_READ, keep_fatal_message);
    ASSERT_NE(db, nullptr) << d.what;
    for (int form : {VORN_FORM_BINARY, VORN_FORM_LMDB, VORN_FORM_BDB, VORN_FORM_JSONL}) {
      for (int flags : {0, VORN_FORM_SORTED, VORN_FORM_SORTED | VORN_FORM_LEAVE_OUT, VORN_FORM_LEAVE_OUT}) {
        std::FILE* out = std::tmpfile();
        ASSERT_NE(out, nullptr);
        vorn_form_info info{};
        EXPECT_EQ(vorn_dump_form(db, out, form, flags, &info), -1) << d.what << ", form " << form << ", flags " << flags;
        EXPECT_NE(vorn_errno, VORN_OK) << d.what;
        std::free(info.first_unfit.bytes);
        std::fclose(out);
      }
    }
    (void)take_fatal_messages();
    vorn_close(db);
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

// The records of a plain traversal (vorn_first_key, vorn_fetch of each key,
// vorn_next_key) as the dump writes them, after the dump_prefix.
std::string traversal_dump(vorn_db* db) {
  std::string out = dump_prefix;
  auto field = [&out](const char* bytes, int32_t size) {
    uint8_t length[4];
    put32(length, size);
    out.append(reinterpret_cast<const char*>(length), 4);
    out.append(bytes, static_cast<size_t>(size));
  };
  for (vorn_item key = vorn_first_key(db); key.bytes != nullptr;) {
    vorn_item value = vorn_fetch(db, key);
    if (value.bytes != nullptr) {
      field(key.bytes, key.size);
      field(value.bytes, value.size);
    }
    vorn_item next = vorn_next_key(db, key);
    std::free(key.bytes);
    std::free(value.bytes);
    key = next;
  }
  return out;
}

// Two buckets named by eight alternating runs: more runs of bucket_bytes than
// the file is long. Each key hashes into the last run of its bucket, so the
// traversal ends and delivers both; the export salvages exactly that.
TEST(DamagedFile, DirectoryWithMoreRunsThanTheFileHasBucketsExportsWhatTheTraversalDelivers) {
  constexpr int32_t x = 2 * B, y = 3 * B;
  db_builder b(B);
  b.bucket_at(y, 0);
  for (int32_t run = 0; run < 8; ++run) b.dir_run(16 * run, 16 * run + 15, run % 2 == 0 ? x : y);
  const std::string kx = key_where("x", [](int32_t h) { return (h >> 24) / 16 == 6; });
  const std::string ky = key_where("y", [](int32_t h) { return (h >> 24) / 16 == 7; });
  b.put(x, kx, "in x");
  b.put(y, ky, "in y");
  ASSERT_GT(8 * B, b.length());
  temp_dir dir;
  vorn_db* db = open_built(b, dir.path("t.db"));
  ASSERT_NE(db, nullptr);

  const std::string expected = traversal_dump(db);
  ASSERT_NE(expected, dump_prefix);
  std::string out;
  EXPECT_EQ(dump_to_memory(db, &out), 2);
  EXPECT_EQ(out, expected);
  vorn_close(db);
}

// Twenty-two entries that share one 400-byte record, each reading a longer
// key from it: every one is found, but together they would write eleven
// times the file. The export stops before the record that would take the
// bytes written past the file's length.
TEST(DamagedFile, EntriesSharingOneRecordStopOnceTheRecordsWouldOutgrowTheFile) {
  constexpr int32_t record = 3 * B;
  constexpr int32_t size = 400;
  std::string bytes;
  for (int32_t i = 0; i < size; ++i) bytes.push_back(static_cast<char>('a' + i % 26));
  db_builder b(B);
  b.bytes_at(record, bytes);
  for (int32_t slot = 0; slot < b.capacity(); ++slot) {
    const std::string key = bytes.substr(0, static_cast<size_t>(slot) + 1);
    b.entry(only, slot, {hash_of(key), key.substr(0, 4), record, slot + 1, size - slot - 1});
  }
  b.set_entry_count(only, b.capacity());
  temp_dir dir;
  vorn_db* db = open_built(b, dir.path("t.db"));
  ASSERT_NE(db, nullptr);

  const std::string expected = traversal_dump(db);
  const size_t record_bytes = 8 + size;
  ASSERT_EQ(expected.size(), dump_prefix.size() + 22 * record_bytes);
  const auto fit = static_cast<size_t>(b.length() / size);
  std::string out;
  vorn_errno = 0;
  EXPECT_EQ(dump_to_memory(db, &out), -1);
  EXPECT_EQ(vorn_errno, VORN_E_ILLEGAL_DATA);
  EXPECT_EQ(out, expected.substr(0, dump_prefix.size() + fit * record_bytes));
  vorn_close(db);
}

// Buckets laid over each other, 4 bytes apart in a region where every slot
// reads as empty: every directory entry names a bucket of its own, so a
// traversal reads a whole bucket per entry, far more than the file holds.
// The export runs out of probes part of the way and stops with code 18.
TEST(DamagedFile, DirectoryNamingMoreBucketsThanTheFileHoldsRunsOutOfProbes) {
  constexpr int32_t entries = 1024;
  constexpr int32_t region = 10 * B;
  db_builder b(B);
  std::vector<int32_t> offsets;
  for (int32_t i = 0; i < entries; ++i) offsets.push_back(region + 4 * i);
  b.dir(offsets);
  b.bytes_at(region, std::string(4 * entries + B, '\xFF'));
  temp_dir dir;
  vorn_db* db = open_built(b, dir.path("t.db"));
  ASSERT_NE(db, nullptr);

  platform::reset();
  std::string out;
  vorn_errno = 0;
  EXPECT_EQ(dump_to_memory(db, &out), -1);
  EXPECT_EQ(vorn_errno, VORN_E_ILLEGAL_DATA);
  EXPECT_EQ(out, dump_prefix);
  EXPECT_LT(platform::calls(call::read), entries / 2) << "buckets read";

  // Outside an export nothing is bounded: the traversal reads them all.
  platform::reset();
  EXPECT_EQ(vorn_first_key(db).bytes, nullptr);
  EXPECT_EQ(platform::calls(call::read), entries);
  vorn_close(db);
}

}  // namespace
}  // namespace vorn::test
