// The export's fast path against its reference, the step-by-step path, on
// files where the two could part: each file is exported by both, on handles
// of their own, and must give the same bytes, result and code. (The
// differential fuzz target fuzz/fuzz_export_paths does the same on any file.)
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/items.h"
#include "tests/support/db_builder.h"
#include "tests/support/temp_dir.h"
#include "vorn/access/export.h"
#include "vorn/core/db.h"
#include "vorn/core/platform.h"
#include "vorn/vorn.h"

namespace vorn::test {
namespace {

constexpr int32_t B = 512;
constexpr int32_t only = 2 * B;
constexpr int32_t cap = 22;

struct outcome {
  int result;
  int32_t code;
  std::string bytes;
};

outcome export_by(const std::string& path, dump_path how, int32_t flags) {
  vorn_db* db = vorn_open(path.c_str(), 0, flags, 0600, nullptr);
  EXPECT_NE(db, nullptr) << vorn_strerror(vorn_errno);
  if (db == nullptr) return {-9, vorn_errno, {}};
  char* buf = nullptr;
  size_t size = 0;
  FILE* stream = open_memstream(&buf, &size);
  vorn_errno = 0;
  outcome o{dump_stream(db, stream, how), vorn_errno, {}};
  std::fclose(stream);
  o.bytes.assign(buf, size);
  std::free(buf);
  vorn_close(db);
  return o;
}

// `count` buckets of local_bits 7 at 3B, 4B, ..., each named by its own run
// of the 128-entry directory, and `keys` pairs stored where they belong.
db_builder many_buckets(int32_t count, int32_t keys) {
  db_builder b(B);
  std::vector<int32_t> dir;
  for (int32_t i = 0; i < 128; ++i) {
    const int32_t bucket = 3 * B + B * (i * count / 128);
    if (dir.empty() || dir.back() != bucket) b.bucket_at(bucket, 7);
    dir.push_back(bucket);
  }
  b.dir(dir);
  for (int32_t n = 0; n < keys; ++n) {
    const std::string key = "key-" + std::to_string(n);
    b.put(dir[static_cast<size_t>(hash_of(key) >> 24)], key, std::string(n % 50, 'v'));
  }
  return b;
}

// Bucket X at 3B named by directory entries 0-1 and 6-7, Y at 4B by 2-5;
// two keys of X hash into entries lo..hi, one of Y into 3.
db_builder two_runs(int32_t lo, int32_t hi) {
  db_builder b(B);
  b.bucket_at(3 * B, 1);
  b.bucket_at(4 * B, 2);
  b.dir({3 * B, 3 * B, 4 * B, 4 * B, 4 * B, 4 * B, 3 * B, 3 * B});
  const auto in_x = [=](int32_t h) { return (h >> 28) >= lo && (h >> 28) <= hi; };
  b.put(3 * B, key_where("x", in_x), "x");
  b.put(3 * B, key_where("z", in_x), "z");
  b.put(4 * B, key_where("y", [](int32_t h) { return (h >> 28) == 3; }), "y");
  return b;
}

struct layout {
  const char* what;
  std::function<db_builder()> build;
};

const layout layouts[] = {
    {"fresh", [] { return db_builder(B); }},
    {"one pair", [] {
       db_builder b(B);
       b.put(only, "k", "v");
       return b;
     }},
    {"more buckets than the cache holds, several groups", [] { return many_buckets(120, 700); }},
    {"empty buckets between full ones", [] { return many_buckets(64, 30); }},
    {"stored hash not the key's", [] {
       db_builder b(B);
       b.put(only, "before", "1", placement().in_slot(0));
       b.put(only, "lost", "v", placement().forced_hash(12345).in_slot(1));
       b.put(only, "after", "2", placement().in_slot(2));
       return b;
     }},
    {"key stored twice in one bucket", [] {
       db_builder b(B);
       b.put(only, "twice", "first", placement().in_slot(3));
       b.put(only, "twice", "second", placement().in_slot(9));
       b.put(only, "other", "o");
       return b;
     }},
    // The copy in the foreign bucket is looked up in k's own bucket, where
    // the entry cache holds the later of k's two entries; a probe would
    // find the earlier.
    {"key stored twice at home and once in a bucket its hash does not name", [] {
       const std::string k = key_where("k", [](int32_t h) { return (h >> 30) == 0 && h % cap < 20; });
       db_builder b(B);
       b.bucket_at(3 * B, 1);
       b.bucket_at(4 * B, 1);
       b.dir({3 * B, 4 * B});
       b.put(3 * B, k, "home, first");
       b.put(3 * B, k, "home, second");
       b.put(4 * B, k, "away");
       b.put(4 * B, key_where("y", [](int32_t h) { return (h >> 30) == 1; }), "y");
       return b;
     }},
    {"bucket named by two runs, keys in the last", [] { return two_runs(6, 7); }},
    {"bucket named by two runs, keys in the first: endless", [] { return two_runs(0, 1); }},
    {"entries sharing one record", [] {
       std::string bytes(300, 'r');
       for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
       db_builder b(B);
       b.bytes_at(3 * B, bytes);
       for (int32_t slot = 0; slot < cap; ++slot) {
         const std::string key = bytes.substr(0, static_cast<size_t>(slot) + 1);
         b.entry(only, slot, {hash_of(key), key.substr(0, 4), 3 * B, slot + 1, 300 - slot - 1});
       }
       b.set_entry_count(only, cap);
       return b;
     }},
    {"buckets laid over each other", [] {
       db_builder b(B);
       std::vector<int32_t> dir;
       for (int32_t i = 0; i < 256; ++i) dir.push_back(4 * B + 4 * i);
       b.dir(dir);
       b.bytes_at(4 * B, std::string(4 * 256 + B, '\xFF'));
       return b;
     }},
    {"entry with a negative hash", [] {
       db_builder b(B);
       b.put(only, "a", "1", placement().in_slot(0));
       b.put(only, "b", "2", placement().forced_hash(-7).in_slot(4));
       return b;
     }},
};

TEST(ExportPaths, FastPathGivesTheReferenceBytesResultAndCode) {
  temp_dir dir;
  for (const layout& l : layouts) {
    const std::string path = dir.path("t.db");
    std::remove(path.c_str());
    l.build().write(path);
    const outcome reference = export_by(path, dump_path::stepwise, VORN_OPEN_READ);
    // Mapped (the lock keeps the file whole) and read record by record.
    for (int32_t flags : {VORN_OPEN_READ, VORN_OPEN_READ | VORN_FLAG_NO_LOCK}) {
      const outcome fast = export_by(path, dump_path::fast, flags);
      EXPECT_EQ(fast.result, reference.result) << l.what << ", flags " << flags;
      EXPECT_EQ(fast.code, reference.code) << l.what << ", flags " << flags;
      EXPECT_TRUE(fast.bytes == reference.bytes) << l.what << ", flags " << flags;
    }
  }
}

// The fast path falls back entry by entry, not for the rest of the file:
// after an entry the reference step must take, the records that follow are
// copied again without a read of their own.
TEST(ExportPaths, AfterAStepwiseEntryTheFastPathResumes) {
  db_builder b = many_buckets(100, 600);
  b.put(3 * B, "lost", "v", placement().forced_hash(12345));
  temp_dir dir;
  const std::string path = dir.path("t.db");
  b.write(path);
  const outcome reference = export_by(path, dump_path::stepwise, VORN_OPEN_READ);
  platform::reset();
  const outcome fast = export_by(path, dump_path::fast, VORN_OPEN_READ);
  EXPECT_TRUE(fast.bytes == reference.bytes);
  EXPECT_EQ(fast.result, reference.result);
  // Open, two cache fills per bucket at most, and a few reads for the
  // stepwise entry: far fewer than one per record.
  EXPECT_LT(platform::calls(platform::call::read) + platform::calls(platform::call::pread), 2 * 100 + 20);
}

// A reader's mapping has the length the file had when it was made. A writer
// that ignores the lock then makes the file grow (every value replaced by a
// longer one, written past the old end): the export takes the records past
// the mapping by reading them, and gives what a new reader's reference
// export gives.
TEST(ExportPaths, RecordsPastAnOlderMappingAreRead) {
  temp_dir dir;
  const std::string path = dir.path("db");
  auto key = [](int i) { return "key" + std::to_string(i); };
  auto as_item = [](const std::string& s) {
    return vorn_item{const_cast<char*>(s.data()), static_cast<int32_t>(s.size())};
  };
  vorn_db* w = vorn_open(path.c_str(), B, VORN_OPEN_NEW, 0600, nullptr);
  ASSERT_NE(w, nullptr);
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(vorn_store(w, as_item(key(i)), as_item("v"), VORN_INSERT), 0);
  vorn_close(w);

  vorn_db* reader = vorn_open(path.c_str(), 0, VORN_OPEN_READ, 0, nullptr);
  ASSERT_NE(reader, nullptr);
  const std::string k1 = key(1);
  vorn_item v = vorn_fetch(reader, as_item(k1));  // maps the file as it is now
  ASSERT_NE(v.bytes, nullptr);
  std::free(v.bytes);
  ASSERT_NE(reader->map, nullptr) << "the test needs a reader that maps the file";

  w = vorn_open(path.c_str(), 0, VORN_OPEN_WRITE | VORN_FLAG_NO_LOCK, 0600, nullptr);
  ASSERT_NE(w, nullptr);
  const std::string longer(4000, 'x');
  for (int i = 0; i < 2000; ++i) {
    ASSERT_EQ(vorn_store(w, as_item(key(i)), as_item(longer), VORN_REPLACE), 0);
  }
  vorn_close(w);

  char* buf = nullptr;
  size_t size = 0;
  FILE* stream = open_memstream(&buf, &size);
  const int result = vorn_dump_stream(reader, stream);
  std::fclose(stream);
  const std::string bytes(buf, size);
  std::free(buf);
  vorn_close(reader);

  const outcome reference = export_by(path, dump_path::stepwise, VORN_OPEN_READ);
  EXPECT_EQ(reference.result, 2000);
  EXPECT_EQ(result, reference.result);
  EXPECT_TRUE(bytes == reference.bytes)
      << "dump of " << bytes.size() << " bytes, reference " << reference.bytes.size();
}

}  // namespace
}  // namespace vorn::test
