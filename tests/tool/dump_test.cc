// The flat dump: its bytes, the creation modes of vorn_dump, write
// failures, and the I/O an export costs.
#include "vorn/vorn.h"

#include <gtest/gtest.h>
#include <sys/types.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/built_db.h"
#include "tests/support/db_builder.h"
#include "tests/support/items.h"
#include "tests/support/temp_dir.h"
#include "vorn/core/platform.h"
#include "vorn/update/split.h"

namespace vorn::test {
namespace {


using namespace std::string_literals;
using platform::call;

constexpr int32_t B = 512;
constexpr int32_t only = 2 * B;

std::string as_string(const std::vector<uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

std::string length_of(size_t n) {
  uint8_t bytes[4];
  put32(bytes, static_cast<int32_t>(n));
  return {reinterpret_cast<const char*>(bytes), 4};
}

std::string record(const std::string& key, const std::string& value) {
  return length_of(key.size()) + key + length_of(value.size()) + value;
}

class DumpTest : public built_db_test {
 protected:
};

TEST_F(DumpTest, EmptyDatabaseGivesBannerVersionAndSeparator) {
  ASSERT_EQ(dump_prefix.size(), 148u);
  open(db_builder(B));
  EXPECT_EQ(vorn_dump(db_, dir_.path("out").c_str(), VORN_OPEN_CREATE, 0600), 0);
  EXPECT_EQ(as_string(read_file(dir_.path("out"))), dump_prefix);
}

TEST_F(DumpTest, OnePairIsWrittenByteForByte) {
  struct pair_case {
    std::string key, value, record;
  };
  const pair_case cases[] = {
      {"\x6B", "\x76", "\x01\0\0\0\x6B\x01\0\0\0\x76"s},
      {"a\nb", "\n\r\n", "\x03\0\0\0a\nb\x03\0\0\0\n\r\n"s},
      {"k", "", "\x01\0\0\0k\0\0\0\0"s},
      {"", "v", "\0\0\0\0\x01\0\0\0v"s},
      {"\x80\xFF\0"s, "\0\xFE"s, "\x03\0\0\0\x80\xFF\0\x02\0\0\0\0\xFE"s},
  };
  for (const pair_case& c : cases) {
    db_builder b(B);
    b.put(only, c.key, c.value);
    open(b);
    const std::string out = dir_.path("out" + std::to_string(&c - cases));
    EXPECT_EQ(vorn_dump(db_, out.c_str(), VORN_OPEN_CREATE, 0600), 1);
    EXPECT_EQ(as_string(read_file(out)), dump_prefix + c.record) << "key size " << c.key.size();
    vorn_close(db_);
    db_ = nullptr;
  }
}

// 128 buckets (more than the cache holds), 300 keys: the records follow the
// traversal, and the export reads no record on its own: the buckets are read
// once for the walk and once more for the last ones the cache keeps, the
// records are copied out of the mapped file. The count of live entries at
// the end reads no bucket again.
TEST_F(DumpTest, ExportReadsEachBucketAtMostTwiceAndNoRecordOnItsOwn) {
  db_builder b(B);
  std::vector<int32_t> dir;
  for (int32_t i = 0; i < 128; ++i) {
    dir.push_back(3 * B + B * i);
    b.bucket_at(dir.back(), 7);
  }
  b.dir(dir);
  std::vector<std::string> keys;
  for (int32_t n = 0; n < 300; ++n) {
    keys.push_back("key-" + std::to_string(n) + (n % 7 == 0 ? "\n\x80"s : ""s));
    const int32_t h = compute_hash(keys.back().data(), static_cast<int32_t>(keys.back().size()));
    b.put(dir[static_cast<size_t>(h >> 24)], keys.back(), "value " + std::to_string(n * n));
  }
  open(b);

  std::string out;
  vorn_dump_info info{};
  EXPECT_EQ(dump_to_memory(db_, &out, 0, &info), 300);
  EXPECT_LE(platform::calls(call::read) + platform::calls(call::pread), 2 * 128);
  EXPECT_EQ(info.written, 300);
  EXPECT_EQ(info.held, 300);

  // The records in the order of a plain traversal.
  std::string expected = dump_prefix;
  vorn_item key = vorn_first_key(db_);
  std::vector<std::string> seen;
  while (key.bytes != nullptr) {
    vorn_item value = vorn_fetch(db_, key);
    seen.emplace_back(key.bytes, static_cast<size_t>(key.size));
    expected += record(seen.back(), std::string(value.bytes, static_cast<size_t>(value.size)));
    vorn_item next = vorn_next_key(db_, key);
    std::free(key.bytes);
    std::free(value.bytes);
    key = next;
  }
  EXPECT_EQ(out, expected);
  std::sort(seen.begin(), seen.end());
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(seen, keys);
}

// The handle that built a database exports it whole, although the file has
// grown far past the length it had when the handle created it.
TEST(DumpOfAGrownDatabase, HandleThatBuiltItExportsEveryPair) {
  platform::reset();
  temp_dir dir;
  vorn_db* db = vorn_open(dir.path("grown.db").c_str(), B, VORN_OPEN_CREATE, 0600, nullptr);
  ASSERT_NE(db, nullptr);
  std::vector<std::string> expected;
  for (int32_t n = 0; n < 200; ++n) {
    const std::string key = "key " + std::to_string(n);
    ASSERT_TRUE(store_new(db, key, "value " + std::to_string(n)));
    expected.push_back(record(key, "value " + std::to_string(n)));
  }
  std::string out;
  EXPECT_EQ(dump_to_memory(db, &out), 200) << vorn_strerror(vorn_errno);
  vorn_close(db);

  // Every pair's record once, in some order, after the dump_prefix.
  ASSERT_TRUE(out.starts_with(dump_prefix));
  size_t total = dump_prefix.size();
  for (const std::string& r : expected) {
    EXPECT_NE(out.find(r, dump_prefix.size()), std::string::npos) << r.substr(4);
    total += r.size();
  }
  EXPECT_EQ(out.size(), total);
}

// A writer whose update is not yet ended holds new buckets in its cache that
// lie past the file's physical end, but below eof_offset, the end of the
// space it handed out: its export gives every pair all the same.
TEST(DumpOfAGrownDatabase, WriterInTheMiddleOfAnUpdateExportsEveryPair) {
  platform::reset();
  temp_dir dir;
  const std::string path = dir.path("splitting.db");
  vorn_db* db = vorn_open(path.c_str(), B, VORN_OPEN_CREATE, 0600, nullptr);
  ASSERT_NE(db, nullptr);
  // 22 keys that share their leading four hash bits fill the one bucket;
  // a 23rd of the same kind makes the split go on at least four times.
  auto shared_bits = [](int32_t h) { return (h >> 27) == 5; };
  std::vector<std::string> expected;
  for (int32_t n = 0; n < 22; ++n) {
    const std::string key = key_where("k" + std::to_string(n) + "-", shared_bits);
    ASSERT_TRUE(store_new(db, key, "v"));
    expected.push_back(record(key, "v"));
  }
  const std::string next = key_where("next-", shared_bits);
  vorn_item key{const_cast<char*>(next.data()), static_cast<int32_t>(next.size())};
  const char* value = nullptr;
  int32_t hash = 0;
  ASSERT_EQ(find_key(db, key, &value, &hash), -1);
  split_bucket(db, hash);
  int64_t buckets = 1;
  for (int32_t i = 1; i < dir_entry_count(db); ++i) {
    buckets += dir_entry(db, i) != dir_entry(db, i - 1);
  }
  ASSERT_GT(buckets * B, static_cast<int64_t>(read_file(path).size()))
      << "the buckets would fit in the file as it is";

  std::string out;
  EXPECT_EQ(dump_to_memory(db, &out), 22) << vorn_strerror(vorn_errno);
  vorn_close(db);
  size_t total = dump_prefix.size();
  for (const std::string& r : expected) {
    EXPECT_NE(out.find(r, dump_prefix.size()), std::string::npos) << r.substr(4);
    total += r.size();
  }
  EXPECT_EQ(out.size(), total);
}

// A damaged file whose export ends short must fail with 18, on the fast
// path (a reader) and on the step-by-step one (a writer) alike, after the
// records in `records`; info as given.
struct short_export {
  const char* what;
  std::function<db_builder()> build;
  std::function<std::string()> records;
  int64_t written, held;
};

TEST_F(DumpTest, ShortExportFailsOnBothPaths) {
  const auto x = [] { return key_where("x", leading_bits(1, 0)); };
  const short_export cases[] = {
      // The traversal delivers an entry whose stored hash is not its key's,
      // so the fetch cannot find it: no record. The traversal cannot go on
      // from a key it cannot find and ends as if it were done; the count of
      // the live entries tells.
      {"a stored hash not the key's",
       [] {
         db_builder b(B);
         b.put(only, "lost", "v", placement().forced_hash(12345).in_slot(0));
         b.put(only, "other", "w", placement().in_slot(1));
         return b;
       },
       [] { return std::string(); }, 0, 2},
      // X names directory entries 0..63, Y 64..127 (local_bits 1 each); a
      // damage makes Y's entries name X. The traversal goes through X alone
      // and the live entries of the buckets named add up to what it wrote,
      // but X's local_bits account for half the directory: a bucket has
      // lost its name.
      {"a directory that no longer names every bucket",
       [x] {
         db_builder b(B);
         b.bucket_at(3 * B, 1);
         b.bucket_at(4 * B, 1);
         b.dir_run(0, 127, 3 * B);
         b.put(3 * B, x(), "in x");
         b.put(4 * B, key_where("y", leading_bits(1, 1)), "in y");
         return b;
       },
       [x] { return record(x(), "in x"); }, 1, 1},
  };
  for (const short_export& c : cases) {
    for (const int32_t flags : {VORN_OPEN_READ, VORN_OPEN_WRITE}) {
      SCOPED_TRACE(std::string(c.what) + (flags == VORN_OPEN_READ ? ", reader" : ", writer"));
      open(c.build(), flags);
      std::string out;
      vorn_dump_info info{};
      EXPECT_EQ(dump_to_memory(db_, &out, 0, &info), -1);
      EXPECT_EQ(vorn_errno, VORN_E_ILLEGAL_DATA);
      EXPECT_EQ(out, dump_prefix + c.records());
      EXPECT_EQ(info.written, c.written);
      EXPECT_EQ(info.held, c.held);
      vorn_close(db_);
      db_ = nullptr;
    }
  }
}

TEST_F(DumpTest, CreationModes) {
  db_builder b(B);
  b.put(only, "k", "v");
  open(b);
  const std::string path = dir_.path("out");
  const std::vector<uint8_t> old(1000, 'z');
  write_file(path, old);

  EXPECT_EQ(vorn_dump(db_, path.c_str(), VORN_OPEN_CREATE, 0600), -1);
  EXPECT_EQ(vorn_errno, VORN_E_OPEN);
  EXPECT_EQ(read_file(path), old);

  vorn_errno = 0;
  EXPECT_EQ(vorn_dump(db_, path.c_str(), VORN_OPEN_NEW, 0600), 1);
  EXPECT_EQ(vorn_errno, 0);
  EXPECT_EQ(as_string(read_file(path)), dump_prefix + record("k", "v"));

  EXPECT_EQ(vorn_dump(db_, dir_.path("no/such/dir/out").c_str(), VORN_OPEN_CREATE, 0600), -1);
  EXPECT_EQ(vorn_errno, VORN_E_OPEN);

  for (int mode : {0, 1, 4, -1}) {
    platform::reset();
    EXPECT_EQ(vorn_dump(db_, dir_.path("other").c_str(), mode, 0600), -1);
    EXPECT_EQ(vorn_errno, VORN_E_BAD_MODE);
    EXPECT_STREQ(vorn_strerror(vorn_errno), "Unknown error");
    EXPECT_FALSE(file_exists(dir_.path("other"))) << mode;
    EXPECT_EQ(platform::calls(call::open), 0);
  }
}

// A stream that takes `room` bytes and fails every write after that.
struct limited_sink {
  size_t room;
  std::string taken;
};

FILE* limited_stream(limited_sink* sink) {
  cookie_io_functions_t io{};
  io.write = [](void* cookie, const char* buf, size_t n) -> ssize_t {
    auto* s = static_cast<limited_sink*>(cookie);
    const size_t k = std::min(n, s->room);
    if (k == 0) return 0;  // a cookie write reports an error with 0
    s->taken.append(buf, k);
    s->room -= k;
    return static_cast<ssize_t>(k);
  };
  FILE* stream = fopencookie(sink, "wb", io);
  setvbuf(stream, nullptr, _IONBF, 0);
  return stream;
}

// Whatever write fails, in the banner or in any field of any record (also
// right where an empty value's bytes would go), the export fails with 4.
TEST_F(DumpTest, EveryFailedWriteGivesFileWriteError) {
  db_builder b(B);
  const std::string first = key_where("a", [](int32_t h) { return h % 22 == 1; });
  const std::string second = key_where("b", [](int32_t h) { return h % 22 == 2; });
  b.put(only, first, "");
  b.put(only, second, "value");
  open(b);
  const std::string full = dump_prefix + record(first, "") + record(second, "value");

  for (size_t room = 0; room < full.size(); ++room) {
    limited_sink sink{room, {}};
    FILE* stream = limited_stream(&sink);
    vorn_errno = 0;
    EXPECT_EQ(vorn_dump_stream(db_, stream), -1) << room;
    EXPECT_EQ(vorn_errno, VORN_E_WRITE) << room;
    EXPECT_EQ(sink.taken, full.substr(0, room));
    std::fclose(stream);
  }
  limited_sink sink{full.size(), {}};
  FILE* stream = limited_stream(&sink);
  EXPECT_EQ(vorn_dump_stream(db_, stream), 2);
  EXPECT_EQ(sink.taken, full);
  std::fclose(stream);
}

// The dump fits the output buffer, so every write succeeds until the close
// flushes it into a device that is full.
TEST_F(DumpTest, FailureOfTheFinalFlushIsReported) {
  db_builder b(B);
  b.put(only, "k", "v");
  open(b);
  vorn_errno = 0;
  EXPECT_EQ(vorn_dump(db_, "/dev/full", VORN_OPEN_NEW, 0600), -1);
  EXPECT_EQ(vorn_errno, VORN_E_WRITE);
}

}  // namespace
}  // namespace vorn::test
