// Byte layouts of the database file. The in-memory header, bucket and
// free-table block are byte images of their disk blocks; these views read and
// write their fields in place. Every little-endian integer of the format is
// decoded and encoded here and nowhere else.
#ifndef VORN_CORE_FORMAT_H
#define VORN_CORE_FORMAT_H

#include <cstdint>
#include <cstring>

#include "vorn/vorn.h"

namespace vorn {

inline int32_t get32(const uint8_t* p) {
  uint32_t v = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
               static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
  return static_cast<int32_t>(v);
}

inline void put32(uint8_t* p, int32_t value) {
  uint32_t v = static_cast<uint32_t>(value);
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

constexpr int32_t VORN_MAGIC = 0x13579ACE;
constexpr int32_t VORN_HEADER_FIXED_BYTES = 52;  // fields up to span slot 0
constexpr int32_t VORN_BUCKET_FIXED_BYTES = 80;  // fields up to entry slot 0
constexpr int32_t VORN_ENTRY_BYTES = 20;
constexpr int32_t VORN_SPAN_BYTES = 8;
constexpr int32_t VORN_BUCKET_SPANS = 6;          // slots of a bucket's free list
constexpr int32_t VORN_MIN_SPAN = 5;              // shorter extents are dropped
constexpr int32_t VORN_MIN_NEW_BLOCK_SIZE = 128;  // smallest block a new file gets
// Largest dir_bits a directory can have: 4 << 28 bytes is the largest power
// of two a signed 32-bit size holds (and a directory index is at most the
// 31 bits of a hash).
constexpr int32_t VORN_MAX_DIR_BITS = 28;
// Largest block a new file gets: its layout reaches 4 blocks (eof_offset),
// which must stay a signed 32-bit offset.
constexpr int32_t VORN_MAX_NEW_BLOCK_SIZE = 1 << 28;

struct free_span {
  int32_t size;
  int32_t offset;
};

// A span array: `spans` points at slot 0 of 8-byte slots.
inline free_span span_at(const uint8_t* spans, int32_t i) {
  const uint8_t* p = spans + static_cast<size_t>(i) * VORN_SPAN_BYTES;
  return {get32(p), get32(p + 4)};
}
inline void set_span_at(uint8_t* spans, int32_t i, free_span s) {
  uint8_t* p = spans + static_cast<size_t>(i) * VORN_SPAN_BYTES;
  put32(p, s.size);
  put32(p + 4, s.offset);
}

#define VORN_FIELD(name, offset)                                  \
  int32_t name() const { return get32(p_ + (offset)); }          \
  void set_##name(int32_t v) const { put32(p_ + (offset), v); }  \
  uint8_t* name##_addr() const { return p_ + (offset); }

// The header block at file offset 0.
class db_header {
 public:
  explicit db_header(uint8_t* p) : p_(p) {}
  VORN_FIELD(magic, 0)
  VORN_FIELD(block_size, 4)
  VORN_FIELD(dir_offset, 8)
  VORN_FIELD(dir_bytes, 12)
  VORN_FIELD(dir_bits, 16)
  VORN_FIELD(bucket_bytes, 20)
  VORN_FIELD(bucket_capacity, 24)
  VORN_FIELD(eof_offset, 28)
  // The header's free_table.
  VORN_FIELD(capacity, 32)
  VORN_FIELD(count, 36)
  VORN_FIELD(next_table_offset, 40)
  uint8_t* spans() const { return p_ + 44; }

 private:
  uint8_t* p_;
};

// A free-table block of the chain: 4 * capacity + 20 bytes, where capacity
// is the header table's.
class free_table {
 public:
  explicit free_table(uint8_t* p) : p_(p) {}
  static int32_t table_bytes(int32_t header_capacity) { return 4 * header_capacity + 20; }
  // Spans one block can hold: its room after the 12-byte head.
  static int32_t room(int32_t header_capacity) {
    return (table_bytes(header_capacity) - 12) / VORN_SPAN_BYTES;
  }
  VORN_FIELD(capacity, 0)
  VORN_FIELD(count, 4)
  VORN_FIELD(next_table_offset, 8)
  uint8_t* spans() const { return p_ + 12; }

 private:
  uint8_t* p_;
};

// One 20-byte entry slot of a bucket.
class bucket_entry {
 public:
  explicit bucket_entry(uint8_t* p) : p_(p) {}
  VORN_FIELD(hash, 0)
  const uint8_t* key_prefix() const { return p_ + 4; }
  uint8_t* key_prefix_addr() const { return p_ + 4; }
  VORN_FIELD(record_offset, 8)
  VORN_FIELD(key_size, 12)
  VORN_FIELD(value_size, 16)
  uint8_t* bytes() const { return p_; }

 private:
  uint8_t* p_;
};

// A bucket: bucket_bytes bytes at the offset a directory entry gives.
class bucket {
 public:
  explicit bucket(uint8_t* p) : p_(p) {}
  VORN_FIELD(free_count, 0)
  uint8_t* free_spans() const { return p_ + 4; }
  VORN_FIELD(local_bits, 52)
  VORN_FIELD(entry_count, 56)
  bucket_entry entry(int32_t i) const {
    return bucket_entry(p_ + 60 + static_cast<size_t>(i) * VORN_ENTRY_BYTES);
  }
  uint8_t* bytes() const { return p_; }

 private:
  uint8_t* p_;
};

#undef VORN_FIELD

// Entry slots a bucket of `bucket_bytes` bytes has.
constexpr int32_t capacity_for_bucket_bytes(int32_t bucket_bytes) {
  return (bucket_bytes - VORN_BUCKET_FIXED_BYTES) / VORN_ENTRY_BYTES + 1;
}
// Span slots a header block of `block_size` bytes has.
constexpr int32_t capacity_for_block_size(int32_t block_size) {
  return (block_size - VORN_HEADER_FIXED_BYTES) / VORN_SPAN_BYTES + 1;
}

// The slot a new entry for `hash` takes: the first empty one at or after the
// home slot (hash mod capacity), going forward with wrap-around; -1 when
// every slot is taken (a bucket whose entry_count understates it).
// REQUIRES: hash >= 0, capacity >= 1.
int32_t first_empty_slot(const bucket& b, int32_t capacity, int32_t hash);

// Sets every field of a header block for a file of `block_size` blocks whose
// directory of 2^dir_bits entries follows the header at offset block_size,
// with buckets of bucket_bytes and nothing handed out past eof_offset: the
// magic number, the sizes, bucket_capacity and the free table's capacity
// that the sizes give, and an empty free table. The span slots and the bytes
// after them are left as they are.
// REQUIRES: `hdr` holds at least 52 bytes; 0 <= dir_bits <= VORN_MAX_DIR_BITS.
void init_header(uint8_t* hdr, int32_t block_size, int32_t dir_bits, int32_t bucket_bytes,
                 int32_t eof_offset);

// Prepares an empty bucket: free_count 0, the given local_bits, entry_count
// 0, hash -1 in each of the header's bucket_capacity slots. Free spans and the
// other entry fields are left as they are.
// REQUIRES: `bkt` holds at least 60 + 20 * bucket_capacity bytes.
void init_bucket(const vorn_db* db, uint8_t* bkt, int32_t local_bits);

}  // namespace vorn

#endif  // VORN_CORE_FORMAT_H
