// Random damage to a sound database file and what a salvage of it must
// give: shared by the salvage flip test and the damage campaign
// (bench/damage_campaign.cc), which runs the same trials at a larger count.
#ifndef VORN_TESTS_SUPPORT_DAMAGE_TRIAL_H
#define VORN_TESTS_SUPPORT_DAMAGE_TRIAL_H

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tests/support/flat_dump.h"

namespace vorn::test {

// A pair and where its entry (20 bytes) and record lie in the sound file.
struct placed_pair {
  std::string key, value;
  int64_t entry, record;
};

// A new database at `path` of `pairs` pairs stored with vorn_store (keys of
// 5 to 20 bytes, values of 0 to 59 random bytes, seeded by `seed`); returns
// its bytes, empty when a call failed.
std::vector<uint8_t> stored_pairs_file(const std::string& path, int32_t block, int pairs,
                                       uint64_t seed);

// The pairs of a sound file, read by walking its directory and buckets here
// rather than through the library.
std::vector<placed_pair> placed_pairs(const std::vector<uint8_t>& file);

// Damaged bytes [from, to) of a file.
struct damage {
  int64_t from, to;
};

// Damages `file` past its header block: one flipped bit, or a run of 1 to 32
// random bytes; with in_directory, the flipped bit lies in the directory
// (a bucket named by one directory entry alone loses its name to it).
damage damage_file(std::vector<uint8_t>& file, std::mt19937_64& rng, bool bit_flip,
                   bool in_directory);

// What a salvage of the damaged file gave against the sound file's pairs.
struct salvage_judgement {
  int64_t intact = 0;               // pairs whose entry and record bytes the damage missed
  int64_t intact_salvaged = 0;      // of them, salvaged with their value
  int64_t exact = 0;                // pairs of the file salvaged with their value, intact or not
  int64_t salvaged = 0;             // pairs written
  int64_t written_twice = 0;        // keys written more than once
  int64_t not_the_files = 0;        // pairs that are no pair of the sound file
  int64_t touched = 0;              // pairs whose entry or record the damage hit
  std::vector<std::string> missed;  // intact keys not salvaged exactly
};

salvage_judgement judge_salvage(const std::vector<placed_pair>& original, const pair_list& salvaged,
                                const damage& d);

}  // namespace vorn::test

#endif  // VORN_TESTS_SUPPORT_DAMAGE_TRIAL_H
