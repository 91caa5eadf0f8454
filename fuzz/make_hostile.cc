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
//
// The header has block size 64. Example: `make_hostile cycle 14 65536 a.vorn`.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "vorn/access/lookup.h"
#include "vorn/core/format.h"

namespace {

using namespace vorn;

constexpr int32_t block = 64;

std::vector<uint8_t> header_block(int32_t dir_bits, int32_t bucket_bytes, int64_t eof) {
  std::vector<uint8_t> h(block, 0);
  init_header(h.data(), block, dir_bits, bucket_bytes, static_cast<int32_t>(eof));
  return h;
}

std::vector<uint8_t> cycle(int32_t dir_bits, int32_t bucket_bytes) {
  const int32_t n = 1 << dir_bits;
  const int32_t capacity = capacity_for_bucket_bytes(bucket_bytes);
  const int32_t x = block + 4 * n;
  const int32_t y = x + bucket_bytes;
  const int32_t record = y + bucket_bytes;
  std::string key;
  int32_t hash = 0;
  for (int i = 0;; ++i) {
    key = std::to_string(i);
    key.insert(key.begin(), 'k');
    hash = compute_hash(key.data(), static_cast<int32_t>(key.size()));
    if ((hash >> (31 - dir_bits)) < n / 4) break;
  }
  const std::string value = "v";
  const size_t length = static_cast<size_t>(record) + key.size() + value.size();
  std::vector<uint8_t> file = header_block(dir_bits, bucket_bytes, static_cast<int64_t>(length));
  file.resize(length, 0);
  for (int32_t i = 0; i < n; ++i) {
    put32(file.data() + block + 4 * i, i < n / 4 || i == n - 1 ? x : y);
  }
  for (int32_t offset : {x, y}) {
    bucket b(file.data() + offset);
    for (int32_t i = 0; i < capacity; ++i) b.entry(i).set_hash(-1);
  }
  bucket bx(file.data() + x);
  bx.set_entry_count(1);
  bucket_entry e = bx.entry(hash % capacity);
  e.set_hash(hash);
  std::memcpy(e.key_prefix_addr(), key.data(), std::min<size_t>(key.size(), 4));
  e.set_record_offset(record);
  e.set_key_size(static_cast<int32_t>(key.size()));
  e.set_value_size(static_cast<int32_t>(value.size()));
  std::memcpy(file.data() + record, key.data(), key.size());
  std::memcpy(file.data() + record + key.size(), value.data(), value.size());
  return file;
}

std::vector<uint8_t> overlap(int32_t dir_bits, int32_t bucket_bytes) {
  const int32_t n = 1 << dir_bits;
  const int32_t base = block + 4 * n;
  const int64_t end = static_cast<int64_t>(base) + bucket_bytes + 4 * static_cast<int64_t>(n);
  std::vector<uint8_t> file = header_block(dir_bits, bucket_bytes, end);
  file.resize(static_cast<size_t>(end), 0xFF);
  for (int32_t i = 0; i < n; ++i) put32(file.data() + block + 4 * i, base + 4 * i);
  return file;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s cycle|overlap <dir_bits> <bucket_bytes> <out>\n", argv[0]);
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
