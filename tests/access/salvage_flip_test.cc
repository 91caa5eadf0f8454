// Random damage, seeded, over files of a few thousand pairs at block sizes
// 512 and 4096: single flipped bits and runs of random bytes anywhere past
// the header block. After each:
//  - the salvage writes every pair whose entry and record bytes the damage
//    left whole, exactly, never a key twice, and no more pairs that are not
//    the file's than pairs the damage touched;
//  - the export either writes every pair or fails loudly: never a short
//    dump reported as success. Today's library may end the process on a
//    damaged file (vorn_fatal), so each export runs in a child process.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/support/built_db.h"
#include "tests/support/flat_dump.h"
#include "tests/support/items.h"
#include "tests/support/temp_dir.h"
#include "vorn/core/format.h"
#include "vorn/vorn.h"

namespace vorn::test {
namespace {

constexpr int pairs = 3000;
constexpr int bit_flips = 100;  // a block size; every fifth in the directory
constexpr int byte_runs = 50;   // a block size

// A pair and where its entry and record lie in the sound file.
struct placed_pair {
  std::string key, value;
  int64_t entry, record;  // offsets; the entry is 20 bytes
};

// The pairs of a sound file, read by walking its directory and buckets here
// rather than through the library under test.
std::vector<placed_pair> placed_pairs(std::vector<uint8_t> file) {
  const db_header h(file.data());
  std::set<int32_t> buckets;
  for (int32_t i = 0; i < h.dir_bytes() / 4; ++i)
    buckets.insert(get32(file.data() + h.dir_offset() + 4 * i));
  std::vector<placed_pair> out;
  for (const int32_t offset : buckets) {
    const bucket b(file.data() + offset);
    for (int32_t i = 0; i < h.bucket_capacity(); ++i) {
      const bucket_entry e = b.entry(i);
      if (e.hash() == -1) continue;
      const char* r = reinterpret_cast<const char*>(file.data()) + e.record_offset();
      out.push_back({std::string(r, static_cast<size_t>(e.key_size())),
                     std::string(r + e.key_size(), static_cast<size_t>(e.value_size())),
                     offset + 60 + 20 * static_cast<int64_t>(i), e.record_offset()});
    }
  }
  return out;
}

std::vector<uint8_t> sound_file(const std::string& path, int32_t block) {
  vorn_db* db = vorn_open(path.c_str(), block, VORN_OPEN_NEW, 0600, nullptr);
  EXPECT_NE(db, nullptr);
  std::mt19937 rng(static_cast<unsigned>(block));
  for (int n = 0; n < pairs; ++n) {
    const std::string key =
        "key-" + std::to_string(n) + std::string(rng() % 12, static_cast<char>('a' + n % 26));
    std::string value(rng() % 60, '\0');
    for (char& c : value) c = static_cast<char>(rng());
    EXPECT_TRUE(store_new(db, key, value));
  }
  vorn_close(db);
  return read_file(path);
}

// Exits 3 when the export of the file at `path` reports success with fewer
// than `expected` records; 0 when it writes them all or fails with a code.
[[noreturn]] void export_in_child(const std::string& path, size_t expected) {
  vorn_db* db = vorn_open(path.c_str(), 0, VORN_OPEN_READ, 0, nullptr);
  if (db == nullptr) std::exit(0);
  std::string out;
  pair_list written;
  std::string why;
  const int result = dump_to_memory(db, &out);
  std::exit(result >= 0 && (!parse_dump(out, &written, &why) || written.size() < expected) ? 3 : 0);
}

class SalvageFlipTest : public ::testing::TestWithParam<int32_t> {};

TEST_P(SalvageFlipTest, IntactPairsAreSalvagedAndNoExportEndsShortInSilence) {
  GTEST_FLAG_SET(death_test_style, "fast");
  const int32_t block = GetParam();
  temp_dir dir;
  const std::vector<uint8_t> sound = sound_file(dir.path("sound"), block);
  const std::vector<placed_pair> original = placed_pairs(sound);
  ASSERT_EQ(original.size(), static_cast<size_t>(pairs));
  std::map<std::string, std::string> by_key;
  for (const placed_pair& p : original) by_key[p.key] = p.value;

  std::mt19937_64 rng(static_cast<uint64_t>(block) * 7919);
  const std::string path = dir.path("damaged");
  for (int trial = 0; trial < bit_flips + byte_runs; ++trial) {
    // The damage: [from, to) of the file.
    std::vector<uint8_t> file = sound;
    // A bucket named by one directory entry alone loses its name to a flip
    // there: the directory is small, so it gets flips of its own.
    const db_header h(file.data());
    const int64_t from = trial < bit_flips && trial % 5 == 0
                             ? h.dir_offset() + static_cast<int64_t>(rng() % h.dir_bytes())
                             : block + static_cast<int64_t>(rng() % (file.size() - block));
    int64_t to = from + 1;
    if (trial < bit_flips) {
      file[static_cast<size_t>(from)] ^= static_cast<uint8_t>(1u << (rng() % 8));
    } else {
      to = std::min<int64_t>(static_cast<int64_t>(file.size()),
                             from + 1 + static_cast<int64_t>(rng() % 32));
      for (int64_t i = from; i < to; ++i)
        file[static_cast<size_t>(i)] = static_cast<uint8_t>(rng());
    }
    SCOPED_TRACE("trial " + std::to_string(trial) + ", bytes " + std::to_string(from) + ".." +
                 std::to_string(to));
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

    std::map<std::string, std::string> got;
    size_t not_the_files = 0;
    for (const auto& [key, value] : salvaged) {
      EXPECT_TRUE(got.emplace(key, value).second) << "written twice: " << key;
      const auto found = by_key.find(key);
      not_the_files += found == by_key.end() || found->second != value ? 1 : 0;
    }
    auto hit = [&](int64_t start, int64_t length) { return start < to && from < start + length; };
    size_t touched = 0;
    for (const placed_pair& p : original) {
      if (hit(p.entry, 20) || hit(p.record, static_cast<int64_t>(p.key.size() + p.value.size()))) {
        ++touched;
        continue;
      }
      const auto found = got.find(p.key);
      EXPECT_TRUE(found != got.end() && found->second == p.value)
          << "intact pair not salvaged: " << p.key;
    }
    EXPECT_LE(not_the_files, touched);

    EXPECT_EXIT(
        export_in_child(path, original.size()),
        [](int status) { return !WIFEXITED(status) || WEXITSTATUS(status) != 3; }, "")
        << "a short export reported success";
  }
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, SalvageFlipTest, ::testing::Values(512, 4096));

}  // namespace
}  // namespace vorn::test
