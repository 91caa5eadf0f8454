// Key hashing and lookup: the hash values the file format depends on, the
// probe order, which records a lookup reads, and the entry-cache shortcut.
#include "vorn/access/lookup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/items.h"
#include "tests/support/built_db.h"
#include "tests/support/db_builder.h"
#include "tests/support/temp_dir.h"
#include "vorn/access/cache.h"
#include "vorn/core/platform.h"

namespace vorn::test {
namespace {

using platform::call;

constexpr int32_t B = 512;
constexpr int32_t cap = 22;      // bucket_capacity for 512-byte buckets
constexpr int32_t only = 2 * B;  // the one bucket of a fresh layout

struct worked_hash {
  std::string key;
  int32_t hash;
  int32_t dir_index;  // dir_bits 7
  int32_t home;       // bucket_capacity 22
};

const worked_hash worked[] = {
    {"", 12345, 0, 3},
    {"a", 155874025, 9, 21},
    {"abc", 1109765619, 66, 17},
    {"\x80", 973047518, 57, 14},
    {"\xFF", 1533046259, 91, 19},
};

TEST(ComputeHash, WorkedValues) {
  for (const worked_hash& w : worked) {
    const int32_t h = hash_of(w.key);
    EXPECT_EQ(h, w.hash) << "key size " << w.key.size();
    EXPECT_EQ(h >> 24, w.dir_index);
    EXPECT_EQ(h % cap, w.home);
  }
}

// The description's steps carried out literally in 64-bit arithmetic: the
// shift distances repeat every 24 bytes and every byte counts as signed.
int32_t literal_hash(const std::string& key) {
  int64_t h = (static_cast<int64_t>(key.size()) * 596579247) & 0xFFFFFFFF;
  for (size_t i = 0; i < key.size(); ++i) {
    const int64_t byte = static_cast<int8_t>(key[i]);
    h = (h + byte * (int64_t{1} << ((5 * i) % 24))) & 0x7FFFFFFF;
  }
  return static_cast<int32_t>((h * 1103515243 + 12345) & 0x7FFFFFFF);
}

TEST(ComputeHash, LongKeysWithHighBytes) {
  std::string key;
  for (int n = 0; n < 70; ++n) {
    EXPECT_EQ(hash_of(key), literal_hash(key)) << "size " << n;
    key.push_back(static_cast<char>(0xF7 - 37 * n));
  }
}

class LookupTest : public built_db_test {
 protected:
  // find_key; `value` receives the value it points at (size from the entry).
  int32_t find(const std::string& key, std::string* value = nullptr) {
    const char* v = nullptr;
    int32_t hash = 0;
    std::string k = key;  // non-null bytes also for the empty key
    k.reserve(1);
    const int32_t index = find_key(db_, {k.data(), static_cast<int32_t>(k.size())}, &v, &hash);
    EXPECT_EQ(hash, hash_of(key));
    if (index >= 0 && value != nullptr) {
      *value = std::string(v, static_cast<size_t>(current_bucket(db_).entry(index).value_size()));
    }
    return index;
  }
  // Offsets of the records read (the positioning before each record read).
  std::vector<int64_t> records_read_by(const std::string& key, int32_t* index) {
    std::vector<platform::trace_record> trace;
    platform::trace_into(&trace);
    *index = find(key);
    platform::trace_into(nullptr);
    std::vector<int64_t> offsets;
    for (const auto& t : trace) {
      if (t.what == call::lseek && t.arg >= record_area) offsets.push_back(t.arg);
    }
    return offsets;
  }

  static constexpr int32_t record_area = 8 * B;  // records placed at or after this
};

// Each worked key stored in its own bucket: found at its home slot under its
// directory index.
TEST_F(LookupTest, WorkedKeysLiveUnderTheirDirectoryIndexAndHomeSlot) {
  db_builder b(B);
  std::vector<int32_t> dir(128, 2 * B);
  auto bucket_for = [](size_t i) { return 3 * B + B * static_cast<int32_t>(i); };
  for (size_t i = 0; i < std::size(worked); ++i) {
    b.bucket_at(bucket_for(i), 7);
    dir[static_cast<size_t>(worked[i].dir_index)] = bucket_for(i);
  }
  b.dir(dir);
  for (size_t i = 0; i < std::size(worked); ++i) {
    b.put(bucket_for(i), worked[i].key, "value of " + worked[i].key);
  }
  open(b);
  for (const worked_hash& w : worked) {
    std::string value;
    EXPECT_EQ(find(w.key, &value), w.home) << "key size " << w.key.size();
    EXPECT_EQ(db_->cur_dir_index, w.dir_index);
    EXPECT_EQ(value, "value of " + w.key);
  }
}

TEST_F(LookupTest, EmptyKeyComparesNoBytes) {
  for (const std::string value : {"v", ""}) {
    db_builder b(B);
    ASSERT_EQ(b.put(only, "", value), 3);
    open(b);
    std::vector<platform::trace_record> trace;
    platform::trace_into(&trace);
    std::string found;
    EXPECT_EQ(find("", &found), 3);
    platform::trace_into(nullptr);
    EXPECT_EQ(found, value);
    // The record buffer holds just the value; one byte when that is empty.
    std::vector<int64_t> allocs;
    for (const auto& t : trace) {
      if (t.what == call::alloc && t.arg < 100) allocs.push_back(t.arg);
    }
    EXPECT_EQ(allocs, std::vector<int64_t>{value.empty() ? 1 : static_cast<int64_t>(value.size())});
    vorn_close(db_);
    db_ = nullptr;
  }
}

TEST_F(LookupTest, ShortKeyIgnoresPrefixBytesBeyondItsLength) {
  db_builder b(B);
  const int32_t slot = b.put(only, "ab", "v", placement().record_at(record_area));
  b.entry(only, slot, {hash_of("ab"), "abZZ", record_area, 2, 1});
  open(b);
  EXPECT_EQ(find("ab"), slot);
}

// Keys of one size and hash that share their first four bytes: byte 4 and
// byte 28 are shifted by the same 20 bits, so raising one and lowering the
// other keeps the hash.
std::string colliding(char up, char down) {
  std::string key = "abcd" + std::string(26, 'x');
  key[4] = up;
  key[28] = down;
  return key;
}

TEST_F(LookupTest, CollidingKeysReadCandidatesInProbeOrder) {
  const std::string a = colliding('m', 'm'), b2 = colliding('n', 'l'), c = colliding('o', 'k');
  std::string other_prefix = a;  // same hash: byte 0 and byte 24 share shift 0
  other_prefix[0] = 'b';
  other_prefix[24] = 'w';
  const int32_t h = hash_of(a);
  ASSERT_EQ(hash_of(b2), h);
  ASSERT_EQ(hash_of(c), h);
  ASSERT_EQ(hash_of(other_prefix), h);

  db_builder b(B);
  const int32_t ra = record_area, rb = record_area + 100, rc = record_area + 200;
  // Same hash, but the first four bytes differ; same hash, but one byte shorter.
  b.put(only, other_prefix, "vp", placement().record_at(record_area + 300));
  b.put(only, a.substr(0, 29), "vs", placement().forced_hash(h).record_at(record_area + 400));
  b.put(only, a, "va", placement().record_at(ra));
  b.put(only, b2, "vb", placement().record_at(rb));
  const int32_t slot_c = b.put(only, c, "vc", placement().record_at(rc));
  EXPECT_EQ(slot_c, (h % cap + 4) % cap);
  open(b);

  int32_t index = -1;
  EXPECT_EQ(records_read_by(c, &index), (std::vector<int64_t>{ra, rb, rc}));
  EXPECT_EQ(index, slot_c);
  EXPECT_EQ(records_read_by(b2, &index), (std::vector<int64_t>{ra, rb}));
  EXPECT_EQ(index, (h % cap + 3) % cap);
  std::string value;
  EXPECT_EQ(find(a, &value), (h % cap + 2) % cap);
  EXPECT_EQ(value, "va");
}

// Every entry of a full bucket is a candidate for the absent key: the probe
// reads each record once, from the home slot round to the slot before it.
TEST_F(LookupTest, FullBucketWithoutTheKeyIsProbedOnceRound) {
  const std::string absent = key_where("keyX", [](int32_t h) { return h % cap >= 10; });
  const int32_t h = hash_of(absent);
  db_builder b(B);
  std::vector<int64_t> record_in_slot(cap);
  for (int32_t i = 0; i < cap; ++i) {
    // Same size, hash and first four bytes as the absent key.
    const std::string key = "keyX" + std::string(absent.size() - 4, static_cast<char>('a' + i));
    const int32_t off = record_area + 64 * i;
    const int32_t slot = b.put(only, key, "v", placement().forced_hash(h).record_at(off));
    record_in_slot[static_cast<size_t>(slot)] = off;
  }
  open(b);

  std::vector<int64_t> expected;
  for (int32_t j = 0; j < cap; ++j) {
    expected.push_back(record_in_slot[static_cast<size_t>((h % cap + j) % cap)]);
  }
  int32_t index = 0;
  EXPECT_EQ(records_read_by(absent, &index), expected);
  EXPECT_EQ(index, -1);
}

TEST_F(LookupTest, ProbeStopsAtAnEmptyEntry) {
  const std::string key = "wanted-key";
  const int32_t h = hash_of(key);
  const int32_t home = h % cap;
  db_builder b(B);
  // A candidate at the home slot that is not the key.
  b.put(only, "wanted-kez", "x", placement().forced_hash(h).record_at(record_area));
  // The next slot is empty by its hash alone, though it describes the key;
  // the key itself lies behind it.
  b.put(only, key, "value", placement().in_slot((home + 2) % cap).record_at(record_area + 100));
  b.entry(only, (home + 1) % cap, {-1, "want", record_area + 100, 10, 5});
  open(b);

  int32_t index = 0;
  EXPECT_EQ(records_read_by(key, &index), std::vector<int64_t>{record_area});
  EXPECT_EQ(index, -1);
}

TEST_F(LookupTest, RepeatedLookupIsAnsweredFromTheEntryCache) {
  db_builder b(B);
  b.put(only, "first", "1");
  const int32_t slot = b.put(only, "second", "2");
  open(b);
  ASSERT_EQ(find("second"), slot);
  EXPECT_EQ(platform::calls(call::read), 2);  // bucket and record
  platform::reset();
  std::string value;
  EXPECT_EQ(find("second", &value), slot);
  EXPECT_EQ(value, "2");
  EXPECT_EQ(platform::calls(call::read), 0);
  EXPECT_EQ(platform::calls(call::lseek), 0);

  // Another key of the bucket replaces the cached record.
  EXPECT_GE(find("first"), 0);
  EXPECT_EQ(platform::calls(call::read), 1);
}

// The record read last answers only a lookup of its own hash, size and
// bytes. One whose stored hash or size is not the key's, but whose first
// bytes are the key, is no answer: the probe decides, and finds nothing.
TEST_F(LookupTest, EntryCacheAnswersOnlyForTheSameHashSizeAndBytes) {
  struct row {
    const char* stored_key;
    int32_t stored_hash;
    std::string looked_up;
  };
  const row rows[] = {
      {"abc", hash_of("ab"), "ab"},    // same hash, one byte longer
      {"lost", 12345, "lost"},         // same bytes, another hash
      {"lost", hash_of("lost"), "lo"}, // longer, and under another hash
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.looked_up);
    db_builder b(B);
    const int32_t slot = b.put(only, r.stored_key, "v", placement().forced_hash(r.stored_hash));
    open(b);
    load_bucket(db_, 0);
    read_entry(db_, slot);
    ASSERT_EQ(db_->cur_slot->entry_cache.entry_index, slot);
    EXPECT_EQ(find(r.looked_up), -1);
    vorn_close(db_);
    db_ = nullptr;
  }
}

// A crafted bucket whose every entry claims the key's hash, size and first
// four bytes, each with a long value: the probe compares the keys and reads
// a value only for the entry that holds the key, so one lookup reads about
// the file once, not once per entry. The value found is the whole value.
TEST_F(LookupTest, LongValuesAreReadOnlyForTheKeyThatMatches) {
  const std::string sought = key_where("keyX", [](int32_t h) { return h % cap >= 10; });
  const int32_t h = hash_of(sought);
  const std::string value(20000, 'v');
  for (const bool present : {false, true}) {
    SCOPED_TRACE(present ? "present" : "absent");
    db_builder b(B);
    // The records lie 64 bytes apart, each value running over the records
    // after it; the key sought, when present, is the last.
    int32_t slot_of_key = -1;
    for (int32_t i = 0; i < cap; ++i) {
      const bool the_key = present && i == cap - 1;
      const std::string key = the_key ? sought : "keyX" + std::string(sought.size() - 4, static_cast<char>('a' + i));
      const int32_t slot = b.put(only, key, value, placement().forced_hash(h).record_at(record_area + 64 * i));
      if (the_key) slot_of_key = slot;
    }
    open(b);
    const int64_t file_bytes = b.length();
    std::vector<platform::trace_record> trace;
    platform::trace_into(&trace);
    std::string found;
    const int32_t index = find(sought, &found);
    platform::trace_into(nullptr);
    int64_t bytes_read = 0;
    for (const auto& t : trace) {
      if (t.what == call::read || t.what == call::pread) bytes_read += t.arg;
    }
    EXPECT_LE(bytes_read, 2 * file_bytes);
    EXPECT_EQ(index, slot_of_key);
    if (present) {
      EXPECT_EQ(found, value);
    }
    vorn_close(db_);
    db_ = nullptr;
  }
}

}  // namespace
}  // namespace vorn::test
