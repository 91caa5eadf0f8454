// The bucket cache: when a bucket is read, which slot it lands in, what a
// refill or a write-back does to the slot's entry cache.
#include "vorn/access/cache.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/built_db.h"
#include "tests/support/db_builder.h"
#include "tests/support/fatal.h"
#include "tests/support/temp_dir.h"
#include "vorn/access/lookup.h"
#include "vorn/access/traverse.h"
#include "vorn/core/platform.h"

namespace vorn::test {
namespace {

using platform::call;

constexpr int32_t B = 512;
constexpr int32_t buckets = 128;  // dir_bits 7
int32_t offset_of(int32_t i) { return 2 * B + B * i; }

// Every directory entry names its own bucket. Bucket i carries i in its
// local_bits, so that a test can tell which bucket a buffer holds.
db_builder many_buckets() {
  db_builder b(B);
  std::vector<int32_t> dir;
  for (int32_t i = 0; i < buckets; ++i) {
    dir.push_back(offset_of(i));
    b.bucket_at(offset_of(i), i);
  }
  b.dir(dir);
  return b;
}

int32_t marker(const uint8_t* bucket_bytes) {
  return bucket(const_cast<uint8_t*>(bucket_bytes)).local_bits();
}

class CacheTest : public built_db_test {
 protected:
  int32_t find(const std::string& key) {
    const char* value = nullptr;
    int32_t hash = 0;
    return find_key(db_, {const_cast<char*>(key.data()), static_cast<int32_t>(key.size())}, &value,
                    &hash);
  }
};

TEST_F(CacheTest, FirstLoadCreatesTheCacheAndReadsIntoSlotZero) {
  db_builder b(B);
  b.put(2 * B, "key", "value");
  open(b);
  ASSERT_EQ(db_->slots, nullptr);
  ASSERT_EQ(db_->last_slot, -1);

  load_bucket(db_, 0);
  ASSERT_NE(db_->slots, nullptr);
  EXPECT_EQ(db_->slot_count, 100);
  EXPECT_EQ(db_->last_slot, 0);
  EXPECT_EQ(db_->cur_slot, &db_->slots[0]);
  EXPECT_EQ(db_->cur_bucket, db_->slots[0].bucket);
  EXPECT_EQ(db_->slots[0].bucket_offset, 2 * B);
  EXPECT_EQ(platform::calls(call::read), 1);
  EXPECT_EQ(std::memcmp(db_->cur_bucket, b.image().data() + 2 * B, B), 0);
  for (int32_t i = 1; i < 100; ++i) EXPECT_EQ(db_->slots[i].bucket_offset, 0) << i;
}

TEST_F(CacheTest, EntriesNamingTheCurrentBucketCostNoRead) {
  open(db_builder(B));  // all 128 entries name the one bucket
  load_bucket(db_, 0);
  cache_slot* first = db_->cur_slot;
  load_bucket(db_, 77);
  EXPECT_EQ(db_->cur_dir_index, 77);
  EXPECT_EQ(db_->cur_slot, first);
  EXPECT_EQ(db_->last_slot, 0);
  EXPECT_EQ(platform::calls(call::read), 1);
  EXPECT_EQ(platform::calls(call::lseek), 1);
}

TEST_F(CacheTest, SearchHitMakesTheSlotCurrentWithoutReadingOrRotating) {
  db_builder b = many_buckets();
  b.dir_run(2, 2, offset_of(0));  // entry 2 names bucket 0 again
  open(b);
  load_bucket(db_, 0);
  load_bucket(db_, 1);
  load_bucket(db_, 2);
  EXPECT_EQ(db_->cur_slot, &db_->slots[0]);
  EXPECT_EQ(db_->cur_bucket, db_->slots[0].bucket);
  EXPECT_EQ(db_->cur_dir_index, 2);
  EXPECT_EQ(db_->last_slot, 1);
  EXPECT_EQ(platform::calls(call::read), 2);
}

// Replacement is a rotation over the slots: the 101st bucket evicts slot 0
// even when slot 0 was used just before, and the refilled slot forgets the
// record it cached.
TEST_F(CacheTest, RotationEvictsTheSlotFilledLongestAgoAndForgetsItsRecord) {
  db_builder b = many_buckets();
  // Keys of bucket 0 and bucket 100 that sit in the same entry slot.
  const std::string k0 = key_where("zero", [](int32_t h) { return (h >> 24) == 0; });
  const int32_t slot = compute_hash(k0.data(), static_cast<int32_t>(k0.size())) % b.capacity();
  const std::string k100 =
      key_where("hundred", [&](int32_t h) { return (h >> 24) == 100 && h % 22 == slot; });
  ASSERT_EQ(b.put(offset_of(0), k0, "v0"), slot);
  ASSERT_EQ(b.put(offset_of(100), k100, "v100"), slot);
  open(b);

  ASSERT_EQ(find(k0), slot);  // bucket 0 into slot 0, its record cached there
  for (int32_t i = 1; i < 100; ++i) load_bucket(db_, i);
  // 100 buckets, the key compared in the mapping, and the record.
  EXPECT_EQ(platform::calls(call::read), 102);
  EXPECT_EQ(db_->last_slot, 99);
  for (int32_t i = 0; i < 100; ++i) EXPECT_EQ(db_->slots[i].bucket_offset, offset_of(i)) << i;

  load_bucket(db_, 0);  // found by the search, used right now
  EXPECT_EQ(db_->cur_slot, &db_->slots[0]);
  EXPECT_EQ(platform::calls(call::read), 102);

  load_bucket(db_, 100);
  EXPECT_EQ(db_->cur_slot, &db_->slots[0]);
  EXPECT_EQ(db_->last_slot, 0);
  EXPECT_EQ(db_->slots[0].bucket_offset, offset_of(100));
  EXPECT_EQ(marker(db_->cur_bucket), 100);
  EXPECT_EQ(db_->slots[0].entry_cache.entry_index, -1);
  // The traversal reads the record of the entry at `slot` of bucket 100, not
  // the record of bucket 0 that was cached for the same index.
  vorn_item key{nullptr, 0};
  next_entry(db_, slot - 1, &key);
  ASSERT_NE(key.bytes, nullptr);
  EXPECT_EQ(std::string(key.bytes, static_cast<size_t>(key.size)), k100);
  std::free(key.bytes);

  const long reads = platform::calls(call::read);
  load_bucket(db_, 0);  // gone from the cache: read anew into slot 1
  EXPECT_EQ(db_->cur_slot, &db_->slots[1]);
  EXPECT_EQ(marker(db_->cur_bucket), 0);
  EXPECT_EQ(platform::calls(call::read), reads + 1);
}

// A reader of a file with more buckets than the cache holds, under its
// lock, takes buckets and records from the mapped file: the slot holds the
// bucket where it lies in the file, with no copy, and each such read is
// still a read that a test can make fail. A writer, and a reader without a
// lock (nothing keeps the file whole under a mapping), read into the slot.
TEST_F(CacheTest, ReaderOfALargeFileTakesBucketsFromTheMapping) {
  db_builder b = many_buckets();
  b.put(offset_of(5), key_where("k", [](int32_t h) { return (h >> 24) == 5; }), "value");
  struct mode_case {
    int32_t flags;
    bool mapped;
  };
  for (const mode_case& m : {mode_case{VORN_OPEN_READ, true}, mode_case{VORN_OPEN_READ | VORN_FLAG_NO_LOCK, false},
                             mode_case{VORN_OPEN_WRITE, false}}) {
    vorn_db* db = open_built(b, dir_.path("m" + std::to_string(m.flags) + ".db"), m.flags);
    ASSERT_NE(db, nullptr);
    platform::reset();
    load_bucket(db, 5);
    EXPECT_EQ(platform::calls(call::read), 1) << m.flags;
    EXPECT_EQ(marker(db->cur_bucket), 5);
    EXPECT_EQ(db->cur_bucket == db->cur_slot->buffer, !m.mapped) << m.flags;
    vorn_close(db);
  }
}

// The read fails: the call ends with its code, and the reader's handle reads
// the same bucket from the mapping in its next call.
TEST(CacheOfAMappedFile, FailedReadOfTheMappingEndsTheCall) {
  temp_dir dir;
  const std::string path = dir.path("t.db");
  db_builder b = many_buckets();
  const std::string key = key_where("k", [](int32_t h) { return (h >> 24) == 5; });
  b.put(offset_of(5), key, "value");
  b.write(path);
  vorn_db* db = vorn_open(path.c_str(), 0, VORN_OPEN_READ, 0600, nullptr);
  ASSERT_NE(db, nullptr);
  const vorn_item k{const_cast<char*>(key.data()), static_cast<int32_t>(key.size())};
  vorn_item value{};
  platform::reset();
  platform::fail_nth(call::read, 1);
  EXPECT_TRUE(ended_with(catch_fatal(db, [&] { value = vorn_fetch(db, k); }), "read error", VORN_E_READ, false));
  EXPECT_EQ(value.bytes, nullptr);
  platform::reset();
  value = vorn_fetch(db, k);
  ASSERT_NE(value.bytes, nullptr) << vorn_strerror(vorn_errno);
  EXPECT_EQ(std::string(value.bytes, static_cast<size_t>(value.size)), "value");
  EXPECT_TRUE(db->cur_bucket != db->cur_slot->buffer) << "the bucket was not taken from the mapping";
  std::free(value.bytes);
  // The internal function that failed: it throws, and leaves the clean-up
  // to the public call around it.
  db->cur_slot->bucket_offset = 0;
  platform::reset();
  platform::fail_nth(call::read, 1);
  EXPECT_TRUE(ended_with(catch_fatal(db, [&] { load_bucket(db, 5); }), "read error", VORN_E_READ, true));
  platform::reset();
  vorn_close(db);
  EXPECT_EQ(read_file(path), b.image());
}

TEST_F(CacheTest, DirtyVictimIsWrittenBackBeforeItsSlotIsRefilled) {
  db_builder b = many_buckets();
  open(b, VORN_OPEN_WRITE);
  for (int32_t i = 0; i < 100; ++i) load_bucket(db_, i);
  bucket(db_->slots[0].bucket).set_local_bits(55);
  db_->slots[0].dirty = 1;

  std::vector<platform::trace_record> trace;
  platform::trace_into(&trace);
  load_bucket(db_, 100);
  platform::trace_into(nullptr);

  // The file is larger than the cache holds: the writer takes the new
  // bucket from its mapping, after the write.
  ASSERT_EQ(trace.size(), 3u);
  EXPECT_EQ(trace[0].what, call::lseek);
  EXPECT_EQ(trace[0].arg, offset_of(0));
  EXPECT_EQ(trace[1].what, call::write);
  EXPECT_EQ(trace[1].arg, B);
  EXPECT_EQ(trace[2].what, call::read);
  EXPECT_EQ(trace[2].arg, B);
  EXPECT_EQ(db_->slots[0].dirty, 0);
  EXPECT_EQ(marker(db_->cur_bucket), 100);
  EXPECT_EQ(marker(read_file(dir_.path("t.db")).data() + offset_of(0)), 55);
}

TEST_F(CacheTest, WriteBackInvalidatesTheEntryCacheSoTheRecordIsReadAgain) {
  db_builder b(B);
  b.put(2 * B, "key", "value");
  open(b, VORN_OPEN_WRITE);
  const int32_t index = find("key");
  ASSERT_GE(index, 0);
  platform::reset();
  EXPECT_EQ(find("key"), index);
  EXPECT_EQ(platform::calls(call::read), 0);

  write_bucket(db_, db_->cur_slot);
  EXPECT_EQ(db_->cur_slot->entry_cache.entry_index, -1);
  EXPECT_EQ(db_->cur_slot->entry_cache.hash, -1);
  EXPECT_EQ(read_file(dir_.path("t.db")), b.image());  // the unchanged bucket went back

  platform::reset();
  EXPECT_EQ(find("key"), index);
  EXPECT_EQ(platform::calls(call::read), 1);  // the record; the bucket is still cached
}

TEST_F(CacheTest, InitOnAnExistingCacheChangesNothing) {
  open(db_builder(B));
  load_bucket(db_, 0);
  cache_slot* slots = db_->slots;
  cache_slot* current = db_->cur_slot;
  platform::reset();
  EXPECT_EQ(init_bucket_cache(db_, 7), 0);
  EXPECT_EQ(db_->slots, slots);
  EXPECT_EQ(db_->slot_count, 100);
  EXPECT_EQ(db_->cur_slot, current);
  EXPECT_EQ(db_->last_slot, 0);
  EXPECT_EQ(platform::calls(call::alloc), 0);
}

// A cache that cannot be made whole is not kept in part: what was made goes
// back, and the next call makes it anew.
TEST_F(CacheTest, CacheThatCannotBeCreatedEndsTheCallAndIsMadeAgainLater) {
  db_builder b(B);
  b.put(2 * B, "key", "value");
  open(b);
  const vorn_item key{const_cast<char*>("key"), 3};
  for (long nth : {1L, 2L, 101L}) {  // the slot array, the first and the last bucket buffer
    SCOPED_TRACE(nth);
    const long blocks = platform::live_allocations();
    platform::reset();
    platform::fail_nth(call::alloc, nth);
    EXPECT_TRUE(ended_with(catch_fatal(db_, [&] { load_bucket(db_, 0); }), "couldn't init cache",
                           VORN_E_NOMEM, true));
    EXPECT_EQ(db_->slots, nullptr);
    EXPECT_EQ(platform::live_allocations(), blocks);
    vorn_item value{};
    platform::reset();
    platform::fail_nth(call::alloc, nth);
    EXPECT_TRUE(ended_with(catch_fatal(db_, [&] { value = vorn_fetch(db_, key); }), "couldn't init cache",
                           VORN_E_NOMEM, false));
    EXPECT_EQ(value.bytes, nullptr);
    EXPECT_EQ(platform::live_allocations(), blocks);
  }
  platform::reset();
  vorn_item value = vorn_fetch(db_, key);
  ASSERT_NE(value.bytes, nullptr) << vorn_strerror(vorn_errno);
  EXPECT_EQ(std::string(value.bytes, static_cast<size_t>(value.size)), "value");
  std::free(value.bytes);
}

TEST_F(CacheTest, BucketOutsideTheFileEndsTheCallWithAReadError) {
  db_builder b(B);  // 3 * B bytes long
  const int32_t length = static_cast<int32_t>(b.length());
  for (int32_t offset : {length, length + 4 * B, length - B / 2}) {
    SCOPED_TRACE(offset);
    b.dir_run(5, 5, offset);
    open(b);
    // The public call that reaches it, the traversal, which walks over
    // directory entry 5; then the internal function that failed there.
    vorn_item first{};
    EXPECT_TRUE(ended_with(catch_fatal(db_, [&] { first = vorn_first_key(db_); }), "read error", VORN_E_READ,
                           false));
    EXPECT_EQ(first.bytes, nullptr);
    EXPECT_TRUE(ended_with(catch_fatal(db_, [&] { load_bucket(db_, 5); }), "read error", VORN_E_READ, true));
    vorn_close(db_);
    db_ = nullptr;
    EXPECT_EQ(read_file(dir_.path("t.db")), b.image());
  }
}

}  // namespace
}  // namespace vorn::test
