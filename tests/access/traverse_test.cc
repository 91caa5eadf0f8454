// Fetch and traversal through the public read operations: the null item
// against the empty item, vorn_errno, the order of keys, and what a
// directory that names one bucket in two separate runs does to a traversal.
#include "vorn/access/traverse.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/built_db.h"
#include "tests/support/db_builder.h"
#include "tests/support/items.h"
#include "tests/support/temp_dir.h"
#include "vorn/vorn.h"
#include "vorn/access/cache.h"
#include "vorn/core/platform.h"

namespace vorn::test {
namespace {

using platform::call;

constexpr int32_t B = 512;
constexpr int32_t cap = 22;
constexpr int32_t only = 2 * B;

// An item over the bytes of `s` (non-null also when s is empty).
vorn_item item(std::string& s) { return {s.data(), static_cast<int32_t>(s.size())}; }

// The item's bytes; frees the item.
std::string take(vorn_item it) {
  std::string s(it.bytes, static_cast<size_t>(it.size));
  std::free(it.bytes);
  return s;
}

// Keys from vorn_first_key / vorn_next_key, at most `limit` of them.
std::vector<std::string> traverse(vorn_db* db, size_t limit = 1000) {
  std::vector<std::string> keys;
  vorn_item key = vorn_first_key(db);
  while (key.bytes != nullptr && keys.size() < limit) {
    keys.emplace_back(key.bytes, static_cast<size_t>(key.size));
    vorn_item next = vorn_next_key(db, key);
    std::free(key.bytes);
    key = next;
  }
  std::free(key.bytes);
  return keys;
}

// Sizes of the allocations traced while `f` runs.
template <typename F>
std::vector<int64_t> allocations_of(F f) {
  std::vector<platform::trace_record> trace;
  platform::trace_into(&trace);
  f();
  platform::trace_into(nullptr);
  std::vector<int64_t> sizes;
  for (const auto& t : trace) {
    if (t.what == call::alloc) sizes.push_back(t.arg);
  }
  return sizes;
}

class TraverseTest : public built_db_test {
 protected:
};

TEST_F(TraverseTest, FreshDatabaseHasNoFirstKey) {
  open(db_builder(B));
  vorn_errno = 99;
  vorn_item key = vorn_first_key(db_);
  EXPECT_EQ(key.bytes, nullptr);
  EXPECT_EQ(key.size, 0);
  EXPECT_EQ(vorn_errno, 0);
  EXPECT_EQ(platform::calls(call::read), 1);  // the one bucket, once
  EXPECT_EQ(db_->cur_dir_index, 128);
}

TEST_F(TraverseTest, OneKeyIsDeliveredThenTheTraversalEnds) {
  db_builder b(B);
  b.put(only, "only", "value");
  open(b);
  vorn_item key = vorn_first_key(db_);
  ASSERT_NE(key.bytes, nullptr);
  EXPECT_EQ(std::string(key.bytes, static_cast<size_t>(key.size)), "only");
  vorn_errno = 99;
  vorn_item next = vorn_next_key(db_, key);
  EXPECT_EQ(next.bytes, nullptr);
  EXPECT_EQ(vorn_errno, 0);
  std::free(key.bytes);
}

TEST_F(TraverseTest, NextKeyOfTheNullItemOrAnAbsentKeyIsNullWithoutCode) {
  db_builder b(B);
  b.put(only, "present", "value");
  open(b);
  std::string absent = "absent";
  for (vorn_item key : {vorn_item{nullptr, 0}, item(absent)}) {
    vorn_errno = 99;
    vorn_item next = vorn_next_key(db_, key);
    EXPECT_EQ(next.bytes, nullptr);
    EXPECT_EQ(next.size, 0);
    EXPECT_EQ(vorn_errno, 0);
  }
}

TEST_F(TraverseTest, FetchOfAnAbsentKeySetsNotFoundUntilTheNextCall) {
  db_builder b(B);
  b.put(only, "present", "value");
  open(b);
  std::string absent = "absent", present = "present";
  const std::vector<void (*)(vorn_db*, std::string&)> next_calls = {
      [](vorn_db* db, std::string&) { std::free(vorn_first_key(db).bytes); },
      [](vorn_db* db, std::string& k) { std::free(vorn_next_key(db, item(k)).bytes); },
      [](vorn_db* db, std::string& k) { std::free(vorn_fetch(db, item(k)).bytes); },
  };
  for (size_t i = 0; i < next_calls.size(); ++i) {
    vorn_item value = vorn_fetch(db_, item(absent));
    EXPECT_EQ(value.bytes, nullptr);
    EXPECT_EQ(value.size, 0);
    EXPECT_EQ(vorn_errno, VORN_E_NOT_FOUND);
    next_calls[i](db_, present);
    EXPECT_EQ(vorn_errno, 0) << "call " << i;
  }
}

// The null item is not the empty key: a fetch of it finds nothing, even in a
// database that holds the empty key.
TEST_F(TraverseTest, FetchOfTheNullItemFindsNothing) {
  db_builder b(B);
  b.put(only, "", "value of the empty key");
  open(b);
  vorn_item value = vorn_fetch(db_, vorn_item{nullptr, 0});
  EXPECT_EQ(value.bytes, nullptr);
  EXPECT_EQ(vorn_errno, VORN_E_NOT_FOUND);
  std::string empty;
  EXPECT_EQ(take(vorn_fetch(db_, item(empty))), "value of the empty key");
}

TEST_F(TraverseTest, EmptyKeyAndEmptyValueAreRealItems) {
  db_builder b(B);
  // Slot 3 holds the empty key; the other keys come after it.
  const std::string empty_valued = key_where("e", [](int32_t h) { return h % cap == 8; });
  const std::string last = key_where("l", [](int32_t h) { return h % cap == 15; });
  b.put(only, "", "value of the empty key");
  b.put(only, empty_valued, "");
  b.put(only, last, "x");
  open(b);

  EXPECT_EQ(traverse(db_), (std::vector<std::string>{"", empty_valued, last}));

  vorn_item first = vorn_first_key(db_);
  ASSERT_NE(first.bytes, nullptr);
  EXPECT_EQ(first.size, 0);
  EXPECT_EQ(take(vorn_fetch(db_, first)), "value of the empty key");
  vorn_item second = vorn_next_key(db_, first);
  EXPECT_EQ(std::string(second.bytes, static_cast<size_t>(second.size)), empty_valued);
  std::free(first.bytes);

  vorn_item value{nullptr, 0};
  EXPECT_EQ(allocations_of([&] { value = vorn_fetch(db_, second); }), std::vector<int64_t>{1});
  EXPECT_NE(value.bytes, nullptr);
  EXPECT_EQ(value.size, 0);
  EXPECT_EQ(vorn_errno, 0);
  std::free(value.bytes);
  std::free(second.bytes);
}

// Buckets in the order of the directory, not of the file; inside a bucket
// by entry index, not by the order of storing.
TEST_F(TraverseTest, KeysComeBucketByBucketThenByEntryIndex) {
  const int32_t earlier = 4 * B, later = 3 * B;  // directory entries 0 and 1
  const std::string in_earlier = key_where("a", [](int32_t h) { return (h >> 30) == 0; });
  const std::string at5 = key_where("b", [](int32_t h) { return (h >> 30) == 1 && h % cap == 5; });
  const std::string at2 = key_where("c", [](int32_t h) { return (h >> 30) == 1 && h % cap == 2; });
  db_builder b(B);
  b.bucket_at(earlier, 1);
  b.bucket_at(later, 1);
  b.dir({earlier, later});
  ASSERT_EQ(b.put(later, at5, "5"), 5);
  ASSERT_EQ(b.put(later, at2, "2"), 2);
  b.put(earlier, in_earlier, "0");
  open(b);
  EXPECT_EQ(traverse(db_), (std::vector<std::string>{in_earlier, at2, at5}));
}

// When the exhausted bucket is not the one cur_dir_index names (the write
// side can leave the handle so), no run is skipped: the bucket that
// cur_dir_index names is loaded and scanned from entry 0.
TEST_F(TraverseTest, ExhaustedBucketOtherThanTheIndexedOneHandsOverToIt) {
  const int32_t x = 3 * B, y = 4 * B;
  db_builder b(B);
  b.bucket_at(x, 1);
  b.bucket_at(y, 1);
  b.dir({x, y});
  const std::string in_x = key_where("x", [](int32_t h) { return (h >> 30) == 0; });
  const std::string in_y = key_where("y", [](int32_t h) { return (h >> 30) == 1; });
  b.put(x, in_x, "1");
  b.put(y, in_y, "2");
  open(b);
  load_bucket(db_, 0);
  db_->cur_dir_index = 1;
  vorn_item key{nullptr, 0};
  next_entry(db_, cap - 1, &key);
  ASSERT_NE(key.bytes, nullptr);
  EXPECT_EQ(take(key), in_y);
  EXPECT_EQ(db_->cur_slot->bucket_offset, y);
}

TEST_F(TraverseTest, SameKeyTwiceGivesEqualSeparateCopies) {
  db_builder b(B);
  b.put(only, "one", "1");
  b.put(only, "two", "2");
  open(b);
  std::string one = "one";
  vorn_item a = vorn_next_key(db_, item(one));
  vorn_item c = vorn_next_key(db_, item(one));
  ASSERT_NE(a.bytes, nullptr);
  ASSERT_NE(c.bytes, nullptr);
  EXPECT_NE(a.bytes, c.bytes);
  EXPECT_EQ(take(a), take(c));
}

// A malformed directory: bucket X in entries 0-1 and again in 6-7, bucket Y
// in 2-5. Each vorn_next_key finds its key again, which sets cur_dir_index
// to the key's own directory index, and the run skipping restarts from
// there. So X is not simply delivered once per run: what happens depends on
// the run that X's keys hash into.
class SplitRunTest : public TraverseTest {
 protected:
  static constexpr int32_t x = 3 * B, y = 4 * B;

  // X's keys hash into entries lo..hi; Y's into 2..5.
  void build(int32_t lo, int32_t hi) {
    db_builder b(B);
    b.bucket_at(x, 1);
    b.bucket_at(y, 2);
    b.dir({x, x, y, y, y, y, x, x});
    auto in = [](int32_t l, int32_t h) {
      return [=](int32_t hash) { return (hash >> 28) >= l && (hash >> 28) <= h; };
    };
    x_keys_ = place(b, x, {key_where("x1-", in(lo, hi)), key_where("x2-", in(lo, hi))});
    y_keys_ = place(b, y, {key_where("y1-", in(2, 5)), key_where("y2-", in(2, 5))});
    open(b);
  }
  // Stores the keys and returns them in entry order.
  static std::vector<std::string> place(db_builder& b, int32_t bucket_offset,
                                        std::vector<std::string> keys) {
    const int32_t s0 = b.put(bucket_offset, keys[0], "v" + keys[0]);
    const int32_t s1 = b.put(bucket_offset, keys[1], "v" + keys[1]);
    if (s1 < s0) std::swap(keys[0], keys[1]);
    return keys;
  }

  std::vector<std::string> x_keys_, y_keys_;
};

// The dump records of `keys`, each stored with the value "v" + key.
std::string records_of(const std::vector<std::string>& keys) {
  std::string out;
  auto length = [&](size_t n) {
    uint8_t bytes[4];
    put32(bytes, static_cast<int32_t>(n));
    out.append(reinterpret_cast<const char*>(bytes), 4);
  };
  for (const std::string& k : keys) {
    length(k.size());
    out += k;
    length(k.size() + 1);
    out += "v" + k;
  }
  return out;
}

// The export writes what the traversal delivers, and fails: Y's two pairs
// are missing.
TEST_F(SplitRunTest, KeysHashingIntoTheLastRunAreDeliveredOnceAndYNever) {
  build(6, 7);
  EXPECT_EQ(traverse(db_), x_keys_);

  std::string out;
  vorn_dump_info info{};
  EXPECT_EQ(dump_to_memory(db_, &out, 0, &info), -1);
  EXPECT_EQ(vorn_errno, VORN_E_ILLEGAL_DATA);
  ASSERT_GE(out.size(), 148u);
  EXPECT_EQ(out.substr(148), records_of(x_keys_));
  EXPECT_EQ(info.written, 2);
  EXPECT_EQ(info.held, 4);
}

TEST_F(SplitRunTest, KeysHashingIntoTheFirstRunMakeAnEndlessTraversal) {
  build(0, 1);
  const std::vector<std::string> round = {x_keys_[0], x_keys_[1], y_keys_[0], y_keys_[1]};
  const std::vector<std::string> keys = traverse(db_, 20);
  ASSERT_EQ(keys.size(), 20u);  // never ends: X, Y, X, Y, ...
  for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(keys[i], round[i % 4]) << i;

  // The export notices that the traversal has come round to entries it
  // delivered before and stops with code 18, within a few rounds and long
  // before the bound on what the file can hold (3 runs of 22 slots).
  std::string out;
  vorn_errno = 0;
  EXPECT_EQ(dump_to_memory(db_, &out), -1);
  EXPECT_EQ(vorn_errno, VORN_E_ILLEGAL_DATA);
  ASSERT_GE(out.size(), 148u);
  std::vector<std::string> written;
  size_t keys_written = 0;
  for (size_t n = round.size() + 1; n <= 3 * round.size(); ++n) {
    written.clear();
    for (size_t i = 0; i < n; ++i) written.push_back(round[i % round.size()]);
    if (out.substr(148) == records_of(written)) keys_written = n;
  }
  EXPECT_NE(keys_written, 0u) << "the dump is not X, Y, X, Y, ... cut within three rounds";
}

}  // namespace
}  // namespace vorn::test

namespace vorn::test {
namespace {

// Deleting the current key of a walk ends the walk early, as vorn.3 says;
// the pattern it shows (note the keys, delete them after the walk) deletes
// every one.
TEST(TraverseWhileDeleting, DeletingTheCurrentKeyEndsTheWalkNotingThemFirstDoesNot) {
  temp_dir dir;
  vorn_db* db = vorn_open(dir.path("db").c_str(), 512, VORN_OPEN_NEW, 0600, nullptr);
  ASSERT_NE(db, nullptr);
  auto store_all = [&] {
    for (int i = 0; i < 200; ++i) {
      const std::string key = "key" + std::to_string(i), value = "v";
      ASSERT_EQ(vorn_store(db, vorn::test::item(key), vorn::test::item(value), VORN_REPLACE), 0);
    }
  };
  store_all();
  int deleted = 0;
  for (vorn_item k = vorn_first_key(db); k.bytes != nullptr;) {
    deleted += vorn_delete(db, k) == 0 ? 1 : 0;
    vorn_item next = vorn_next_key(db, k);
    std::free(k.bytes);
    k = next;
  }
  EXPECT_LT(deleted, 200) << "the walk went on past a deleted key";

  store_all();
  std::vector<vorn_item> doomed;
  for (vorn_item k = vorn_first_key(db); k.bytes != nullptr;) {
    vorn_item next = vorn_next_key(db, k);
    doomed.push_back(k);
    k = next;
  }
  EXPECT_EQ(doomed.size(), 200u);
  for (vorn_item k : doomed) {
    EXPECT_EQ(vorn_delete(db, k), 0);
    std::free(k.bytes);
  }
  EXPECT_EQ(vorn_first_key(db).bytes, nullptr);
  vorn_close(db);
}

}  // namespace
}  // namespace vorn::test
