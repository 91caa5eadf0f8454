#include "vorn/update/alloc.h"

#include <cstring>

#include "vorn/core/error.h"
#include "vorn/core/file_io.h"
#include "vorn/core/platform.h"
#include "vorn/core/platform_allocator.h"
#include "vorn/update/batch.h"
#include "vorn/update/end_update.h"

namespace vorn {
namespace {

// A span array inside a byte image: its count field, its slots and the number
// of slots it has (its room). A count outside 0..room can only come from a
// damaged file; it is refused before any slot is touched.
struct span_list {
  vorn_db* db;
  uint8_t* count_field;
  uint8_t* spans;
  int32_t room;

  int32_t count() const {
    const int32_t n = get32(count_field);
    if (n < 0 || n > room) vorn_fatal(db, "illegal data");
    return n;
  }
  free_span take(int32_t want) const {
    int32_t n = count();
    const free_span s = take_span(want, spans, n);
    put32(count_field, n);
    return s;
  }
  free_span take_last() const {
    const int32_t n = count();
    const free_span s = span_at(spans, n - 1);
    put32(count_field, n - 1);
    return s;
  }
  void insert(int32_t size, int32_t offset, int32_t merge) const {
    int32_t n = count();
    if (n >= room) vorn_fatal(db, "illegal data");
    insert_span(size, offset, spans, n, merge);
    put32(count_field, n);
  }
};

span_list bucket_list(vorn_db* db) {
  const bucket b = current_bucket(db);
  return {db, b.bytes(), b.free_spans(), VORN_BUCKET_SPANS};
}

span_list header_list(vorn_db* db) {
  const db_header h = header_of(db);
  // The table's slots must lie inside the header block.
  if (h.capacity() != capacity_for_block_size(h.block_size())) vorn_fatal(db, "illegal data");
  return {db, h.count_addr(), h.spans(), h.capacity()};
}

int32_t merge_flag(const vorn_db* db) { return db->merge_free != 0 ? 1 : 0; }

// A span taken from a list must lie between the header block and eof_offset;
// anything else comes from a damaged file, and handing it out could make
// offsets wrap.
void check_extent(vorn_db* db, free_span s) {
  const db_header h = header_of(db);
  const int64_t end = static_cast<int64_t>(s.offset) + s.size;
  if (s.offset < h.block_size() || end > h.eof_offset()) vorn_fatal(db, "illegal data");
}

}  // namespace

free_span grow_file(vorn_db* db, int32_t want) {
  db_header h = header_of(db);
  const int64_t block = h.block_size();
  const int64_t grant = want <= block ? block : (want + block - 1) / block * block;
  const int64_t eof = h.eof_offset();
  if (eof < block) vorn_fatal(db, "illegal data");
  if (eof + grant > INT32_MAX) vorn_fatal(db, "file too large");
  h.set_eof_offset(static_cast<int32_t>(eof + grant));
  db->header_dirty = 1;
  return {static_cast<int32_t>(grant), static_cast<int32_t>(eof)};
}

free_span take_span(int32_t want, uint8_t* spans, int32_t& count) {
  for (int32_t i = 0; i < count; ++i) {
    const free_span s = span_at(spans, i);
    if (s.size < want) continue;
    std::memmove(spans + static_cast<size_t>(i) * VORN_SPAN_BYTES,
                 spans + static_cast<size_t>(i + 1) * VORN_SPAN_BYTES,
                 static_cast<size_t>(count - 1 - i) * VORN_SPAN_BYTES);
    --count;
    return s;
  }
  return {0, 0};
}

int insert_span(int32_t size, int32_t offset, uint8_t* spans, int32_t& count, int32_t merge) {
  if (size < VORN_MIN_SPAN) return 0;
  if (merge == 1) {
    for (int32_t j = 0; j < count; ++j) {
      free_span s = span_at(spans, j);
      // Sums in 64 bits: spans of a damaged file may add up past 2^31 - 1,
      // and such a pair is not joined.
      const int64_t joined = static_cast<int64_t>(s.size) + size;
      if (joined > INT32_MAX) continue;
      if (offset == static_cast<int64_t>(s.offset) + s.size) {
        s.size = static_cast<int32_t>(joined);
      } else if (s.offset == static_cast<int64_t>(offset) + size) {
        s.offset = offset;
        s.size = static_cast<int32_t>(joined);
      } else {
        continue;
      }
      set_span_at(spans, j, s);
      return 1;
    }
  }
  int32_t i = 0;
  while (i < count && span_at(spans, i).size < size) ++i;
  std::memmove(spans + static_cast<size_t>(i + 1) * VORN_SPAN_BYTES,
               spans + static_cast<size_t>(i) * VORN_SPAN_BYTES,
               static_cast<size_t>(count - i) * VORN_SPAN_BYTES);
  set_span_at(spans, i, {size, offset});
  ++count;
  return 1;
}

int32_t alloc_space(vorn_db* db, int32_t want) {
  if (db->batch == batch_gathering) return batch_alloc(db, want);
  free_span s = bucket_list(db).take(want);
  if (s.size != 0) {
    check_extent(db, s);
  } else {
    const db_header h = header_of(db);
    const span_list header = header_list(db);
    if (header.count() <= h.capacity() / 2 && h.next_table_offset() != 0) pop_free_table(db);
    s = header.take(want);
    if (s.size != 0) {
      check_extent(db, s);
      db->header_dirty = 1;
    } else {
      s = grow_file(db, want);
    }
  }
  const int32_t result = s.offset;
  if (s.size - want >= VORN_MIN_SPAN) free_space(db, result + want, s.size - want);
  return result;
}

void free_space(vorn_db* db, int32_t offset, int32_t size) {
  if (size < VORN_MIN_SPAN) return;
  if (db->batch == batch_gathering) return defer_free(db, offset, size);
  const db_header h = header_of(db);
  // A batch gives back only to the header's table, and moves no span
  // between lists: its buckets on disk may still list what they listed.
  const bool giving = db->batch == batch_giving;
  if (giving || size >= h.block_size() || db->free_to_header != 0 ||
      bucket_list(db).count() >= VORN_BUCKET_SPANS) {
    const span_list header = header_list(db);
    if (header.count() == h.capacity()) push_free_table(db);
    header.insert(size, offset, merge_flag(db));
    db->header_dirty = 1;
    if (!giving) rebalance_spans(db);
    return;
  }
  const span_list bkt = bucket_list(db);
  bkt.insert(size, offset, merge_flag(db));
  if (db->header_dirty) rebalance_spans(db);
}

void rebalance_spans(vorn_db* db) {
  const span_list bkt = bucket_list(db);
  const span_list header = header_list(db);
  const int32_t n = bkt.count();
  if (n <= 1) {
    if (header.count() > 0) {
      const free_span last = header.take_last();  // highest index, not always the largest
      bkt.insert(last.size, last.offset, merge_flag(db));
      db->bucket_dirty = 1;
    }
    return;
  }
  if (n < 5) return;
  while (header.count() < header.room && bkt.count() > 4) {
    const int32_t before = bkt.count();
    const free_span s = bkt.take(0);
    // Only spans of negative size, which no writer stores, escape take(0).
    if (bkt.count() == before) vorn_fatal(db, "illegal data");
    header.insert(s.size, s.offset, merge_flag(db));
    db->bucket_dirty = 1;
  }
}

void push_free_table(vorn_db* db) {
  db_header h = header_of(db);
  const span_list header = header_list(db);
  const int32_t table_bytes = free_table::table_bytes(h.capacity());

  free_span extent = header.take(table_bytes);
  if (extent.size != 0) {
    check_extent(db, extent);
  } else {
    extent = grow_file(db, table_bytes);
  }

  const owned_block block_bytes(static_cast<size_t>(table_bytes));
  uint8_t* buf = block_bytes.get();
  if (buf == nullptr) vorn_fatal(db, "malloc error");
  // Slots beyond the block's count mean nothing; zeros keep files reproducible.
  std::memset(buf, 0, static_cast<size_t>(table_bytes));
  const free_table block(buf);
  block.set_capacity(h.capacity());
  block.set_count(0);
  block.set_next_table_offset(h.next_table_offset());
  h.set_next_table_offset(extent.offset);

  // Odd positions go to the block, even ones close up at the table's front.
  const int32_t n = header.count();
  int32_t kept = 0;
  int32_t moved = 0;
  for (int32_t i = 0; i < n; ++i) {
    const free_span s = span_at(h.spans(), i);
    if (i % 2 == 1) {
      set_span_at(block.spans(), moved++, s);
    } else {
      set_span_at(h.spans(), kept++, s);
    }
  }
  h.set_count(kept);
  block.set_count(moved);

  if (extent.size - table_bytes >= VORN_MIN_SPAN) {
    free_space(db, extent.offset + table_bytes, extent.size - table_bytes);
  }

  if (!write_at(db, extent.offset, buf, table_bytes)) vorn_fatal(db, "write error");
}

void pop_free_table(vorn_db* db) {
  db_header h = header_of(db);
  const span_list header = header_list(db);
  const int32_t table_bytes = free_table::table_bytes(h.capacity());

  const owned_block block_bytes(static_cast<size_t>(table_bytes));
  uint8_t* buf = block_bytes.get();
  if (buf == nullptr) vorn_fatal(db, "malloc failed");
  const int32_t block_offset = h.next_table_offset();
  // A block lies between the header block and eof_offset; an offset of -1
  // would even pass the positioning check.
  if (block_offset < h.block_size() ||
      static_cast<int64_t>(block_offset) + table_bytes > h.eof_offset()) {
    vorn_fatal(db, "illegal free table");
  }
  position_at(db, block_offset);
  if (platform::read(db->fd, buf, static_cast<size_t>(table_bytes)) != table_bytes) {
    vorn_fatal(db, "read error");
  }
  const free_table block(buf);
  const int32_t n = block.count();
  if (n < 0 || n > free_table::room(h.capacity())) vorn_fatal(db, "illegal free table");

  forget_table_block(db, block_offset, block.next_table_offset());
  h.set_next_table_offset(block.next_table_offset());
  for (int32_t i = 0; i < n; ++i) {
    if (header.count() == h.capacity()) push_free_table(db);
    const free_span s = span_at(block.spans(), i);
    header.insert(s.size, s.offset, 1);
  }
  db->header_dirty = 1;

  if (header.count() == h.capacity()) push_free_table(db);
  header.insert(table_bytes, block_offset, 1);
}

}  // namespace vorn
