/*
 * Builds blank header and bucket images and picks the slot for a new entry. Capacities come from
 * sizes, and hash -1 marks a slot empty.
 */
#include "vorn/core/format.h"

#include "vorn/core/db.h"

namespace vorn {

void init_header(uint8_t* hdr, int32_t block_size, int32_t dir_bits, int32_t bucket_bytes,
                 int32_t eof_offset) {
  db_header h(hdr);
  h.set_magic(VORN_MAGIC);
  h.set_block_size(block_size);
  h.set_dir_offset(block_size);
  // Four bytes per entry: dir_bits 3 gives 32 bytes.
  h.set_dir_bytes(4 << dir_bits);
  h.set_dir_bits(dir_bits);
  h.set_bucket_bytes(bucket_bytes);
  h.set_bucket_capacity(capacity_for_bucket_bytes(bucket_bytes));
  h.set_eof_offset(eof_offset);
  h.set_capacity(capacity_for_block_size(block_size));
  h.set_count(0);
  h.set_next_table_offset(0);
}

void init_bucket(const vorn_db* db, uint8_t* bkt, int32_t local_bits) {
  bucket b(bkt);
  b.set_free_count(0);
  b.set_local_bits(local_bits);
  b.set_entry_count(0);
  int32_t capacity = header_of(db).bucket_capacity();
  for (int32_t i = 0; i < capacity; ++i) b.entry(i).set_hash(-1);
}

int32_t first_empty_slot(const bucket& b, int32_t capacity, int32_t hash) {
  // Linear probing: hash 23 with capacity 10 tries slots 3, 4, …, 9, 0, 1, 2, and stops on coming
  // back to 3.
  const int32_t home = hash % capacity;
  int32_t i = home;
  while (b.entry(i).hash() != -1) {
    i = (i + 1) % capacity;
    if (i == home) return -1;
  }
  return i;
}

}  // namespace vorn
