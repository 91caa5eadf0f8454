/*
 * Checks a database image against the format's rules without the library's readers. run() stops at
 * once on a file shorter than the header's fixed part. It then walks the directory and each bucket
 * it names, the header's span table and the free-table chain, and at the end sorts the gathered
 * extents to find overlaps, gaps and anything past eof_offset. Each check appends text to problems
 * and goes on where it can. Only a bad directory size, directory place or bucket capacity ends the
 * walk early.
 */
#include "tests/support/file_check.h"

#include <algorithm>
#include <set>
#include <tuple>

#include "vorn/access/lookup.h"
#include "vorn/core/format.h"

namespace vorn::test {
namespace {

// The checks of one file; each part adds the extents it finds, which the
// last part lays side by side.
class file_checker {
 public:
  // f_ refers to the caller's vector, which must outlive the checker; h_ views its first bytes.
  file_checker(const std::vector<uint8_t>& file, bool sizes_ordered, bool freed_records)
      : f_(file), h_(const_cast<uint8_t*>(file.data())), sizes_ordered_(sizes_ordered),
        freed_records_(freed_records) {}

  file_report run() {
    if (length() < VORN_HEADER_FIXED_BYTES) {
      fail("file shorter than the header's fixed part");
      return r_;
    }
    // Only a longer file is faulted here; a shorter one shows up when some extent falls outside
    // it.
    if (length() > h_.eof_offset()) fail("file longer than eof_offset");
    // The header claims a whole block, so coverage starts at 0.
    add(0, h_.block_size(), "header");
    if (!check_directory()) return r_;
    check_header_table();
    check_chain();
    check_coverage();
    return r_;
  }

 private:
  int64_t length() const { return static_cast<int64_t>(f_.size()); }
  bool inside(int64_t off, int64_t n) const { return off >= 0 && n >= 0 && off + n <= length(); }
  void fail(const std::string& what) { r_.problems.push_back(what); }
  void add(int64_t off, int64_t n, const std::string& what) { extents_.emplace_back(off, off + n, what); }
  uint8_t* at(int64_t off) const { return const_cast<uint8_t*>(f_.data()) + off; }

  // The directory's size, then each run of equal entries as one bucket.
  bool check_directory() {
    const int32_t dir_bits = h_.dir_bits();
    // Example: dir_bits 3 needs dir_bytes 4 << 3 = 32, eight 4-byte entries; bounding dir_bits
    // also keeps the shift in range.
    if (dir_bits < 0 || dir_bits > VORN_MAX_DIR_BITS || h_.dir_bytes() != (4 << dir_bits)) {
      fail("dir_bytes is not 4 * 2^dir_bits");
      return false;
    }
    if (!inside(h_.dir_offset(), h_.dir_bytes())) {
      fail("directory outside the file");
      return false;
    }
    // Computed in 64 bits so that a large capacity cannot wrap around.
    if (h_.bucket_capacity() < 1 ||
        60 + int64_t{VORN_ENTRY_BYTES} * h_.bucket_capacity() > h_.bucket_bytes()) {
      fail("bucket_capacity does not fit bucket_bytes");
      return false;
    }
    add(h_.dir_offset(), h_.dir_bytes(), "directory");
    const uint8_t* dir = at(h_.dir_offset());
    const int32_t n = h_.dir_bytes() / 4;
    std::set<int32_t> seen;
    // Groups entries into maximal runs of equal offsets: for [A, A, B, B] the loop checks A once
    // for entries 0..1 and B once for 2..3.
    for (int32_t i = 0; i < n;) {
      const int32_t off = get32(dir + 4 * i);
      int32_t j = i;
      while (j < n && get32(dir + 4 * j) == off) ++j;
      const std::string where = "bucket at " + std::to_string(off);
      // A bucket whose entries are not contiguous shows up as two runs with the same offset.
      if (!seen.insert(off).second) fail(where + " named by two runs");
      if (inside(off, h_.bucket_bytes())) {
        check_bucket(off, i, j - i, where);
      } else {
        fail(where + " outside the file");
      }
      i = j;
    }
    return true;
  }

  // A bucket named by the run of `run` directory entries from `first`.
  void check_bucket(int32_t off, int32_t first, int32_t run, const std::string& where) {
    ++r_.buckets;
    add(off, h_.bucket_bytes(), "bucket");
    const bucket b(at(off));
    const int32_t local = b.local_bits();
    const int32_t dir_bits = h_.dir_bits();
    const bool local_valid = local >= 0 && local <= dir_bits;
    if (!local_valid) {
      fail(where + ": local_bits out of range");
    } else {
      // With local_bits L, the run must be 2^(dir_bits - L) entries starting at a multiple of that
      // count: dir_bits 3 and L 1 need 4 entries starting at 0 or 4.
      const int32_t aligned = 1 << (dir_bits - local);
      if (run != aligned || first % aligned != 0) fail(where + ": run of directory entries not aligned");
    }
    int32_t occupied = 0;
    for (int32_t k = 0; k < h_.bucket_capacity(); ++k) {
      if (b.entry(k).hash() == -1) continue;
      ++occupied;
      const std::string slot = where + " slot " + std::to_string(k);
      // The leading local_bits bits every key of the bucket shares.
      const int32_t prefix = local_valid && local > 0 ? first >> (dir_bits - local) : -1;
      // prefix -1 (local_bits 0 or out of range) makes check_entry skip the run test.
      check_entry(b, k, local, prefix, slot);
    }
    // Slots with hash -1 are empty and are not counted.
    if (occupied != b.entry_count()) fail(where + ": entry_count differs from occupied slots");
    check_bucket_spans(b, where);
  }

  // One occupied entry: its hash, its place in the probe order and its record.
  void check_entry(const bucket& b, int32_t k, int32_t local, int32_t prefix, const std::string& at_slot) {
    const bucket_entry e = b.entry(k);
    const int32_t hash = e.hash();
    if (hash < 0) {
      fail(at_slot + ": negative hash");
      return;
    }
    // The run index is the hash's top local bits below the sign bit: with local 2, hash 0x60000000
    // >> 29 gives 3.
    if (prefix >= 0 && (hash >> (31 - local)) != prefix) {
      fail(at_slot + ": hash does not belong to the bucket's run");
    }
    const int32_t cap = h_.bucket_capacity();
    // Walks linear probing from the home slot to k, wrapping around: cap 8, hash 14, k 1 visits 6,
    // 7, 0.
    for (int32_t p = hash % cap; p != k; p = (p + 1) % cap) {
      if (b.entry(p).hash() == -1) fail(at_slot + ": empty slot between home slot and entry");
    }
    // Summed in 64 bits so that two large sizes cannot overflow before the bounds test.
    const int64_t size = static_cast<int64_t>(e.key_size()) + e.value_size();
    // A record of 0 bytes reads nothing: its extent may lie past the file's
    // physical end, as long as it was handed out (below eof_offset).
    const bool readable = size == 0 ? e.record_offset() >= 0 && e.record_offset() < h_.eof_offset()
                                    : inside(e.record_offset(), size);
    // A failing record is neither read nor added to the extents.
    if (e.key_size() < 0 || e.value_size() < 0 || !readable) {
      fail(at_slot + ": record outside the file");
      return;
    }
    // A 0-byte record still claims 1 byte, so two empty records at one offset show as overlapping.
    add(e.record_offset(), std::max<int64_t>(size, 1), "record");
    const char* rec = size == 0 ? "" : reinterpret_cast<const char*>(at(e.record_offset()));
    const std::string key(rec, static_cast<size_t>(e.key_size()));
    if (compute_hash(key.data(), e.key_size()) != hash) fail(at_slot + ": stored hash is not the key's");
    // Compares up to the first 4 key bytes; a shorter key compares only its own bytes.
    if (key.compare(0, 4, reinterpret_cast<const char*>(e.key_prefix()), std::min<size_t>(key.size(), 4)) !=
        0) {
      fail(at_slot + ": key_prefix differs from the key");
    }
    const std::string value(rec + e.key_size(), static_cast<size_t>(e.value_size()));
    // pairs spans all buckets, so the same key in two buckets is also caught.
    if (!r_.pairs.emplace(key, value).second) fail(at_slot + ": key stored twice");
  }

  void check_bucket_spans(const bucket& b, const std::string& where) {
    const int32_t count = b.free_count();
    if (count < 0 || count > VORN_BUCKET_SPANS) {
      fail(where + ": free_count out of range");
      return;
    }
    int32_t previous = 0;
    for (int32_t i = 0; i < count; ++i) {
      const free_span s = span_at(b.free_spans(), i);
      if (s.size < VORN_MIN_SPAN) fail(where + ": span below 5 bytes");
      // previous starts at 0, so the first span always passes the order test.
      if (sizes_ordered_ && s.size < previous) fail(where + ": spans not in ascending size");
      previous = s.size;
      add(s.offset, s.size, "bucket span");
    }
  }

  void check_header_table() {
    // The span table begins at offset 44; count must not exceed capacity, and its spans must lie
    // within the file.
    if (h_.count() < 0 || h_.count() > h_.capacity() ||
        !inside(44, int64_t{VORN_SPAN_BYTES} * h_.count())) {
      fail("header count out of range");
      return;
    }
    for (int32_t i = 0; i < h_.count(); ++i) {
      const free_span s = span_at(h_.spans(), i);
      if (s.size < VORN_MIN_SPAN) fail("header span below 5 bytes");
      add(s.offset, s.size, "header span");
    }
  }

  void check_chain() {
    const int32_t table_bytes = free_table::table_bytes(h_.capacity());
    std::set<int32_t> blocks;
    // The chain ends at offset 0; the set of visited blocks catches a loop.
    for (int32_t off = h_.next_table_offset(); off != 0;) {
      if (!blocks.insert(off).second || !inside(off, table_bytes)) {
        fail("free-table chain loops or leaves the file");
        return;
      }
      ++r_.table_blocks;
      add(off, table_bytes, "free-table block");
      const free_table t(at(off));
      if (t.count() < 0 || t.count() > free_table::room(h_.capacity())) {
        fail("free-table block count out of range");
        return;
      }
      for (int32_t i = 0; i < t.count(); ++i) {
        const free_span s = span_at(t.spans(), i);
        add(s.offset, s.size, "chain span");
      }
      off = t.next_table_offset();
    }
  }

  // Every extent below eof_offset, none overlapping another, and no gap but
  // the dropped remnants.
  void check_coverage() {
    const int64_t eof = h_.eof_offset();
    // Tuples sort by begin, then end, then name, so extents are visited in file order.
    std::sort(extents_.begin(), extents_.end());
    int64_t covered = 0;
    std::string last = "start of file";
    for (const auto& [begin, end, what] : extents_) {
      if (end > eof) fail(what + " at " + std::to_string(begin) + " reaches past eof_offset");
      // covered is the furthest end seen so far; a begin below it means bytes are shared with the
      // extent named in last.
      if (begin < covered) {
        fail(what + " at " + std::to_string(begin) + " overlaps " + last);
      } else if (begin - covered > 4 && !freed_records_) {
        fail("gap of " + std::to_string(begin - covered) + " bytes at " + std::to_string(covered));
      }
      // Only a later end moves covered, so an extent nested in another does not pull it back.
      if (end > covered) {
        covered = end;
        last = what + " at " + std::to_string(begin);
      }
    }
    // The same gap rule applies to the tail between the last extent and eof_offset.
    if (eof - covered > 4 && !freed_records_) {
      fail("bytes below eof_offset belong to nothing, from " + std::to_string(covered));
    }
  }

  const std::vector<uint8_t>& f_;
  const db_header h_;
  const bool sizes_ordered_;
  const bool freed_records_;
  file_report r_;
  std::vector<std::tuple<int64_t, int64_t, std::string>> extents_;  // begin, end, what
};

}  // namespace

std::string file_report::text() const {
  std::string all;
  for (const std::string& p : problems) all += p + "\n";
  return all;
}

file_report check_file(const std::vector<uint8_t>& file, bool sizes_ordered, bool freed_records) {
  return file_checker(file, sizes_ordered, freed_records).run();
}

}  // namespace vorn::test
