// Mutations aimed at the 52-byte fixed part of the header of small,
// well-formed databases, where a blind byte mutator rarely keeps the rest of
// the file meaningful.
//
// Input: byte 0 picks the base database (low 7 bits) and the access mode
// (top bit: 1 = writer open, which also checks the header's free table).
// Then 5-byte operations; in each, byte 0 selects what to do (low 2 bits) and
// which of the 13 header words (the rest), and bytes 1-4 are a little-endian
// 32-bit argument v:
//   0  set the word to v
//   1  set the word to one of a table of boundary values (v mod its size)
//   2  add the signed low byte of v to the word
//   3  cut the file to v mod (length + 1) bytes, or (top bit of v set) append
//      v mod 4096 zero bytes
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/seed_sets.h"
#include "vorn/core/format.h"
#include "vorn/vorn.h"

namespace {

constexpr int header_words = 13;

// Two's-complement wrap, as the format's own arithmetic would do it.
int32_t wrap(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }

std::vector<int32_t> boundary_values(const std::vector<uint8_t>& file) {
  const auto length = static_cast<int64_t>(file.size());
  const int64_t block = vorn::get32(file.data() + 4);
  return {0,           1,           -1,           2,           4,           5,
          27,          28,          29,           31,          32,          51,
          52,          53,          60,           79,          80,          81,
          100,         128,         256,          512,         1024,        4096,
          1 << 30,     INT32_MAX,   INT32_MIN,    wrap(length), wrap(length - 1),
          wrap(length + 1),         wrap(length - 52),         wrap(length / 2),
          wrap(block - 1),          wrap(block + 1),           wrap(2 * block),
          0x13579ACE};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<vorn::seeds::seed> bases = vorn::seeds::databases();
  static vorn::fuzzing::db_file file;
  if (size == 0) return 0;

  std::vector<uint8_t> image = bases[(data[0] & 0x7F) % bases.size()].bytes;
  const int32_t flags = (data[0] & 0x80) ? VORN_OPEN_WRITE : VORN_OPEN_READ;
  for (size_t at = 1; at + 5 <= size; at += 5) {
    const int kind = data[at] & 3;
    const size_t word = static_cast<size_t>((data[at] >> 2) % header_words) * 4;
    const int32_t v = vorn::get32(data + at + 1);
    if (kind == 3) {
      if (v < 0) {
        image.resize(image.size() + static_cast<size_t>(v & 0xFFF), 0);
      } else {
        image.resize(static_cast<size_t>(v) % (image.size() + 1));
      }
      continue;
    }
    if (image.size() < word + 4) continue;  // the word was cut off
    uint8_t* p = image.data() + word;
    if (kind == 0) {
      vorn::put32(p, v);
    } else if (kind == 1) {
      const std::vector<int32_t> table = image.size() >= 8 ? boundary_values(image) : std::vector<int32_t>{0};
      vorn::put32(p, table[static_cast<uint32_t>(v) % table.size()]);
    } else {
      vorn::put32(p, static_cast<int32_t>(static_cast<uint32_t>(vorn::get32(p)) +
                                          static_cast<uint32_t>(static_cast<int8_t>(v & 0xFF))));
    }
  }

  file.fill(image.data(), image.size());
  // A writer that finds the file empty writes a new database of the file
  // system's preferred block size into it.
  size_t bound = image.size();
  if (flags == VORN_OPEN_WRITE && image.empty()) bound = static_cast<size_t>(file.preferred_block_size());
  vorn::fuzzing::run_export(file.path(), flags, bound);
  return 0;
}
