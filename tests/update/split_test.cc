#include "vorn/update/split.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "tests/support/db_builder.h"
#include "tests/support/fatal.h"
#include "tests/support/items.h"
#include "tests/update/update_fixture.h"
#include "vorn/update/end_update.h"

namespace vorn::test {
namespace {


using platform::call;
using platform::fault_kind;

constexpr int32_t kCap = 22;  // bucket_capacity at block size 512

// A hash whose leading `bits` bits read `top` and whose home slot is `home`.
int32_t hash_with(int32_t top, int32_t bits, int32_t home) {
  const int64_t base = static_cast<int64_t>(top) << (31 - bits);
  return static_cast<int32_t>(base + ((home - base % kCap) % kCap + kCap) % kCap);
}

class Split : public writer_test {
 protected:
  // The bucket the file holds at `offset`.
  static bucket file_bucket(std::vector<uint8_t>& f, int32_t offset) { return bucket(f.data() + offset); }
  // record_offset marks of the bucket's slots, -1 for an empty slot.
  static std::vector<int32_t> marks(bucket b) {
    std::vector<int32_t> out;
    for (int32_t i = 0; i < kCap; ++i) out.push_back(b.entry(i).hash() == -1 ? -1 : b.entry(i).record_offset());
    return out;
  }
  // Stores pairs, key i with the value "v<i>".
  void store_all(const std::vector<std::string>& keys) {
    for (const std::string& k : keys) ASSERT_TRUE(store_new(db_, k, "v" + k));
  }
};

TEST_F(Split, ABucketWithAnEmptySlotIsLeftAlone) {
  for (int32_t i = 0; i < kCap - 1; ++i) put_entry(hash_with(i % 2, 1, i), 10000 + i);
  const std::vector<uint8_t> bucket_before(cur(), cur() + 512);
  const std::vector<uint8_t> header_before(db_->header, db_->header + 512);
  db_->cur_dir_index = 5;
  platform::reset();
  split_bucket(db_, hash_with(0, 1, 3));
  EXPECT_EQ(db_->last_slot, 0);
  EXPECT_EQ(db_->cur_slot, &db_->slots[0]);
  EXPECT_EQ(db_->cur_dir_index, 5);
  EXPECT_EQ(db_->bucket_dirty + db_->dir_dirty + db_->header_dirty + db_->others_dirty, 0);
  EXPECT_EQ(std::vector<uint8_t>(cur(), cur() + 512), bucket_before);
  EXPECT_EQ(std::vector<uint8_t>(db_->header, db_->header + 512), header_before);
  EXPECT_EQ(platform::calls(call::alloc) + platform::calls(call::write), 0);
}

// Fresh 512-byte database, one full bucket (local_bits 0, dir_bits 7): entry
// i has home slot i and leading bit i % 2. Low goes to 1536 (the bucket's own
// free block), high to 2048 and its fresh block to 2560 (both from the end of
// the file); the old bucket's 1024 goes to the list of the one not chosen.
TEST_F(Split, FirstSplitOfAFreshDatabaseHalvesTheDirectory) {
  struct first_case {
    int32_t key_top_bit;
    spans low_spans, high_spans;
  };
  const std::vector<first_case> cases = {
      {0, {}, {{512, 1024}, {512, 2560}}},
      {1, {{512, 1024}}, {{512, 2560}}},
  };
  for (const first_case& c : cases) {
    SCOPED_TRACE(c.key_top_bit);
    restart();
    for (int32_t i = 0; i < kCap; ++i) EXPECT_EQ(put_entry(hash_with(i % 2, 1, i), 10000 + i), i);
    const int32_t key = hash_with(c.key_top_bit, 1, 7);
    split_bucket(db_, key);

    EXPECT_EQ(db_->cur_dir_index, key >> 24);
    EXPECT_EQ(db_->cur_slot, &db_->slots[c.key_top_bit == 0 ? 1 : 2]);
    EXPECT_EQ(db_->cur_bucket, db_->cur_slot->bucket);
    EXPECT_EQ(db_->last_slot, 2);
    EXPECT_EQ(db_->slots[0].bucket_offset, 0);
    EXPECT_EQ(db_->slots[0].dirty, 0);
    EXPECT_EQ(db_->slots[1].dirty + db_->slots[2].dirty, 2);
    EXPECT_EQ(db_->bucket_dirty + db_->dir_dirty + db_->others_dirty + db_->header_dirty, 4);
    end_update(db_);

    std::vector<uint8_t> f = file();
    EXPECT_EQ(f.size(), 2560u);
    const db_header h(f.data());
    EXPECT_EQ(h.dir_bits(), 7);
    EXPECT_EQ(h.dir_offset(), 512);
    EXPECT_EQ(h.eof_offset(), 3072);
    for (int32_t i = 0; i < 128; ++i) ASSERT_EQ(get32(f.data() + 512 + 4 * i), i < 64 ? 1536 : 2048) << i;
    std::vector<int32_t> low_marks(kCap, -1);
    std::vector<int32_t> high_marks(kCap, -1);
    for (int32_t i = 0; i < kCap; ++i) (i % 2 ? high_marks : low_marks)[static_cast<size_t>(i)] = 10000 + i;
    for (int32_t offset : {1536, 2048}) {
      const bucket b = file_bucket(f, offset);
      EXPECT_EQ(b.local_bits(), 1);
      EXPECT_EQ(b.entry_count(), 11);
      EXPECT_EQ(marks(b), offset == 1536 ? low_marks : high_marks);
      EXPECT_EQ(bucket_spans(b.bytes()), offset == 1536 ? c.low_spans : c.high_spans);
    }
  }
}

TEST_F(Split, EntriesWhoseHomeSlotIsTakenWrapInOldSlotOrder) {
  // Three entries with home slot 21 and leading bit 0: put in this order they
  // sit at 21, 0 and 1. The split takes them in slot order, 0 and 1 first.
  put_entry(hash_with(0, 1, 21), 1);
  put_entry(hash_with(0, 1, 21) + kCap, 2);
  put_entry(hash_with(0, 1, 21) + 2 * kCap, 3);
  for (int32_t home = 2; home <= 20; ++home) put_entry(hash_with(1, 1, home), 100 + home);
  split_bucket(db_, hash_with(1, 1, 0));  // high becomes current; low is written as an other slot
  end_update(db_);
  std::vector<uint8_t> f = file();
  std::vector<int32_t> expected(kCap, -1);
  expected[21] = 2;
  expected[0] = 3;
  expected[1] = 1;
  EXPECT_EQ(marks(file_bucket(f, 1536)), expected);
}

// The old list holds six spans, none large enough for a bucket: the three
// allocations come from the end of the file and leave the list whole.
TEST_F(Split, SixSpansAreHandedOverSmallestToHighFiveToLow) {
  const spans six = {{10, 5000}, {11, 5100}, {12, 5200}, {13, 5300}, {14, 5400}, {15, 5500}};
  const spans five(six.begin() + 1, six.end());
  struct six_case {
    int32_t key_top_bit;
    spans low_spans, high_spans;
  };
  spans low_with_old = five;
  low_with_old.emplace_back(512, 1024);
  const std::vector<six_case> cases = {
      {0, five, {{10, 5000}, {512, 1024}, {512, 9216}}},
      {1, low_with_old, {{10, 5000}, {512, 9216}}},
  };
  for (const six_case& c : cases) {
    SCOPED_TRACE(c.key_top_bit);
    restart();
    header().set_eof_offset(8192);
    set_bucket_spans(cur(), six);
    for (int32_t i = 0; i < kCap; ++i) put_entry(hash_with(i % 2, 1, i), 10000 + i);
    split_bucket(db_, hash_with(c.key_top_bit, 1, 4));
    end_update(db_);
    std::vector<uint8_t> f = file();
    EXPECT_EQ(db_header(f.data()).eof_offset(), 9728);
    EXPECT_EQ(get32(f.data() + 512), 8192);        // low
    EXPECT_EQ(get32(f.data() + 512 + 4 * 64), 8704);  // high
    EXPECT_EQ(bucket_spans(f.data() + 8192), c.low_spans);
    EXPECT_EQ(bucket_spans(f.data() + 8704), c.high_spans);
  }
}

// 22 keys (and a 23rd to store) whose hashes share their leading 7 bits,
// 0000011, and differ in the 8th: seven passes each put every entry in the
// same new bucket (its sibling stays empty), the eighth doubles the directory
// and separates them.
TEST_F(Split, ADoublingAfterSevenPassesThatSeparateNothing) {
  const std::vector<std::string> keys =
      keys_where("d", kCap + 1, [](int32_t h) { return (h >> 24) == 3; });
  store_all(std::vector<std::string>(keys.begin(), keys.end() - 1));
  const int32_t last_hash = hash_of(keys.back());
  ASSERT_EQ(bucket(cur()).entry_count(), kCap);
  ASSERT_TRUE(store_new(db_, keys.back(), "v" + keys.back()));
  vorn_close(db_);
  db_ = nullptr;

  std::vector<uint8_t> f = file();
  const file_report r = check_file(f);
  EXPECT_TRUE(r.problems.empty()) << r.text();
  EXPECT_EQ(r.pairs.size(), keys.size());
  EXPECT_EQ(r.buckets, 7 + 2);  // seven empty siblings and the two that hold the keys
  const db_header h(f.data());
  EXPECT_EQ(h.dir_bits(), 8);
  EXPECT_EQ(h.dir_bytes(), 1024);
  EXPECT_NE(h.dir_offset(), 512);
  const uint8_t* dir = f.data() + h.dir_offset();
  // The bucket of old entry 3 became entries 6 (bit 8 clear) and 7 (set).
  for (int32_t i : {6, 7}) {
    const bucket b(f.data() + get32(dir + 4 * i));
    EXPECT_EQ(b.local_bits(), 8);
    for (int32_t slot = 0; slot < kCap; ++slot) {
      const int32_t hash = b.entry(slot).hash();
      if (hash != -1) {
        EXPECT_EQ((hash >> 23) & 1, i & 1);
      }
    }
  }
  // The one that the last key's ninth bit names holds it.
  const bucket last_bucket(f.data() + get32(dir + 4 * (last_hash >> 23)));
  bool holds_last = false;
  for (int32_t slot = 0; slot < kCap; ++slot) holds_last |= last_bucket.entry(slot).hash() == last_hash;
  EXPECT_TRUE(holds_last);
  // Entries 2i and 2i + 1 hold old entry i elsewhere: pairs name one bucket.
  for (int32_t i = 0; i < 128; ++i) {
    if (i != 3) {
      EXPECT_EQ(get32(dir + 8 * i), get32(dir + 8 * i + 4)) << i;
    }
  }
}

// Hashes sharing 8 leading bits: the eighth pass doubles to 8 bits and still
// separates nothing; the ninth doubles again. The two replaced directories
// are freed after the last pass, the newer one (1024 bytes) first: it goes
// to the header, and rebalance_spans moves it on to the current bucket,
// which holds only its fresh block; the one the file still uses (512 bytes
// at 512) then stays in the header. Freed the other way round, the bucket
// would hold the 512 bytes.
TEST_F(Split, TwoDoublingsInOneCallFreeTheNewerDirectoryFirst) {
  // Leading 8 bits 00000110; the key to add has the 9th bit set, so that the
  // high bucket becomes current.
  const std::vector<std::string> keys = keys_where("t", kCap, [](int32_t h) { return (h >> 23) == 6; });
  const std::string last = keys_where("u", 1, [](int32_t h) { return (h >> 22) == 13; })[0];
  store_all(keys);
  const char* value = nullptr;
  int32_t hash = 0;
  ASSERT_EQ(find_key(db_, {const_cast<char*>(last.data()), static_cast<int32_t>(last.size())}, &value, &hash), -1);
  split_bucket(db_, hash);

  EXPECT_EQ(header().dir_bits(), 9);
  EXPECT_EQ(header().dir_bytes(), 2048);
  const spans current = bucket_spans(cur());
  ASSERT_EQ(current.size(), 2u);
  EXPECT_EQ(current[0].first, 512);   // the fresh block
  EXPECT_EQ(current[1].first, 1024);  // the second directory
  const spans in_header = header_spans(db_->header);
  ASSERT_EQ(in_header.size(), 1u);
  EXPECT_EQ(in_header[0], std::make_pair(512, 512));  // the first directory

  end_update(db_);
  vorn_close(db_);
  db_ = nullptr;
  const file_report r = check_file(file());
  EXPECT_TRUE(r.problems.empty()) << r.text();
  EXPECT_EQ(r.pairs.size(), keys.size());
}

TEST_F(Split, ANewBucketsSlotForgetsTheRecordItCachedBefore) {
  // 22 keys with leading bit 0, each at its own home slot, fill the bucket.
  std::set<int32_t> homes;
  const std::vector<std::string> keys = keys_where("c", kCap, [&homes](int32_t h) {
    return (h >> 30) == 0 && homes.insert(h % kCap).second;
  });
  store_all(keys);
  const std::string& k0 = keys[0];
  const std::string real = "v" + k0;

  // Slot 1, the next of the rotation, still caches a record of another bucket
  // under the entry index that k0 will have in the low bucket, with k0's
  // hash and key bytes but another value.
  cached_entry& stale = db_->slots[1].entry_cache;
  const std::string stale_record = k0 + std::string(real.size(), 'X');
  stale.record = static_cast<uint8_t*>(platform::alloc(stale_record.size()));
  std::memcpy(stale.record, stale_record.data(), stale_record.size());
  stale.entry_index = hash_of(k0) % kCap;
  stale.hash = hash_of(k0);
  stale.key_size = static_cast<int32_t>(k0.size());
  stale.value_size = static_cast<int32_t>(real.size());

  const std::string high_key = keys_where("h", 1, [](int32_t h) { return (h >> 30) == 1; })[0];
  const char* value = nullptr;
  int32_t hash = 0;
  ASSERT_EQ(find_key(db_, {const_cast<char*>(high_key.data()), static_cast<int32_t>(high_key.size())}, &value, &hash), -1);
  split_bucket(db_, hash);
  ASSERT_EQ(db_->cur_slot, &db_->slots[2]);

  // Nothing written back yet: the low bucket lives only in slot 1.
  platform::reset();
  vorn_item got = vorn_fetch(db_, {const_cast<char*>(k0.data()), static_cast<int32_t>(k0.size())});
  ASSERT_NE(got.bytes, nullptr);
  EXPECT_EQ(std::string(got.bytes, static_cast<size_t>(got.size)), real);
  EXPECT_EQ(platform::calls(call::read), 1);  // the record, from the file
  free(got.bytes);
}

TEST_F(Split, ADirtyVictimIsWrittenBackBeforeItsSlotIsReused) {
  cache_slot& victim = db_->slots[1];
  std::memset(victim.bucket, 0x5A, 512);
  victim.bucket_offset = 100000;
  victim.dirty = 1;
  for (int32_t i = 0; i < kCap; ++i) put_entry(hash_with(i % 2, 1, i), 10000 + i);
  std::vector<platform::trace_record> trace;
  platform::reset();
  platform::trace_into(&trace);
  split_bucket(db_, hash_with(0, 1, 0));
  platform::trace_into(nullptr);
  ASSERT_EQ(trace.size(), 2u);  // no other I/O in a split that needs no free-table block
  EXPECT_EQ(trace[0].what, call::lseek);
  EXPECT_EQ(trace[0].arg, 100000);
  std::vector<uint8_t> f = file();
  ASSERT_EQ(f.size(), 100512u);
  EXPECT_EQ(f[100000], 0x5A);
  EXPECT_EQ(victim.bucket_offset, 1536);  // now the low bucket
  EXPECT_EQ(victim.dirty, 1);
}

// ---- Failures and damaged buckets ----
//
// Each ends the call with its message and code. A split writes nothing of its
// own before end_update, so the file is left as it was.

TEST_F(Split, FailuresEndTheCall) {
  auto fill = [this] {
    for (int32_t i = 0; i < kCap; ++i) put_entry(hash_with(i % 2, 1, i), 1);
  };
  // The cache cannot be created; nothing of it stays.
  {
    vorn_db* other = vorn_open(path_.c_str(), 0, VORN_OPEN_WRITE | VORN_FLAG_NO_LOCK, 0600, nullptr);
    ASSERT_NE(other, nullptr);
    const long blocks = platform::live_allocations();
    platform::reset();
    platform::fail_nth(call::alloc, 1);
    EXPECT_TRUE(ended_with(catch_fatal(other, [&] { split_bucket(other, 5); }), "couldn't init cache",
                           VORN_E_NOMEM, true));
    platform::reset();
    EXPECT_EQ(other->slots, nullptr);
    EXPECT_EQ(platform::live_allocations(), blocks);
    vorn_close(other);
  }
  // A dirty victim whose write-back fails.
  fill();
  db_->slots[1].bucket_offset = 100000;
  db_->slots[1].dirty = 1;
  platform::reset();
  platform::fail_nth(call::write, 1, fault_kind::short_);
  EXPECT_TRUE(ended_with(catch_fatal(db_, [&] { split_bucket(db_, 5); }), "write error", VORN_E_WRITE, true));

  // No memory for the doubled directory: a one-entry directory whose bucket
  // uses its only bit. The directory in use stays the handle's.
  restart();
  fill();
  const std::vector<uint8_t> before = file();
  header().set_dir_bits(0);
  header().set_dir_bytes(4);
  db_->cur_dir_index = 0;
  const uint8_t* dir = db_->dir;
  const long blocks = platform::live_allocations();
  platform::reset();
  platform::fail_nth(call::alloc, 1);
  EXPECT_TRUE(ended_with(catch_fatal(db_, [&] { split_bucket(db_, 5); }), "malloc error", VORN_E_NOMEM, true));
  platform::reset();
  EXPECT_EQ(db_->dir, dir);
  EXPECT_EQ(platform::live_allocations(), blocks);
  EXPECT_EQ(file(), before);
}

TEST_F(Split, DamagedBucketsAndWrongCallsAreRefused) {
  for (int32_t i = 0; i < kCap; ++i) put_entry(hash_with(i % 2, 1, i), 1);
  const std::vector<uint8_t> full(cur(), cur() + 512);
  const std::vector<uint8_t> before = file();
  struct damage {
    const char* name;
    std::function<void()> harm;
    int32_t key_hash;
    const char* message;
  };
  const std::vector<damage> cases = {
      {"negative hash in a full bucket", [this] { bucket(cur()).entry(7).set_hash(-5); }, 5, "illegal data"},
      {"entry_count says full, a slot is empty", [this] { bucket(cur()).entry(7).set_hash(-1); }, 5, "illegal data"},
      {"local_bits beyond dir_bits", [this] { bucket(cur()).set_local_bits(8); }, 5, "illegal data"},
      {"negative local_bits", [this] { bucket(cur()).set_local_bits(-1); }, 5, "illegal data"},
      {"free_count beyond six", [this] { bucket(cur()).set_free_count(9); }, 5, "illegal data"},
      {"negative key hash", [] {}, -5, "bad current bucket"},
      {"cur_dir_index past the directory", [this] { db_->cur_dir_index = 128; }, 5, "bad current bucket"},
      {"current bucket is not the key's", [this] { set_dir_entry(db_, 127, 999936); }, INT32_MAX, "bad current bucket"},
  };
  for (const damage& c : cases) {
    SCOPED_TRACE(c.name);
    std::memcpy(cur(), full.data(), full.size());
    db_->cur_dir_index = 0;
    set_dir_entry(db_, 127, 1024);
    c.harm();
    EXPECT_TRUE(ended_with(catch_fatal(db_, [&] { split_bucket(db_, c.key_hash); }), c.message,
                           VORN_E_ILLEGAL_DATA, true));
  }
  EXPECT_EQ(file(), before);
}

// Keys whose hashes agree in all 31 bits cannot be separated: every pass
// doubles the directory. The file limit stops it at dir_bits 27 (the next
// directory, 1 GiB, does not fit below 2^31 - 1); the directory limit would
// stop it at 28 in any case.
TEST_F(Split, HashesEqualInEveryBitStopWithFileTooLarge) {
  const int32_t h = 777777777;
  for (int32_t i = 0; i < kCap; ++i) put_entry(h, 1);
  db_->cur_dir_index = h >> 24;
  const std::vector<uint8_t> before = file();
  EXPECT_TRUE(ended_with(catch_fatal(db_, [&] { split_bucket(db_, h); }), "file too large", VORN_E_TOO_LARGE, true));
  EXPECT_EQ(header().dir_bits(), 27);
  EXPECT_EQ(file(), before);
}

TEST_F(Split, NoDoublingPastTwentyEightBits) {
  const int32_t h = 777777777;
  for (int32_t i = 0; i < kCap; ++i) put_entry(h, 1);
  bucket(cur()).set_local_bits(28);
  auto at_the_limit = [this, h] {
    // A directory of 2^28 entries exists only in memory here; only the two
    // entries the split looks at are set.
    header().set_dir_bits(28);
    header().set_dir_bytes(1 << 30);
    platform::release(db_->dir);
    db_->dir = static_cast<uint8_t*>(platform::alloc(size_t{1} << 30));
    db_->cur_dir_index = h >> 3;
    set_dir_entry(db_, h >> 3, 1024);
    split_bucket(db_, h);
  };
  EXPECT_TRUE(ended_with(catch_fatal(db_, at_the_limit), "directory too large", VORN_E_DIR_TOO_LARGE, true));
  EXPECT_EQ(header().dir_bits(), 28);
}

}  // namespace
}  // namespace vorn::test
