// Writes damaged database files whose traversal does far more work than the
// file's size warrants, to show that an export of them takes time in
// proportion to the file (bench/run-export-bench times them):
//
//   make_hostile cycle <dir_bits> <bucket_bytes> <out>
//     The directory names bucket X in its first quarter, an empty bucket Y
//     in the rest, and X again in its last entry. X holds one key, which
//     hashes into X's first run. Each vorn_next_key finds the key in the
//     first run, walks Y's whole run one entry at a time, reaches X again
//     and delivers the same key. The export stops at the first repeated
//     entry.
//   make_hostile overlap <dir_bits> <bucket_bytes> <out>
//     Every directory entry names a different bucket, 4 bytes after the
//     previous one, in one region of 0xFF bytes (every slot empty). There
//     is no key, but a traversal would read bucket_bytes bytes for every
//     directory entry. The export stops with "Illegal data" once it has
//     examined a fixed multiple of the entry slots the file can hold.
//   make_hostile probes <dir_bits> <bucket_bytes> <out>
//     Every directory entry names one bucket, and every slot of it claims
//     the hash, size and first four bytes of the key "probe-me" for another
//     key. The records lie 64 bytes apart in a region as long as the
//     directory, and each value runs to the region's end. A lookup of
//     "probe-me" (`vorn get FILE probe-me`) probes every slot; were each
//     candidate's record read whole, it would read the region once a slot.
//
// The header has block size 64. Example: `make_hostile cycle 14 65536 a.vorn`.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/db_builder.h"
#include "vorn/access/lookup.h"
#include "vorn/core/format.h"

namespace {

using namespace vorn;

constexpr int32_t block = 64;

// The header block alone, for buckets of bucket_bytes; dir() and the
// buckets lay out the rest.
test::db_builder header_only(int32_t bucket_bytes) {
  test::db_builder b(block);
  b.header().set_bucket_bytes(bucket_bytes);
  b.header().set_bucket_capacity(capacity_for_bucket_bytes(bucket_bytes));
  b.cut(block);
  return b;
}

std::vector<uint8_t> cycle(int32_t dir_bits, int32_t bucket_bytes) {
  const int32_t n = 1 << dir_bits;
  const int32_t x = block + 4 * n;
  const int32_t y = x + bucket_bytes;
  const int32_t record = y + bucket_bytes;
  const std::string key = test::key_where("k", [&](int32_t h) { return (h >> (31 - dir_bits)) < n / 4; });
  test::db_builder b = header_only(bucket_bytes);
  std::vector<int32_t> dir(static_cast<size_t>(n), y);
  std::fill_n(dir.begin(), n / 4, x);
  dir.back() = x;
  b.dir(dir);
  b.bucket_at(x, 0);
  b.bucket_at(y, 0);
  b.put(x, key, "v", test::placement().record_at(record));
  b.header().set_eof_offset(static_cast<int32_t>(b.length()));
  return b.image();
}

std::vector<uint8_t> overlap(int32_t dir_bits, int32_t bucket_bytes) {
  const int32_t n = 1 << dir_bits;
  const int32_t base = block + 4 * n;
  test::db_builder b = header_only(bucket_bytes);
  std::vector<int32_t> dir(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) dir[static_cast<size_t>(i)] = base + 4 * i;
  b.dir(dir);
  b.bytes_at(base, std::string(static_cast<size_t>(bucket_bytes) + 4 * static_cast<size_t>(n), '\xFF'));
  b.header().set_eof_offset(static_cast<int32_t>(b.length()));
  return b.image();
}

std::vector<uint8_t> probes(int32_t dir_bits, int32_t bucket_bytes) {
  const int32_t n = 1 << dir_bits;
  const int32_t x = block + 4 * n;
  const int32_t region = x + bucket_bytes;
  const int32_t region_end = region + 4 * n;
  const std::string sought = "probe-me";
  const int32_t key_size = static_cast<int32_t>(sought.size());
  test::db_builder b = header_only(bucket_bytes);
  b.dir(std::vector<int32_t>(static_cast<size_t>(n), x));
  b.bucket_at(x, 0);
  b.bytes_at(region, std::string(static_cast<size_t>(region_end - region), 'v'));
  const int32_t slots = std::min(capacity_for_bucket_bytes(bucket_bytes), (region_end - region - key_size) / 64);
  for (int32_t i = 0; i < slots; ++i) {
    const int32_t record = region + 64 * i;
    char key[16];
    std::snprintf(key, sizeof key, "prob%04x", static_cast<unsigned>(i & 0xFFFF));
    b.bytes_at(record, key);
    b.entry(x, i, {compute_hash(sought.data(), key_size), "prob", record, key_size, region_end - record - key_size});
  }
  b.set_entry_count(x, slots);
  b.header().set_eof_offset(static_cast<int32_t>(b.length()));
  return b.image();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s cycle|overlap|probes <dir_bits> <bucket_bytes> <out>\n", argv[0]);
    return 2;
  }
  const std::string kind = argv[1];
  const int32_t dir_bits = std::atoi(argv[2]);
  const int32_t bucket_bytes = std::atoi(argv[3]);
  if (dir_bits < 2 || dir_bits > 24 || bucket_bytes < 80 || bucket_bytes > (1 << 26)) {
    std::fprintf(stderr, "make_hostile: dir_bits 2..24, bucket_bytes 80..2^26\n");
    return 2;
  }
  std::vector<uint8_t> file;
  if (kind == "cycle") {
    file = cycle(dir_bits, bucket_bytes);
  } else if (kind == "overlap") {
    file = overlap(dir_bits, bucket_bytes);
  } else if (kind == "probes") {
    file = probes(dir_bits, bucket_bytes);
  } else {
    std::fprintf(stderr, "make_hostile: unknown kind %s\n", kind.c_str());
    return 2;
  }
  std::ofstream out(argv[4], std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  if (!out) {
    std::fprintf(stderr, "make_hostile: cannot write %s\n", argv[4]);
    return 1;
  }
  std::printf("%s: %zu bytes\n", argv[4], file.size());
  return 0;
}
