#include "fuzz/db_layout.h"

#include <algorithm>
#include <stdexcept>

#include "tests/support/db_builder.h"
#include "vorn/access/lookup.h"
#include "vorn/core/format.h"

namespace vorn::layout {
namespace {

struct leaf {
  int32_t prefix;      // the leading local_bits bits its keys share
  int32_t local_bits;
  std::vector<size_t> members;  // indices into the pairs
};

// Extendible hashing without the history: a bucket that holds too many keys
// is replaced by two that split them on the next leading bit of the hash.
// Leaves come out in directory order.
void split_into(std::vector<leaf>& out, leaf node, const std::vector<int32_t>& hashes,
                size_t max_fill) {
  if (node.members.size() <= max_fill) {
    out.push_back(std::move(node));
    return;
  }
  if (node.local_bits == VORN_MAX_DIR_BITS) {
    throw std::invalid_argument("too many keys share their leading hash bits");
  }
  leaf low{node.prefix << 1, node.local_bits + 1, {}};
  leaf high{(node.prefix << 1) | 1, node.local_bits + 1, {}};
  const int32_t bit = 30 - node.local_bits;  // the (local_bits + 1)-th of 31
  for (size_t m : node.members) ((hashes[m] >> bit) & 1 ? high : low).members.push_back(m);
  split_into(out, std::move(low), hashes, max_fill);
  split_into(out, std::move(high), hashes, max_fill);
}

int64_t round_up(int64_t n, int64_t block) { return (n + block - 1) / block * block; }

}  // namespace

image build(const std::vector<pair>& pairs, const options& opts) {
  const int32_t b = opts.block_size;
  if (b < VORN_MIN_NEW_BLOCK_SIZE || (b & (b - 1)) != 0) {
    throw std::invalid_argument("block size must be a power of two of at least 128");
  }
  const int32_t capacity = capacity_for_bucket_bytes(b);
  const size_t max_fill =
      static_cast<size_t>(opts.max_fill > 0 ? std::min(opts.max_fill, capacity) : capacity);

  std::vector<int32_t> hashes;
  hashes.reserve(pairs.size());
  for (const pair& p : pairs) {
    hashes.push_back(compute_hash(p.key.data(), static_cast<int32_t>(p.key.size())));
  }
  leaf all{0, 0, {}};
  all.members.resize(pairs.size());
  for (size_t i = 0; i < pairs.size(); ++i) all.members[i] = i;
  std::vector<leaf> leaves;
  split_into(leaves, std::move(all), hashes, max_fill);

  int32_t dir_bits = std::min(opts.min_dir_bits, VORN_MAX_DIR_BITS);
  for (const leaf& l : leaves) dir_bits = std::max(dir_bits, l.local_bits);
  const int64_t dir_bytes = int64_t{4} << dir_bits;

  image out;
  out.dir_bits = dir_bits;
  out.dir_offset = b;
  out.bucket_capacity = capacity;
  out.bucket_count = static_cast<int32_t>(leaves.size());
  const int64_t first_bucket = b + round_up(dir_bytes, b);
  const int64_t records = first_bucket + static_cast<int64_t>(leaves.size()) * b;
  int64_t record_bytes = 0;
  for (const pair& p : pairs) record_bytes += static_cast<int64_t>(p.key.size() + p.value.size());
  if (records + record_bytes > INT32_MAX) throw std::invalid_argument("database would pass 2^31 - 1 bytes");

  // The directory (its block zeroed first, past a directory shorter than a
  // block), then every bucket, then the records in bucket order: put()
  // appends each record at the end of the image.
  test::db_builder file(b);
  file.bytes_at(b, std::string(static_cast<size_t>(b), '\0'));
  std::vector<int32_t> dir(static_cast<size_t>(1) << dir_bits);
  for (size_t n = 0; n < leaves.size(); ++n) {
    const leaf& l = leaves[n];
    const auto offset = static_cast<int32_t>(first_bucket + static_cast<int64_t>(n) * b);
    out.bucket_offsets.push_back(offset);
    const int32_t shift = dir_bits - l.local_bits;
    std::fill_n(dir.begin() + (static_cast<int64_t>(l.prefix) << shift), int64_t{1} << shift, offset);
    file.bucket_at(offset, l.local_bits);
  }
  file.dir(dir);
  file.cut(records);
  for (size_t n = 0; n < leaves.size(); ++n) {
    for (size_t m : leaves[n].members) {
      file.put(out.bucket_offsets[n], pairs[m].key, pairs[m].value,
               test::placement().forced_hash(hashes[m]));
    }
  }
  file.header().set_eof_offset(static_cast<int32_t>(round_up(file.length(), b)));
  out.bytes = file.image();
  return out;
}

}  // namespace vorn::layout
