// The public write operations: what vorn_store, vorn_delete and vorn_sync
// return and leave in vorn_errno, what the file holds afterwards, and how a
// delete keeps every remaining key reachable from its home slot.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tests/support/built_db.h"
#include "tests/support/checked.h"
#include "tests/support/fatal.h"
#include "tests/support/flat_dump.h"
#include "tests/support/items.h"
#include "tests/update/update_fixture.h"

namespace vorn::test {
namespace {

// The value stored under key, or "(none)" with the fetch's code.
std::string fetched(vorn_db* db, const std::string& key) {
  const vorn_item v = vorn_fetch(db, item(key));
  if (v.bytes == nullptr) return "(none, code " + std::to_string(vorn_errno) + ")";
  std::string s(v.bytes, static_cast<size_t>(v.size));
  std::free(v.bytes);
  return s;
}

enum class op { insert, replace, remove };

struct step {
  op what;
  std::string key;
  std::string value;
  int want_result;
  int32_t want_code;
};

struct rules_case {
  const char* name;
  std::vector<step> steps;
  std::map<std::string, std::string> pairs_after;
};

int run(vorn_db* db, const step& s) {
  switch (s.what) {
    case op::insert:
      return vorn_store(db, item(s.key), item(s.value), VORN_INSERT);
    case op::replace:
      return vorn_store(db, item(s.key), item(s.value), VORN_REPLACE);
    case op::remove:
      return vorn_delete(db, item(s.key));
  }
  return -2;
}

const std::string big(1300, 'v');  // a value of several 512-byte blocks

class StoreRules : public writer_test, public ::testing::WithParamInterface<rules_case> {};

INSTANTIATE_TEST_SUITE_P(
    Cases, StoreRules,
    ::testing::Values(
        rules_case{"insert_then_insert_again_keeps_the_first_value",
                   {{op::insert, "k", "one", 0, VORN_OK}, {op::insert, "k", "two", 1, VORN_E_CANT_REPLACE}},
                   {{"k", "one"}}},
        rules_case{"replace_changes_the_value_and_size",
                   {{op::insert, "k", "one", 0, VORN_OK},
                    {op::replace, "k", big, 0, VORN_OK},
                    {op::replace, "k", "", 0, VORN_OK}},
                   {{"k", ""}}},
        rules_case{"replace_of_an_absent_key_inserts",
                   {{op::replace, "k", "one", 0, VORN_OK}}, {{"k", "one"}}},
        rules_case{"empty_key_and_empty_value_are_real_items",
                   {{op::insert, "", "", 0, VORN_OK},
                    {op::insert, "", "x", 1, VORN_E_CANT_REPLACE},
                    {op::insert, "e", "", 0, VORN_OK}},
                   {{"", ""}, {"e", ""}}},
        rules_case{"delete_removes_only_its_key",
                   {{op::insert, "a", "1", 0, VORN_OK},
                    {op::insert, "b", "2", 0, VORN_OK},
                    {op::remove, "a", "", 0, VORN_OK},
                    {op::remove, "a", "", -1, VORN_E_NOT_FOUND}},
                   {{"b", "2"}}},
        rules_case{"a_deleted_key_can_be_stored_again",
                   {{op::insert, "a", big, 0, VORN_OK},
                    {op::remove, "a", "", 0, VORN_OK},
                    {op::insert, "a", "back", 0, VORN_OK}},
                   {{"a", "back"}}},
        rules_case{"delete_of_a_key_never_stored",
                   {{op::insert, "a", "1", 0, VORN_OK}, {op::remove, "abc", "", -1, VORN_E_NOT_FOUND}},
                   {{"a", "1"}}},
        rules_case{"keys_with_a_common_prefix_stay_apart",
                   {{op::insert, "abcd1", "1", 0, VORN_OK},
                    {op::insert, "abcd2", "2", 0, VORN_OK},
                    {op::replace, "abcd2", "22", 0, VORN_OK},
                    {op::remove, "abcd1", "", 0, VORN_OK}},
                   {{"abcd2", "22"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(StoreRules, ResultsCodesAndTheFileAfterward) {
  for (const step& s : GetParam().steps) {
    vorn_errno = 99;  // every call sets its own code, 0 on success
    EXPECT_EQ(run(db_, s), s.want_result) << s.key;
    EXPECT_EQ(vorn_errno, s.want_code) << s.key;
  }
  for (const auto& [key, value] : GetParam().pairs_after) EXPECT_EQ(fetched(db_, key), value);
  vorn_close(db_);
  db_ = nullptr;
  const file_report r = check_file(file(), true, true);
  EXPECT_TRUE(r.problems.empty()) << r.text();
  EXPECT_EQ(r.pairs, GetParam().pairs_after);
}

// Calls refused before anything changes: the file stays byte for byte the
// same, and the data of an illegal item is never read (the sanitizers would
// see a read past `tiny`).
TEST_F(writer_test, RefusedCallsChangeNothing) {
  ASSERT_EQ(vorn_store(db_, item("k"), item("v"), VORN_INSERT), 0);
  char tiny[1] = {'x'};
  const std::string k = "k", k2 = "k2", v = "v", w = "w";
  const vorn_item none{nullptr, 0};
  struct refused {
    const char* name;
    vorn_item key, value;
    int32_t flags;
    int32_t want_code;
  } cases[] = {
      {"null key", none, item(v), VORN_INSERT, VORN_E_ILLEGAL_DATA},
      {"null value", item(k2), none, VORN_REPLACE, VORN_E_ILLEGAL_DATA},
      {"negative key size", {tiny, -1}, item(v), VORN_INSERT, VORN_E_ILLEGAL_DATA},
      {"negative value size", item(k2), {tiny, -5}, VORN_INSERT, VORN_E_ILLEGAL_DATA},
      {"sizes beyond 2^31 - 1", {tiny, INT32_MAX}, {tiny, 1}, VORN_INSERT, VORN_E_ILLEGAL_DATA},
      {"existing key without replace", item(k), item(w), VORN_INSERT, VORN_E_CANT_REPLACE},
  };
  const std::vector<uint8_t> before = file();
  platform::reset();
  for (const refused& c : cases) {
    const int result = vorn_store(db_, c.key, c.value, c.flags);
    EXPECT_EQ(result, c.want_code == VORN_E_CANT_REPLACE ? 1 : -1) << c.name;
    EXPECT_EQ(vorn_errno, c.want_code) << c.name;
  }
  EXPECT_EQ(vorn_delete(db_, none), -1);
  EXPECT_EQ(vorn_errno, VORN_E_NOT_FOUND);
  EXPECT_EQ(platform::calls(platform::call::write), 0);
  EXPECT_EQ(file(), before);
  EXPECT_EQ(fetched(db_, "k"), "v");
}

// A key of negative size names no pair, even where a damaged entry claims
// that size under the same hash: no comparison or read is made with it.
TEST_F(writer_test, KeysOfNegativeSizeAreAbsent) {
  char bytes[4] = {'a', 'b', 'c', 'd'};
  const vorn_item negative{bytes, -1};
  const int32_t slot = put_entry(compute_hash(bytes, -1), 600);
  const bucket_entry e = bucket(cur()).entry(slot);
  e.set_key_size(-1);
  std::memcpy(e.key_prefix_addr(), bytes, 4);
  bucket(cur()).set_entry_count(1);
  EXPECT_EQ(vorn_fetch(db_, negative).bytes, nullptr);
  EXPECT_EQ(vorn_errno, VORN_E_NOT_FOUND);
  EXPECT_EQ(vorn_next_key(db_, negative).bytes, nullptr);
  EXPECT_EQ(vorn_delete(db_, negative), -1);
  EXPECT_EQ(vorn_errno, VORN_E_NOT_FOUND);
}

std::map<std::string, std::string> pairs_of(const std::string& path) {
  return check_file(read_file(path), true, true).pairs;
}

// A bucket whose entry_count lies outside what its slots can hold is
// damage: a store or delete there ends with "illegal data" instead of
// counting past the limits of the field. The damage is in memory only: the
// file keeps its pair, and the handle refuses further changes.
TEST_F(writer_test, EntryCountsOutsideTheBucketAreIllegalData) {
  struct damage {
    const char* name;
    int32_t count;
    op what;
  } cases[] = {
      {"store, count at the largest value", INT32_MAX, op::insert},
      {"store, count at the capacity", 22, op::insert},
      {"store, negative count", -1, op::insert},
      {"delete, count 0", 0, op::remove},
      {"delete, count at the smallest value", INT32_MIN, op::remove},
      {"delete, count past the capacity", 23, op::remove},
  };
  for (const damage& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    ASSERT_EQ(header().bucket_capacity(), 22);
    ASSERT_EQ(vorn_store(db_, item("k"), item("v"), VORN_INSERT), 0);
    const std::vector<uint8_t> before = file();
    load_bucket(db_, 0);
    bucket(cur()).set_entry_count(c.count);
    const step s{c.what, c.what == op::insert ? "new" : "k", "w", 0, 0};
    int result = 0;
    EXPECT_TRUE(ended_with(catch_fatal(db_, [&] { result = run(db_, s); }), "illegal data",
                           VORN_E_ILLEGAL_DATA, false));
    EXPECT_EQ(result, -1);
    EXPECT_EQ(run(db_, s), -1);
    EXPECT_EQ(vorn_errno, VORN_E_FAILED_HANDLE);
    // The record of a store may have reached free space; nothing more.
    EXPECT_EQ(pairs_of(path_), (std::map<std::string, std::string>{{"k", "v"}}));
    if (c.what == op::remove) {
      EXPECT_EQ(file(), before);
    }
  }
  vorn_close(db_);
  db_ = vorn_open(path_.c_str(), 0, VORN_OPEN_WRITE, 0600, nullptr);
  ASSERT_NE(db_, nullptr);
  EXPECT_EQ(fetched(db_, "k"), "v");
}

// Every call of the public API that takes a handle, with what it returns on
// failure.
struct api_call {
  const char* name;
  std::function<bool(vorn_db*)> failed;  // makes the call; true when it failed
};

const std::vector<api_call>& every_call() {
  static const std::vector<api_call> calls = {
      {"vorn_store", [](vorn_db* db) { return vorn_store(db, item("k0"), item("w"), VORN_REPLACE) == -1; }},
      {"vorn_delete", [](vorn_db* db) { return vorn_delete(db, item("k0")) == -1; }},
      {"vorn_fetch", [](vorn_db* db) { return vorn_fetch(db, item("k0")).bytes == nullptr; }},
      {"vorn_first_key", [](vorn_db* db) { return vorn_first_key(db).bytes == nullptr; }},
      {"vorn_next_key", [](vorn_db* db) { return vorn_next_key(db, item("k0")).bytes == nullptr; }},
      {"vorn_sync", [](vorn_db* db) { return vorn_sync(db) == -1; }},
      {"vorn_dump_stream",
       [](vorn_db* db) {
         std::string out;
         return dump_to_memory(db, &out) == -1 && out.empty();
       }},
      {"vorn_dump",
       [](vorn_db* db) {
         temp_dir dir;
         return vorn_dump(db, dir.path("d").c_str(), VORN_OPEN_CREATE, 0600) == -1 && !file_exists(dir.path("d"));
       }},
      {"vorn_load_stream",
       [](vorn_db* db) {
         std::string dump = make_dump({{"n", "v"}});
         std::FILE* in = fmemopen(dump.data(), dump.size(), "rb");
         const bool failed = vorn_load_stream(db, in, VORN_INSERT, nullptr) == -1;
         std::fclose(in);
         return failed;
       }},
      {"vorn_stat",
       [](vorn_db* db) {
         vorn_stat_info info{};
         return vorn_stat(db, &info) == -1;
       }},
      {"vorn_check", [](vorn_db* db) { return vorn_check(db, nullptr, nullptr) == -1; }},
  };
  return calls;
}

// Each write, positioning, allocation and sync of a store that splits its
// bucket, made to fail in turn: the store returns -1 with the code of the
// step, the fatal callback hears of it once, and the handle refuses every
// later call with VORN_E_FAILED_HANDLE (without a word to the callback)
// until it is closed. The file is then what a process cut off at that step
// leaves: it holds the pairs of before the store or of after it, nothing
// damaged, and a writer goes on with it.
TEST(FailedChange, HandleRefusesUntilClosedAndTheFileHoldsBeforeOrAfter) {
  temp_dir dir;
  const std::string path = dir.path("w.db");
  vorn_db* db = vorn_open(path.c_str(), 512, VORN_OPEN_CREATE, 0600, nullptr);
  ASSERT_NE(db, nullptr);
  for (int i = 0; i < 22; ++i) ASSERT_TRUE(store_new(db, "k" + std::to_string(i), "v"));
  vorn_close(db);
  const std::vector<uint8_t> start = read_file(path);
  const std::map<std::string, std::string> before = pairs_of(path);
  std::map<std::string, std::string> after = before;
  after["new"] = "value";

  struct kind {
    platform::call what;
    const char* message;
    int32_t code;
  };
  const kind kinds[] = {
      {platform::call::write, "write error", VORN_E_WRITE},
      {platform::call::lseek, "lseek error", VORN_E_SEEK},
      {platform::call::alloc, "malloc error", VORN_E_NOMEM},
      {platform::call::fdatasync, "write error", VORN_E_WRITE},
  };
  auto open_warm = [&] {
    write_file(path, start);
    vorn_db* h = vorn_open(path.c_str(), 0, VORN_OPEN_WRITE | VORN_FLAG_SYNC, 0600, keep_fatal_message);
    if (h != nullptr) std::free(vorn_fetch(h, item("k0")).bytes);  // the cache is made
    platform::reset();
    return h;
  };
  for (const kind& k : kinds) {
    db = open_warm();
    ASSERT_NE(db, nullptr);
    ASSERT_TRUE(store_new(db, "new", "value"));
    const long n = platform::calls(k.what);
    vorn_close(db);
    ASSERT_GT(n, 0) << k.message << ": the store never makes that call";
    ASSERT_EQ(pairs_of(path), after);
    for (long nth = 1; nth <= n; ++nth) {
      SCOPED_TRACE(std::string(k.message) + ", call " + std::to_string(nth) + " of " + std::to_string(n));
      db = open_warm();
      ASSERT_NE(db, nullptr);
      const long blocks = platform::live_allocations();
      platform::fail_nth(k.what, nth);
      EXPECT_EQ(vorn_store(db, item("new"), item("value"), VORN_INSERT), -1);
      EXPECT_EQ(vorn_errno, k.code);
      platform::reset();
      EXPECT_EQ(take_fatal_messages(), std::vector<std::string>{k.message});
      EXPECT_LE(platform::live_allocations(), blocks) << "a buffer of the failed store stayed";
      for (const api_call& c : every_call()) {
        vorn_errno = VORN_OK;
        EXPECT_TRUE(c.failed(db)) << c.name;
        EXPECT_EQ(vorn_errno, VORN_E_FAILED_HANDLE) << c.name;
      }
      EXPECT_TRUE(take_fatal_messages().empty());
      vorn_close(db);
      // As after a cut: at most free-space records left stale or space past
      // eof_offset, which a rebuild repairs.
      const std::map<std::string, std::string> pairs = pairs_of(path);
      EXPECT_TRUE(pairs == before || pairs == after) << pairs.size() << " pairs";
      const check_counts checked = check_path(path);
      EXPECT_EQ(checked.damaging, 0) << checked.text;
      db = vorn_open(path.c_str(), 0, VORN_OPEN_WRITE, 0600, nullptr);
      ASSERT_NE(db, nullptr);
      EXPECT_EQ(vorn_store(db, item("later"), item("x"), VORN_INSERT), 0);
      EXPECT_EQ(fetched(db, "later"), "x");
      vorn_close(db);
    }
  }
}

TEST_F(writer_test, ReaderHandlesRefuseChangesAndSyncNothing) {
  ASSERT_EQ(vorn_store(db_, item("k"), item("v"), VORN_INSERT), 0);
  vorn_close(db_);
  db_ = vorn_open(path_.c_str(), 0, VORN_OPEN_READ, 0600, nullptr);
  ASSERT_NE(db_, nullptr);
  const std::vector<uint8_t> before = file();
  platform::reset();
  EXPECT_EQ(vorn_store(db_, item("n"), item("v"), VORN_INSERT), -1);
  EXPECT_EQ(vorn_errno, VORN_E_READER_STORE);
  EXPECT_EQ(vorn_store(db_, item("k"), item("w"), VORN_REPLACE), -1);
  EXPECT_EQ(vorn_errno, VORN_E_READER_STORE);
  EXPECT_EQ(vorn_delete(db_, item("k")), -1);
  EXPECT_EQ(vorn_errno, VORN_E_READER_DELETE);
  vorn_errno = 99;
  EXPECT_EQ(vorn_sync(db_), 0);
  EXPECT_EQ(vorn_errno, VORN_OK);
  EXPECT_EQ(platform::calls(platform::call::write), 0);
  EXPECT_EQ(platform::calls(platform::call::fsync), 0);
  EXPECT_EQ(file(), before);
  EXPECT_EQ(fetched(db_, "k"), "v");
}

TEST_F(writer_test, SyncAsksTheSystemOnceAndReportsItsFailure) {
  platform::reset();
  EXPECT_EQ(vorn_sync(db_), 0);
  EXPECT_EQ(platform::calls(platform::call::fsync), 1);
  platform::reset();
  platform::fail_nth(platform::call::fsync, 1);
  EXPECT_EQ(vorn_sync(db_), -1);
  EXPECT_EQ(vorn_errno, VORN_E_WRITE);
}

// Keys "g0", "g1", ... whose home slot in a 22-slot bucket is `home`, one
// per call, none handed out twice.
class home_keys {
 public:
  std::string next(int32_t home) {
    for (;; ++n_) {
      std::string key = "g" + std::to_string(n_);
      if (compute_hash(key.data(), static_cast<int32_t>(key.size())) % 22 == home) {
        ++n_;
        return key;
      }
    }
  }

 private:
  int n_ = 0;
};

struct gap_case {
  const char* name;
  std::vector<int32_t> homes;  // one key each, stored in this order
  std::vector<int32_t> deleted;  // positions in `homes`, deleted in this order
  std::map<int32_t, int32_t> layout;  // slot -> position in `homes` afterwards
};

class GapClosing : public writer_test, public ::testing::WithParamInterface<gap_case> {};

// The fresh 512-byte database has one bucket of 22 slots (at offset 1024)
// that every key goes to while it holds fewer than 22.
INSTANTIATE_TEST_SUITE_P(
    Cases, GapClosing,
    ::testing::Values(
        // Slots 21, 0, 1, 2 hold homes 21, 21, 0, 1: each moves back by one.
        gap_case{"run_across_the_wrap_moves_back", {21, 21, 0, 1, 20}, {0},
                 {{20, 4}, {21, 1}, {0, 2}, {1, 3}}},
        // An entry at its home, and one whose home lies after the gap, stay.
        gap_case{"entries_not_cut_off_stay", {21, 0, 0, 1}, {0}, {{0, 1}, {1, 2}, {2, 3}}},
        gap_case{"second_delete_then_closes_the_run", {21, 0, 0, 1}, {0, 1}, {{0, 2}, {1, 3}}},
        // Home 21 at slot 1 skips over slot 0 (home 0, at its home) to the gap.
        gap_case{"entry_skips_one_that_stays", {21, 21, 21, 0}, {0}, {{21, 1}, {0, 2}, {1, 3}}},
        gap_case{"delete_at_the_end_of_the_run", {21, 21, 0}, {2}, {{21, 0}, {0, 1}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(GapClosing, EveryKeyStaysReachableAndClearedSlotsKeepNoTrace) {
  const gap_case& c = GetParam();
  home_keys keys;
  std::vector<std::string> stored;
  for (int32_t home : c.homes) {
    stored.push_back(keys.next(home));
    ASSERT_EQ(vorn_store(db_, item(stored.back()), item("value of " + stored.back()), VORN_INSERT), 0);
  }
  for (int32_t d : c.deleted) ASSERT_EQ(vorn_delete(db_, item(stored[d])), 0);

  std::vector<uint8_t> f = file();
  const bucket b(f.data() + 1024);
  ASSERT_EQ(b.entry_count(), static_cast<int32_t>(c.layout.size()));
  for (int32_t slot = 0; slot < 22; ++slot) {
    const bucket_entry e = b.entry(slot);
    const auto want = c.layout.find(slot);
    if (want == c.layout.end()) {
      EXPECT_EQ(e.hash(), -1) << "slot " << slot;
      for (int i = 4; i < VORN_ENTRY_BYTES; ++i) EXPECT_EQ(e.bytes()[i], 0) << "slot " << slot;
      continue;
    }
    const std::string& key = stored[want->second];
    EXPECT_EQ(e.hash(), compute_hash(key.data(), static_cast<int32_t>(key.size()))) << "slot " << slot;
  }
  for (size_t i = 0; i < stored.size(); ++i) {
    const bool gone = std::find(c.deleted.begin(), c.deleted.end(), static_cast<int32_t>(i)) != c.deleted.end();
    EXPECT_EQ(fetched(db_, stored[i]), gone ? "(none, code 15)" : "value of " + stored[i]);
  }
  const file_report r = check_file(f, true, true);
  EXPECT_TRUE(r.problems.empty()) << r.text();
}

struct workload_case {
  int32_t block_size;
  int32_t free_to_header;
  int32_t min_doublings;
};

class StoreWorkload : public ::testing::TestWithParam<workload_case> {};

INSTANTIATE_TEST_SUITE_P(Sizes, StoreWorkload,
                         ::testing::Values(workload_case{512, 0, 1}, workload_case{1024, 0, 0},
                                           workload_case{4096, 0, 0}, workload_case{512, 1, 1}),
                         [](const auto& info) {
                           return std::to_string(info.param.block_size) +
                                  (info.param.free_to_header ? "_free_to_header" : "");
                         });

// Random stores, replaces and deletes against a map: enough keys for several
// directory doublings, values up to several blocks, keys of every byte value.
// Afterwards the file keeps every rule of the format and holds exactly the
// map's pairs.
TEST_P(StoreWorkload, FileHoldsExactlyThePairsOfAModel) {
  temp_dir dir;
  const std::string path = dir.path("w.db");
  vorn_db* db = vorn_open(path.c_str(), GetParam().block_size, VORN_OPEN_CREATE, 0600, nullptr);
  ASSERT_NE(db, nullptr);
  db->free_to_header = GetParam().free_to_header;
  std::mt19937 rng(GetParam().block_size + GetParam().free_to_header);
  auto bytes = [&rng](size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng() & 0xFF);
    return s;
  };
  std::map<std::string, std::string> model;
  std::vector<std::string> keys;
  const int32_t fresh_bits = header_of(db).dir_bits();
  for (int i = 0; i < 6000; ++i) {
    const uint32_t pick = rng() % 10;
    const size_t value_len = rng() % 20 == 0 ? 2 * GetParam().block_size + rng() % 3000 : rng() % 40;
    if (pick < 6 || keys.empty()) {
      std::string key = bytes(rng() % 12);
      const bool had = model.count(key) != 0;
      std::string value = bytes(value_len);
      ASSERT_EQ(vorn_store(db, item(key), item(value), VORN_INSERT), had ? 1 : 0);
      if (!had) {
        model[key] = value;
        keys.push_back(key);
      }
    } else {
      const std::string key = keys[rng() % keys.size()];
      const bool had = model.count(key) != 0;
      if (pick < 8) {
        std::string value = bytes(value_len);
        ASSERT_EQ(vorn_store(db, item(key), item(value), VORN_REPLACE), 0);
        model[key] = value;
      } else {
        ASSERT_EQ(vorn_delete(db, item(key)), had ? 0 : -1);
        model.erase(key);
      }
    }
  }
  EXPECT_GE(header_of(db).dir_bits() - fresh_bits, GetParam().min_doublings);
  vorn_close(db);
  const file_report r = check_file(read_file(path), true, true);
  EXPECT_TRUE(r.problems.empty()) << r.text();
  EXPECT_EQ(r.pairs, model);
  const check_counts checked = check_path(path);
  EXPECT_EQ(checked.problems, 0) << checked.text;
}

}  // namespace
}  // namespace vorn::test
