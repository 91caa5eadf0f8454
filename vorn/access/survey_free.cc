// The survey's first steps: the header's fields and free table, and the
// chain of free-table blocks.
#include <algorithm>

#include "vorn/access/survey_walker.h"

namespace vorn::survey_detail {

// Checks the header's fields against each other and eof_, records the header and directory
// extents, and checks its free table only when its count is in range.
void walker::check_header() {
  const int32_t block_size = h_.block_size();
  if (h_.bucket_capacity() != capacity_for_bucket_bytes(h_.bucket_bytes())) {
    // Each report's offset is the file offset of the header field at fault, so the problem points
    // at that field.
    report(problem_kind::other, 24, false,
           "header: bucket_capacity %d does not fit bucket_bytes %d (%d entries)",
           h_.bucket_capacity(), h_.bucket_bytes(), capacity_for_bucket_bytes(h_.bucket_bytes()));
  }
  // With 4096-byte blocks, eof_offset 10000 fails, and so does any eof_offset below one block, 0
  // among them.
  if (eof_ < block_size || eof_ % block_size != 0) {
    report(problem_kind::other, 28, true,
           "header: eof_offset %lld is not a whole number of %d-byte blocks",
           static_cast<long long>(eof_), block_size);
  }
  // A dir_offset of 0 or less would put the directory in or before the header block.
  if (h_.dir_offset() <= 0) {
    report(problem_kind::other, 8, false, "header: dir_offset %d lies in the header block",
           h_.dir_offset());
  } else if (static_cast<int64_t>(h_.dir_offset()) + h_.dir_bytes() > eof_) {
    report(problem_kind::other, 8, true, "header: the directory at %d ends past eof_offset %lld",
           h_.dir_offset(), static_cast<long long>(eof_));
  }
  add_extent(0, block_size, extent_kind::header);
  add_extent(h_.dir_offset(), h_.dir_bytes(), extent_kind::directory);
  // The header block and directory count as used whether or not the checks above passed.
  used_bytes_ += block_size + static_cast<int64_t>(h_.dir_bytes());

  const int32_t capacity = capacity_for_block_size(block_size);
  if (h_.capacity() != capacity) {
    report(problem_kind::other, 32, true,
           "header: free-table capacity %d, where a %d-byte block holds %d spans", h_.capacity(),
           block_size, capacity);
  }
  const int32_t count = h_.count();
  // The smaller of the computed and stored capacities bounds the count, so no span past either is
  // read.
  if (count < 0 || count > std::min(capacity, h_.capacity())) {
    report(problem_kind::other, 36, true, "header: free-table count %d outside 0..%d", count,
           std::min(capacity, h_.capacity()));
    return;
  }
  check_spans(44, h_.spans(), count, extent_kind::header_span, f_.header_free_spans,
              f_.header_free_bytes);
}

void walker::check_spans(int64_t list_at, const uint8_t* spans, int32_t count, extent_kind kind,
                         int64_t& span_total, int64_t& byte_total) {
  for (int32_t i = 0; i < count; ++i) {
    const free_span s = span_at(spans, i);
    check_span(list_at + 8 * static_cast<int64_t>(i), s, kind);
    ++span_total;
    // Every span counts, but a negative size, already reported by check_span, adds no bytes.
    if (s.size > 0) byte_total += s.size;
  }
}

void walker::check_span(int64_t where, free_span s, extent_kind kind) {
  if (s.size < VORN_MIN_SPAN) {
    report(problem_kind::other, where, true,
           "%s at %d: size %d is below the smallest recorded span, %d", kind_name(kind), s.offset,
           s.size, VORN_MIN_SPAN);
  }
  // Clamping a negative size to 0 keeps it from pulling the span's end below its offset.
  if (s.offset <= 0 || static_cast<int64_t>(s.offset) + std::max(s.size, 0) > eof_) {
    report(problem_kind::other, where, true,
           "%s at %d (%d bytes) lies outside the file's space 0..%lld", kind_name(kind), s.offset,
           s.size, static_cast<long long>(eof_));
  }
  // The extent is kept even when reported; add_extent leaves sizes of 0 or less out of the overlap
  // sweep.
  add_extent(s.offset, s.size, kind);
}

void walker::walk_chain() {
  const int32_t capacity = capacity_for_block_size(h_.block_size());
  const int32_t room = free_table::room(capacity);
  table_bytes_ = free_table::table_bytes(capacity);
  // In a sound file the blocks do not overlap and lie below eof_offset, so
  // no longer chain can be sound; Brent's method finds a cycle sooner.
  const int64_t most_blocks = eof_ / table_bytes_ + 1;
  int64_t pointer_at = 40;  // the field that names the block
  int32_t offset = h_.next_table_offset();
  // Brent's method: saved is the block last remembered and power the stretch before the next one
  // is remembered; meeting saved again means a cycle.
  int32_t saved = offset;
  int64_t power = 1, steps = 0, blocks = 0;
  while (offset != 0) {
    // Checked against the physical file before reading, since a block past it cannot be read.
    if (offset < 0 || offset + static_cast<int64_t>(table_bytes_) > file_size_) {
      report(problem_kind::other, pointer_at, true,
             "next_table_offset names a free-table block at %d outside the file", offset);
      return;
    }
    if (++blocks > most_blocks) {
      report(problem_kind::other, pointer_at, true,
             "the free-table chain holds more blocks than the file has room for");
      return;
    }
    if (offset + static_cast<int64_t>(table_bytes_) > eof_) {
      report(problem_kind::other, offset, true,
             "the free-table block at %d ends past eof_offset %lld", offset,
             static_cast<long long>(eof_));
    }
    // A short read ends the walk: the next pointer of that block is unknown.
    if (!read_whole(offset, table_bytes_, offset, "the free-table block", problem_kind::other))
      return;
    ++f_.chain_blocks;
    used_bytes_ += table_bytes_;
    add_extent(offset, table_bytes_, extent_kind::chain_block);
    const free_table t(buf_.data());
    if (t.capacity() != capacity) {
      report(problem_kind::other, offset, true,
             "the free-table block at %d: capacity %d, the header's is %d", offset, t.capacity(),
             capacity);
    }
    const int32_t count = t.count();
    const int32_t next = t.next_table_offset();
    if (count < 0 || count > room) {
      report(problem_kind::other, offset + 4, true,
             "the free-table block at %d: count %d outside 0..%d", offset, count, room);
    } else {
      check_spans(offset + 12, t.spans(), count, extent_kind::chain_span, f_.chain_free_spans,
                  f_.chain_free_bytes);
    }
    // For A→B→A: saved is A, after A it becomes B, at B next is A, and at A again next is B, equal
    // to saved, so the cycle is reported; a block naming itself is caught at once.
    if (next == saved && next != 0) {
      report(problem_kind::other, offset + 8, true,
             "the free-table chain comes round again to the block at %d", next);
      return;
    }
    if (++steps == power) {
      saved = next;
      power *= 2;
      steps = 0;
    }
    // Problems about the block named next point at this block's next field.
    pointer_at = offset + 8;
    offset = next;
  }
}

}  // namespace vorn::survey_detail
