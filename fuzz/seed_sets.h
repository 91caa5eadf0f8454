// The databases the fuzzers start from: a handful of small, well-formed files
// written by vorn_store (and two damaged copies of them), each under 8 KB.
// They are written to fuzz/seeds/ by make_seeds and rebuilt by fuzz_header.
#ifndef VORN_FUZZ_SEED_SETS_H
#define VORN_FUZZ_SEED_SETS_H

#include <cstdint>
#include <string>
#include <vector>

namespace vorn::seeds {

struct seed {
  std::string name;
  std::vector<uint8_t> bytes;
};

// Every database seed, in a fixed order. Deterministic: the same bytes on
// every call and every machine.
std::vector<seed> databases();

}  // namespace vorn::seeds

#endif  // VORN_FUZZ_SEED_SETS_H
