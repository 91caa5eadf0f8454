// Lays out a well-formed database file of many pairs directly, as extendible
// hashing would have split it, through the tests' byte-level builder
// (tests/support/db_builder.h): header block, directory, buckets with their
// entries, records. Used for the benchmarks' large databases; it needs no
// write side, only the key hash.
#ifndef VORN_FUZZ_DB_LAYOUT_H
#define VORN_FUZZ_DB_LAYOUT_H

#include <cstdint>
#include <string>
#include <vector>

namespace vorn::layout {

struct pair {
  std::string key;
  std::string value;
};

struct options {
  int32_t block_size = 512;  // header block and every bucket; a power of two >= 128
  // A bucket holding more keys than this is split (extendible hashing: by the
  // next leading hash bit). 0 means the bucket capacity.
  int32_t max_fill = 0;
  // The directory gets at least this many bits, so that buckets with fewer
  // local bits stand in runs of several directory entries.
  int32_t min_dir_bits = 0;
};

struct image {
  std::vector<uint8_t> bytes;  // the whole file
  int32_t dir_bits = 0;
  int32_t dir_offset = 0;
  int32_t bucket_count = 0;
  int32_t bucket_capacity = 0;
  std::vector<int32_t> bucket_offsets;  // in directory order
};

// Builds the file holding `pairs` (keys must be distinct). The pairs go into
// their buckets in the given order, each at its home slot or the first free
// slot after it. Throws std::invalid_argument when the options cannot hold
// the pairs (more keys share a hash than a bucket holds, or the directory
// would need more than 28 bits).
image build(const std::vector<pair>& pairs, const options& opts);

}  // namespace vorn::layout

#endif  // VORN_FUZZ_DB_LAYOUT_H
