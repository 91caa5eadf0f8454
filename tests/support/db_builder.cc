/*
 * Lays out a database file image in memory so that tests can place directories, buckets, entries
 * and records, including malformed ones, at chosen offsets and write them to a file. The
 * constructor makes three zeroed blocks, with a directory whose entries all name one empty bucket
 * at the third block. at() grows the image with zeros for any access past its end, so later calls
 * can write anywhere. put appends the record at the image's end unless told where, fills a slot
 * and raises the bucket's count.
 */
#include "tests/support/db_builder.h"

#include <algorithm>
#include <stdexcept>

#include "tests/support/temp_dir.h"

namespace vorn::test {

db_builder::db_builder(int32_t block_size) : block_size_(block_size) {
  const int32_t b = block_size;
  // The image starts as three blocks of zeros; 512-byte blocks give a 1536-byte image.
  image_.assign(static_cast<size_t>(3) * static_cast<size_t>(b), 0);
  init_header(image_.data(), b, 0, b, 4 * b);  // dir() sets the directory's size
  // The directory gets b/4 four-byte entries, one block's worth (128 for 512), all naming the
  // bucket at 2b.
  dir(std::vector<int32_t>(static_cast<size_t>(b / 4), 2 * b));
  bucket_at(2 * b, 0);
}

uint8_t* db_builder::at(int64_t offset, int64_t n) {
  if (offset < 0 || n < 0) throw std::invalid_argument("db_builder: negative offset or length");
  const auto end = static_cast<size_t>(offset + n);
  // Growing pads with zeros, so the pointer returned covers exactly n writable bytes.
  if (image_.size() < end) image_.resize(end, 0);
  return image_.data() + offset;
}

void db_builder::dir(const std::vector<int32_t>& offsets) {
  const auto n = static_cast<int32_t>(offsets.size());
  // The count must be a nonzero power of two; dir_bits becomes its base-2 log, so 128 entries give
  // 7.
  if (n == 0 || (n & (n - 1)) != 0) throw std::invalid_argument("db_builder: directory size");
  int32_t bits = 0;
  while ((1 << bits) < n) ++bits;
  header().set_dir_bits(bits);
  header().set_dir_bytes(4 * n);
  uint8_t* p = at(header().dir_offset(), 4 * static_cast<int64_t>(n));
  for (int32_t i = 0; i < n; ++i)
    put32(p + 4 * static_cast<size_t>(i), offsets[static_cast<size_t>(i)]);
}

void db_builder::dir_run(int32_t first, int32_t last, int32_t offset) {
  const int32_t dir_offset = header().dir_offset();
  // last is inclusive.
  for (int32_t i = first; i <= last; ++i) put32_at(dir_offset + 4 * i, offset);
}

void db_builder::bucket_at(int32_t offset, int32_t local_bits) {
  const int32_t cap = capacity();
  uint8_t* p = at(offset, bucket_bytes());
  // The whole bucket is zeroed first, so any earlier bytes at that offset are cleared.
  std::fill(p, p + bucket_bytes(), 0);
  bucket b(p);
  b.set_local_bits(local_bits);
  b.set_entry_count(0);
  // Every slot starts with hash -1, the empty mark.
  for (int32_t i = 0; i < cap; ++i) b.entry(i).set_hash(-1);
}

int32_t db_builder::put(int32_t bucket_offset, const std::string& key, const std::string& value,
                        const placement& where) {
  const auto key_size = static_cast<int32_t>(key.size());
  // An explicit hash, slot or record offset in where lets a test put an entry somewhere its key's
  // hash would not lead.
  const int32_t hash = where.hash.value_or(compute_hash(key.data(), key_size));
  const int32_t cap = capacity();
  int32_t slot = 0;
  if (where.slot) {
    slot = *where.slot;
  } else {
    // Without a given slot, first_empty_slot picks one from the hash; -1 means the bucket has none
    // free.
    slot = first_empty_slot(bucket(at(bucket_offset, bucket_bytes())), cap, hash);
    if (slot == -1) throw std::invalid_argument("db_builder: bucket full");
  }
  // By default the record goes at the image's current end, key bytes then value bytes.
  const int32_t record_offset = where.record_offset.value_or(static_cast<int32_t>(image_.size()));
  bytes_at(record_offset, key + value);
  entry(bucket_offset, slot,
        {hash, key.substr(0, 4), record_offset, key_size, static_cast<int32_t>(value.size())});
  bucket b(at(bucket_offset, bucket_bytes()));
  // The count rises by one on each put, whatever the slot held before.
  b.set_entry_count(b.entry_count() + 1);
  return slot;
}

void db_builder::entry(int32_t bucket_offset, int32_t slot, const raw_entry& e) {
  bucket_entry view = bucket(at(bucket_offset, bucket_bytes())).entry(slot);
  view.set_hash(e.hash);
  uint8_t* prefix = view.key_prefix_addr();
  // The prefix is zero-padded: a key shorter than four bytes leaves zeros after it, and a longer
  // prefix is cut at four.
  std::fill(prefix, prefix + 4, 0);
  std::copy_n(e.prefix.begin(), std::min<size_t>(e.prefix.size(), 4), prefix);
  view.set_record_offset(e.record_offset);
  view.set_key_size(e.key_size);
  view.set_value_size(e.value_size);
}

void db_builder::set_entry_count(int32_t bucket_offset, int32_t count) {
  bucket(at(bucket_offset, bucket_bytes())).set_entry_count(count);
}

void db_builder::bytes_at(int32_t offset, const std::string& bytes) {
  uint8_t* p = at(offset, static_cast<int64_t>(bytes.size()));
  std::copy(bytes.begin(), bytes.end(), p);
}

void db_builder::put32_at(int32_t offset, int32_t value) { put32(at(offset, 4), value); }

void db_builder::write(const std::string& path) const { write_file(path, image_); }

vorn_db* open_built(const db_builder& b, const std::string& path, int32_t flags,
                    vorn_fatal_fn on_fatal) {
  b.write(path);
  // The image is written before the open, so the library reads exactly the built bytes.
  return vorn_open(path.c_str(), 0, flags, 0600, on_fatal);
}

}  // namespace vorn::test
