// Random damage, seeded, over files of a few thousand pairs at block sizes
// 512 and 4096: single flipped bits and runs of random bytes anywhere past
// the header block (every fifth flip in the directory, which is small).
// After each:
//  - the salvage writes every pair whose entry and record bytes the damage
//    left whole, exactly, never a key twice, and no more pairs that are not
//    the file's than pairs the damage touched;
//  - the export either writes every pair or fails loudly: never a short
//    dump reported as success (damage it meets inside a call ends the call
//    with its code, never the process).
// bench/damage_campaign runs the same trials at a larger count for figures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/built_db.h"
#include "tests/support/damage_trial.h"
#include "tests/support/flat_dump.h"
#include "tests/support/temp_dir.h"
#include "vorn/vorn.h"

namespace vorn::test {
namespace {

constexpr int pairs = 3000;
constexpr int bit_flips = 100;  // a block size
constexpr int byte_runs = 50;   // a block size

// The export of the file at `path`: true when it wrote every one of
// `expected` pairs or failed with a code; false for a short dump reported as
// success.
bool export_is_whole_or_fails(const std::string& path, size_t expected) {
  vorn_db* db = vorn_open(path.c_str(), 0, VORN_OPEN_READ, 0, [](const char*) {});
  if (db == nullptr) return true;
  std::string out;
  pair_list written;
  std::string why;
  const int result = dump_to_memory(db, &out);
  vorn_close(db);
  return result < 0 || (parse_dump(out, &written, &why) && written.size() >= expected);
}

class SalvageFlipTest : public ::testing::TestWithParam<int32_t> {};

TEST_P(SalvageFlipTest, IntactPairsAreSalvagedAndNoExportEndsShortInSilence) {
  const int32_t block = GetParam();
  temp_dir dir;
  const std::vector<uint8_t> sound =
      stored_pairs_file(dir.path("sound"), block, pairs, static_cast<uint64_t>(block));
  const std::vector<placed_pair> original = placed_pairs(sound);
  ASSERT_EQ(original.size(), static_cast<size_t>(pairs));

  std::mt19937_64 rng(static_cast<uint64_t>(block) * 7919);
  const std::string path = dir.path("damaged");
  for (int trial = 0; trial < bit_flips + byte_runs; ++trial) {
    std::vector<uint8_t> file = sound;
    const bool flip = trial < bit_flips;
    const damage d = damage_file(file, rng, flip, flip && trial % 5 == 0);
    SCOPED_TRACE("trial " + std::to_string(trial) + ", bytes " + std::to_string(d.from) + ".." +
                 std::to_string(d.to));
    write_file(path, file);

    vorn_db* db = vorn_open(path.c_str(), 0, VORN_OPEN_READ, 0, nullptr);
    ASSERT_NE(db, nullptr) << vorn_strerror(vorn_errno);
    std::string out;
    vorn_dump_info info{};
    ASSERT_GE(dump_to_memory(db, &out, VORN_DUMP_SALVAGE, &info), 0) << vorn_strerror(vorn_errno);
    vorn_close(db);
    pair_list salvaged;
    std::string why;
    ASSERT_TRUE(parse_dump(out, &salvaged, &why)) << why;
    const salvage_judgement j = judge_salvage(original, salvaged, d);
    EXPECT_EQ(j.intact_salvaged, j.intact)
        << "first missed: " << (j.missed.empty() ? "" : j.missed[0]);
    EXPECT_EQ(j.written_twice, 0);
    EXPECT_LE(j.not_the_files, j.touched);

    EXPECT_TRUE(export_is_whole_or_fails(path, original.size()))
        << "a short export reported success";
  }
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, SalvageFlipTest, ::testing::Values(512, 4096));

}  // namespace
}  // namespace vorn::test
