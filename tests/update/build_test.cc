// A database built by repeated splitting from the fresh layout, through
// vorn_store, must satisfy every rule of the on-disk format and give back
// every pair exactly once, through the traversal and through the dump.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "tests/support/built_db.h"
#include "tests/support/flat_dump.h"
#include "tests/support/items.h"
#include "tests/update/update_fixture.h"
#include "vorn/vorn.h"

namespace vorn::test {
namespace {


// Deterministic pairs: keys and values of every byte value, 0x0A and
// 0x80..0xFF included, mostly short, a few values longer than a block; the
// empty key with an empty value, and some other empty values.
std::map<std::string, std::string> make_pairs(size_t n) {
  uint32_t state = 12345;
  auto next = [&state] {
    state = state * 1103515245u + 12345u;
    return state >> 8;
  };
  auto bytes = [&next](size_t len) {
    std::string s;
    for (size_t i = 0; i < len; ++i) s.push_back(static_cast<char>(next() & 0xFF));
    return s;
  };
  std::map<std::string, std::string> pairs;
  pairs[""] = "";
  pairs["\n"] = "line\nfeed";
  pairs["\x80\xFF"] = "\xFF\x80\x0A";
  pairs["empty value"] = "";
  while (pairs.size() < n) {
    std::string key = bytes(next() % 13);
    const uint32_t pick = next() % 100;
    const size_t value_len = pick < 5 ? 0 : pick < 97 ? next() % 60 : 600 + next() % 1500;
    pairs.emplace(std::move(key), bytes(value_len));
  }
  return pairs;
}

std::string as_string(vorn_item item) { return std::string(item.bytes, static_cast<size_t>(item.size)); }

struct build_case {
  const char* name;
  int32_t free_to_header;
  int32_t merge_free;
  int32_t min_table_blocks;  // free-table blocks left in the chain at the end
};

class BuildBySplitting : public ::testing::TestWithParam<build_case> {};

// With free_to_header every freed extent passes through the header's table,
// which then fills, pushes blocks to the chain and pops them again.
INSTANTIATE_TEST_SUITE_P(Options, BuildBySplitting,
                         ::testing::Values(build_case{"bucket_lists_first", 0, 0, 0},
                                           build_case{"header_table_and_chain", 1, 0, 1},
                                           build_case{"header_table_coalescing", 1, 1, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(BuildBySplitting, EveryRuleOfTheFormatHoldsAndEveryPairComesBackOnce) {
  temp_dir dir;
  const std::string path = dir.path("built.db");
  const std::map<std::string, std::string> pairs = make_pairs(3000);
  platform::reset();
  vorn_db* db = vorn_open(path.c_str(), 512, VORN_OPEN_CREATE, 0600, nullptr);
  ASSERT_NE(db, nullptr);
  db->free_to_header = GetParam().free_to_header;
  db->merge_free = GetParam().merge_free;
  for (const auto& [key, value] : pairs) ASSERT_TRUE(store_new(db, key, value));
  EXPECT_FALSE(store_new(db, "", "again"));  // already stored: nothing changes
  EXPECT_GT(header_of(db).dir_bits(), 7);      // the directory has doubled
  vorn_close(db);

  const file_report r = check_file(read_file(path), GetParam().merge_free == 0);
  EXPECT_TRUE(r.problems.empty()) << r.text();
  EXPECT_EQ(r.pairs, pairs);
  EXPECT_GT(r.buckets, 150);
  EXPECT_GE(r.table_blocks, GetParam().min_table_blocks);

  db = vorn_open(path.c_str(), 0, VORN_OPEN_READ, 0600, nullptr);
  ASSERT_NE(db, nullptr);
  std::map<std::string, std::string> seen;
  size_t visits = 0;
  for (vorn_item key = vorn_first_key(db); key.bytes != nullptr && visits <= pairs.size();) {
    ++visits;
    vorn_item value = vorn_fetch(db, key);
    ASSERT_NE(value.bytes, nullptr);
    EXPECT_TRUE(seen.emplace(as_string(key), as_string(value)).second) << "delivered twice";
    vorn_item next = vorn_next_key(db, key);
    std::free(key.bytes);
    std::free(value.bytes);
    key = next;
  }
  EXPECT_EQ(visits, pairs.size());
  EXPECT_EQ(seen, pairs);

  std::string dump;
  EXPECT_EQ(dump_to_memory(db, &dump), static_cast<int>(pairs.size()));
  pair_list listed;
  std::string why;
  ASSERT_TRUE(parse_dump(dump, &listed, &why)) << why;
  const std::map<std::string, std::string> dumped(listed.begin(), listed.end());
  EXPECT_EQ(dumped.size(), listed.size()) << "a key was dumped twice";
  EXPECT_EQ(dumped, pairs);
  vorn_close(db);
}

}  // namespace
}  // namespace vorn::test
