// The salvage (vorn_export with VORN_DUMP_SALVAGE): on a sound file the
// export, byte for byte; on damaged files every pair that can be read, in
// its rounds (named buckets in traversal order, then entries whose stored
// hash alone is damaged, then buckets no directory entry names), never a key
// twice, never a freed bucket, never a fatal error, with each kind of damage
// counted.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "tests/support/built_db.h"
#include "tests/support/churn.h"
#include "tests/support/db_builder.h"
#include "tests/support/flat_dump.h"
#include "tests/support/items.h"
#include "tests/support/temp_dir.h"
#include "vorn/core/platform.h"
#include "vorn/vorn.h"

namespace vorn::test {
namespace {

using platform::call;

constexpr int32_t B = 512;
constexpr int32_t only = 2 * B;
constexpr int32_t cap = 22;

struct salvaged {
  int result;
  vorn_dump_info info;
  std::string bytes;
  pair_list pairs;
};

salvaged salvage(vorn_db* db) {
  salvaged s{};
  s.result = dump_to_memory(db, &s.bytes, VORN_DUMP_SALVAGE, &s.info);
  std::string why;
  EXPECT_TRUE(parse_dump(s.bytes, &s.pairs, &why)) << why;
  return s;
}

TEST(Salvage, OfASoundFileIsItsExport) {
  temp_dir dir;
  std::vector<std::string> paths = {std::string(VORN_SOURCE_DIR) + "/examples/example.vorn"};
  for (int32_t block : {512, 4096}) {
    paths.push_back(dir.path("churned-" + std::to_string(block)));
    churn(paths.back(), block, 5000);
  }
  db_builder(B).write(dir.path("fresh"));
  paths.push_back(dir.path("fresh"));
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    vorn_db* db = vorn_open(path.c_str(), 0, VORN_OPEN_READ, 0, nullptr);
    ASSERT_NE(db, nullptr);
    std::string exported;
    const int pairs = dump_to_memory(db, &exported);
    ASSERT_GE(pairs, 0) << vorn_strerror(vorn_errno);
    const salvaged s = salvage(db);
    EXPECT_EQ(s.result, pairs);
    EXPECT_EQ(s.bytes, exported);
    EXPECT_EQ(s.info.written, pairs);
    EXPECT_EQ(s.info.held, pairs);
    EXPECT_EQ(s.info.unreadable, 0);
    for (int kind = 0; kind < VORN_DAMAGE_KINDS; ++kind)
      EXPECT_EQ(s.info.damage[kind], 0) << vorn_damage_text(kind);
    vorn_close(db);
  }
}

// Keys whose home slots in the one bucket of a fresh layout are 2, 9 and 16,
// so that each is found from its home slot.
std::string key_at_home(const char* prefix, int32_t slot) {
  return key_where(prefix, [=](int32_t h) { return h % cap == slot; });
}
const std::string a = key_at_home("alpha-", 2), b = key_at_home("bravo-", 9),
                  c = key_at_home("charlie-", 16);

// a, b and c in one bucket, b's entry as `damage` leaves it.
db_builder three_pairs(
    const std::function<void(db_builder&, int32_t b_slot, int32_t b_record)>& damage) {
  db_builder d(B);
  d.put(only, a, "value a");
  const int32_t record = static_cast<int32_t>(d.length());
  const int32_t slot = d.put(only, b, "value b");
  d.put(only, c, "value c");
  damage(d, slot, record);
  return d;
}

void set_hash(db_builder& d, int32_t slot, int32_t record, int32_t hash) {
  d.entry(only, slot, {hash, b.substr(0, 4), record, static_cast<int32_t>(b.size()), 7});
}

// The header's free table holds one span.
void free_span_in_header(db_builder& d, int32_t offset, int32_t size) {
  d.header().set_count(1);
  d.put32_at(44, size);
  d.put32_at(48, offset);
}

// X at 3B names directory entries 0..63, Y at 4B 64..127; two keys each.
struct two_buckets {
  db_builder d{B};
  std::vector<std::string> x_keys, y_keys;
  two_buckets() {
    d.bucket_at(3 * B, 1);
    d.bucket_at(4 * B, 1);
    d.dir_run(0, 63, 3 * B);
    d.dir_run(64, 127, 4 * B);
    x_keys = keys_where("x", 2, leading_bits(1, 0));
    y_keys = keys_where("y", 2, leading_bits(1, 1));
    for (const std::string& k : x_keys) d.put(3 * B, k, "in x " + k);
    for (const std::string& k : y_keys) d.put(4 * B, k, "in y " + k);
  }
  pair_list pairs(const std::vector<std::string>& keys, const char* where) const {
    pair_list out;
    for (const std::string& k : keys) out.emplace_back(k, std::string(where) + k);
    return out;
  }
};

struct damage_case {
  const char* what;
  std::function<db_builder()> build;
  pair_list pairs;  // in the order written
  // Per kind; -1: not looked at (the survey's other problems).
  std::array<int64_t, VORN_DAMAGE_KINDS> damage;
};

constexpr int64_t any = -1;

std::vector<damage_case> damage_cases() {
  const pair_list abc = {{a, "value a"}, {b, "value b"}, {c, "value c"}};
  const pair_list ac_b = {{a, "value a"}, {c, "value c"}, {b, "value b"}};
  const pair_list ac = {{a, "value a"}, {c, "value c"}};
  std::vector<damage_case> cases = {
      {"sound",
       [] { return three_pairs([](db_builder&, int32_t, int32_t) {}); },
       abc,
       {0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"a stored hash one bit off: written after the named buckets",
       [] {
         return three_pairs(
             [](db_builder& d, int32_t s, int32_t r) { set_hash(d, s, r, hash_of(b) ^ 4); });
       },
       ac_b,
       {0, 0, 0, 0, 0, 1, 0, 0, any}},
      {"a stored hash made negative",
       [] {
         return three_pairs([](db_builder& d, int32_t s, int32_t r) {
           set_hash(d, s, r, hash_of(b) | INT32_MIN);
         });
       },
       ac_b,
       {0, 0, 0, 0, 0, 1, 0, 0, any}},
      {"a stored hash off whose record lies in free space: a deleted pair stays deleted",
       [] {
         return three_pairs([](db_builder& d, int32_t s, int32_t r) {
           set_hash(d, s, r, hash_of(b) ^ 4);
           free_span_in_header(d, r, static_cast<int32_t>(b.size()) + 7);
         });
       },
       ac,
       {0, 0, 0, 1, 0, 0, 0, 0, any}},
      {"a key byte damaged in the key prefix",
       [] {
         return three_pairs([](db_builder& d, int32_t, int32_t r) { d.bytes_at(r + 1, "#"); });
       },
       ac,
       {0, 0, 0, 1, 0, 0, 0, 0, any}},
      {"a record outside the file",
       [] {
         return three_pairs([](db_builder& d, int32_t s, int32_t) {
           d.entry(only, s,
                   {hash_of(b), b.substr(0, 4), 100000, static_cast<int32_t>(b.size()), 7});
         });
       },
       ac,
       {0, 0, 1, 0, 0, 0, 0, 0, any}},
      {"sizes that make no record",
       [] {
         return three_pairs([](db_builder& d, int32_t s, int32_t r) {
           d.entry(only, s, {hash_of(b), b.substr(0, 4), r, -5, 7});
         });
       },
       ac,
       {0, 1, 0, 0, 0, 0, 0, 0, any}},
      {"a key stored twice",
       [] { return three_pairs([](db_builder& d, int32_t, int32_t) { d.put(only, b, "again"); }); },
       abc,
       {0, 0, 0, 0, 0, 0, 1, 0, any}},
  };
  cases.push_back({"the empty key stored twice",
                   [] {
                     db_builder d(B);
                     d.put(only, "", "first", placement().in_slot(3));
                     d.put(only, "", "second", placement().in_slot(4));
                     return d;
                   },
                   {{"", "first"}},
                   {0, 0, 0, 0, 0, 0, 1, 0, any}});
  const two_buckets t;
  pair_list x_then_y = t.pairs(t.x_keys, "in x ");
  for (const auto& p : t.pairs(t.y_keys, "in y ")) x_then_y.push_back(p);
  cases.push_back({"a directory entry damaged: its bucket is named by none",
                   [] {
                     two_buckets u;
                     u.d.dir_run(64, 127, 40 * B);
                     return u.d;
                   },
                   x_then_y,
                   {1, 0, 0, 0, 0, 0, 0, 2, any}});
  cases.push_back({"a bucket named by none that lies in free space is not taken",
                   [] {
                     two_buckets u;
                     u.d.dir_run(64, 127, 40 * B);
                     free_span_in_header(u.d, 4 * B, B);
                     return u.d;
                   },
                   t.pairs(t.x_keys, "in x "),
                   {1, 0, 0, 0, 0, 0, 0, 0, any}});
  // A stale copy of Y, named by none, whose records hold older values: its
  // keys are written already, from Y.
  cases.push_back({"a stale copy of a bucket gives no key twice",
                   [] {
                     two_buckets u;
                     u.d.bucket_at(6 * B, 1);
                     for (const std::string& k : u.y_keys) u.d.put(6 * B, k, "old");
                     return u.d;
                   },
                   x_then_y,
                   {0, 0, 0, 0, 0, 0, 0, 0, any}});
  return cases;
}

TEST(Salvage, EachDamageCostsWhatItMustAndNoMore) {
  for (const damage_case& c : damage_cases()) {
    SCOPED_TRACE(c.what);
    temp_dir dir;
    vorn_db* db = open_built(c.build(), dir.path("t.db"));
    ASSERT_NE(db, nullptr);
    const salvaged s = salvage(db);
    EXPECT_EQ(s.result, static_cast<int>(c.pairs.size())) << vorn_strerror(vorn_errno);
    EXPECT_EQ(s.pairs, c.pairs);
    EXPECT_EQ(s.info.written, static_cast<int64_t>(c.pairs.size()));
    int64_t unreadable = 0;
    for (int kind = 0; kind < VORN_DAMAGE_KINDS; ++kind) {
      if (c.damage[kind] != any) {
        EXPECT_EQ(s.info.damage[kind], c.damage[kind]) << vorn_damage_text(kind);
      }
    }
    for (int kind :
         {VORN_DAMAGE_SIZES, VORN_DAMAGE_OUTSIDE, VORN_DAMAGE_KEY, VORN_DAMAGE_OVERREAD}) {
      unreadable += s.info.damage[kind];
    }
    EXPECT_EQ(s.info.unreadable, unreadable);
    vorn_close(db);
  }
}

// The salvage reads through its own buffers: a refused read or allocation
// ends it with an error code, never with a fatal exit.
TEST(Salvage, FailedReadOrAllocationIsAnError) {
  temp_dir dir;
  two_buckets t;
  t.d.dir_run(64, 127, 40 * B);  // makes every round work
  vorn_db* db = open_built(t.d, dir.path("t.db"));
  ASSERT_NE(db, nullptr);
  for (call what : {call::pread, call::alloc, call::fstat}) {
    for (long nth = 1;; ++nth) {
      platform::reset();
      platform::fail_nth(what, nth);
      std::string out;
      vorn_dump_info info{};
      const int result = dump_to_memory(db, &out, VORN_DUMP_SALVAGE, &info);
      const long calls = platform::calls(what);
      platform::reset();
      if (calls < nth) {
        EXPECT_EQ(result, 4);  // the fault was planted past the last call
        break;
      }
      EXPECT_EQ(result, -1) << static_cast<int>(what) << " " << nth;
      EXPECT_EQ(vorn_errno, what == call::alloc ? VORN_E_NOMEM : VORN_E_READ);
    }
  }
  vorn_close(db);
}

}  // namespace
}  // namespace vorn::test
