// Shared fixtures of the write-side tests: a fresh database opened for
// writing, span lists as plain pairs, entries placed by hand, and a check of
// a whole database file against the rules of the on-disk format.
#ifndef VORN_TESTS_UPDATE_UPDATE_FIXTURE_H
#define VORN_TESTS_UPDATE_UPDATE_FIXTURE_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "tests/support/temp_dir.h"
#include "vorn/access/cache.h"
#include "vorn/access/lookup.h"
#include "vorn/core/db.h"
#include "vorn/core/platform.h"
#include "vorn/vorn.h"

namespace vorn::test {

// {size, offset} pairs: span lists as gtest prints and compares them.
using spans = std::vector<std::pair<int32_t, int32_t>>;

inline spans read_spans(const uint8_t* slots, int32_t count) {
  spans out;
  for (int32_t i = 0; i < count; ++i) {
    const free_span s = span_at(slots, i);
    out.emplace_back(s.size, s.offset);
  }
  return out;
}
inline void write_spans(uint8_t* slots, const spans& list) {
  for (size_t i = 0; i < list.size(); ++i) {
    set_span_at(slots, static_cast<int32_t>(i), {list[i].first, list[i].second});
  }
}

inline spans bucket_spans(uint8_t* bkt) {
  const bucket b(bkt);
  return read_spans(b.free_spans(), b.free_count());
}
inline void set_bucket_spans(uint8_t* bkt, const spans& list) {
  const bucket b(bkt);
  write_spans(b.free_spans(), list);
  b.set_free_count(static_cast<int32_t>(list.size()));
}
inline spans header_spans(uint8_t* hdr) {
  const db_header h(hdr);
  return read_spans(h.spans(), h.count());
}
inline void set_header_spans(uint8_t* hdr, const spans& list) {
  const db_header h(hdr);
  write_spans(h.spans(), list);
  h.set_count(static_cast<int32_t>(list.size()));
}

// A database of block size 512 freshly created for writing, its only bucket
// made current (slot 0 of a new cache, last_slot 0).
class writer_test : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::reset();
    path_ = dir_.path("w.db");
    db_ = vorn_open(path_.c_str(), 512, VORN_OPEN_CREATE, 0600, nullptr);
    ASSERT_NE(db_, nullptr);
    load_bucket(db_, 0);
  }
  void TearDown() override {
    platform::reset();
    if (db_ != nullptr) vorn_close(db_);
  }

  // Starts over with a new fresh database in place of the current one.
  void restart() {
    TearDown();
    db_ = nullptr;
    std::remove(path_.c_str());
    SetUp();
  }

  std::vector<uint8_t> file() const { return read_file(path_); }
  db_header header() const { return header_of(db_); }
  uint8_t* cur() const { return db_->cur_bucket; }

  // Places an entry with `hash` in the current bucket at the first empty slot
  // from its home slot on, with record_offset as its mark; returns the slot.
  int32_t put_entry(int32_t hash, int32_t record_offset) {
    const bucket b(db_->cur_bucket);
    const int32_t cap = header().bucket_capacity();
    if (b.entry_count() >= cap) throw std::logic_error("put_entry: bucket full");
    const int32_t i = first_empty_slot(b, cap, hash);
    const bucket_entry e = b.entry(i);
    e.set_hash(hash);
    e.set_record_offset(record_offset);
    e.set_key_size(0);
    e.set_value_size(0);
    b.set_entry_count(b.entry_count() + 1);
    return i;
  }

  temp_dir dir_;
  std::string path_;
  vorn_db* db_ = nullptr;
};

// What a whole database file shows: rule violations found, and the pairs its
// buckets' entries lead to.
struct file_report {
  std::vector<std::string> problems;
  std::map<std::string, std::string> pairs;
  int32_t buckets = 0;
  int32_t table_blocks = 0;

  std::string text() const {
    std::string all;
    for (const std::string& p : problems) all += p + "\n";
    return all;
  }
};

// Checks the file against the format's rules: the directory size; every
// bucket referenced by one aligned run of 2^(dir_bits - local_bits) entries
// and holding only keys whose leading local_bits bits name that run; every
// entry at or after its home slot with no empty slot between; entry_count
// matching the occupied slots; span counts within their lists; every key's
// stored hash and prefix agreeing with the key. Then that the header,
// directory, buckets, records, free-table blocks and free spans lie below
// eof_offset without overlapping, and that they cover everything below it
// but for gaps of at most 4 bytes (the remnants the allocator drops). Records
// of 0 bytes count as 1 byte: a store gives each record an extent. Bucket
// lists must run in ascending size unless coalescing was on. Once records
// have been freed, dropped remnants can lie side by side and make longer
// gaps: with `freed_records` set, gaps are space lost, not a fault, and only
// overlaps and extents beyond eof_offset count.
inline file_report check_file(std::vector<uint8_t> f, bool sizes_ordered = true, bool freed_records = false) {
  file_report r;
  auto fail = [&r](const std::string& what) { r.problems.push_back(what); };
  const auto length = static_cast<int64_t>(f.size());
  auto inside = [length](int64_t off, int64_t n) { return off >= 0 && n >= 0 && off + n <= length; };
  if (length < VORN_HEADER_FIXED_BYTES) {
    fail("file shorter than the header's fixed part");
    return r;
  }
  const db_header h(f.data());
  const int32_t bs = h.block_size();
  const int64_t eof = h.eof_offset();
  const int32_t cap = h.bucket_capacity();
  const int32_t dir_bits = h.dir_bits();
  std::vector<std::tuple<int64_t, int64_t, std::string>> extents;  // begin, end, what
  auto add = [&extents](int64_t off, int64_t n, const std::string& what) {
    extents.emplace_back(off, off + n, what);
  };
  if (length > eof) fail("file longer than eof_offset");
  add(0, bs, "header");

  if (dir_bits < 0 || dir_bits > VORN_MAX_DIR_BITS || h.dir_bytes() != (4 << dir_bits)) {
    fail("dir_bytes is not 4 * 2^dir_bits");
    return r;
  }
  if (!inside(h.dir_offset(), h.dir_bytes())) {
    fail("directory outside the file");
    return r;
  }
  add(h.dir_offset(), h.dir_bytes(), "directory");
  const uint8_t* dir = f.data() + h.dir_offset();
  const int32_t n = h.dir_bytes() / 4;

  std::set<int32_t> seen;
  for (int32_t i = 0; i < n;) {
    const int32_t off = get32(dir + 4 * i);
    int32_t j = i;
    while (j < n && get32(dir + 4 * j) == off) ++j;
    const std::string where = "bucket at " + std::to_string(off);
    if (!seen.insert(off).second) fail(where + " named by two runs");
    if (!inside(off, h.bucket_bytes())) {
      fail(where + " outside the file");
      i = j;
      continue;
    }
    ++r.buckets;
    add(off, h.bucket_bytes(), "bucket");
    const bucket b(f.data() + off);
    const int32_t local = b.local_bits();
    if (local < 0 || local > dir_bits) {
      fail(where + ": local_bits out of range");
    } else {
      const int32_t run = 1 << (dir_bits - local);
      if (j - i != run || i % run != 0) fail(where + ": run of directory entries not aligned");
    }
    int32_t occupied = 0;
    for (int32_t k = 0; k < cap; ++k) {
      const bucket_entry e = b.entry(k);
      const int32_t hash = e.hash();
      if (hash == -1) continue;
      ++occupied;
      const std::string at = where + " slot " + std::to_string(k);
      if (hash < 0) {
        fail(at + ": negative hash");
        continue;
      }
      if (local >= 0 && local <= dir_bits && local > 0 &&
          (hash >> (31 - local)) != (i >> (dir_bits - local))) {
        fail(at + ": hash does not belong to the bucket's run");
      }
      for (int32_t p = hash % cap; p != k; p = (p + 1) % cap) {
        if (b.entry(p).hash() == -1) fail(at + ": empty slot between home slot and entry");
      }
      const int64_t size = static_cast<int64_t>(e.key_size()) + e.value_size();
      if (e.key_size() < 0 || e.value_size() < 0 || !inside(e.record_offset(), size)) {
        fail(at + ": record outside the file");
        continue;
      }
      add(e.record_offset(), std::max<int64_t>(size, 1), "record");
      const char* rec = reinterpret_cast<const char*>(f.data() + e.record_offset());
      const std::string key(rec, static_cast<size_t>(e.key_size()));
      if (compute_hash(key.data(), e.key_size()) != hash) fail(at + ": stored hash is not the key's");
      if (key.compare(0, 4, reinterpret_cast<const char*>(e.key_prefix()),
                      std::min<size_t>(key.size(), 4)) != 0) {
        fail(at + ": key_prefix differs from the key");
      }
      if (!r.pairs.emplace(key, std::string(rec + e.key_size(), static_cast<size_t>(e.value_size())))
               .second) {
        fail(at + ": key stored twice");
      }
    }
    if (occupied != b.entry_count()) fail(where + ": entry_count differs from occupied slots");
    const int32_t fc = b.free_count();
    if (fc < 0 || fc > VORN_BUCKET_SPANS) {
      fail(where + ": free_count out of range");
    } else {
      int32_t previous = 0;
      for (const auto& [size, offset] : read_spans(b.free_spans(), fc)) {
        if (size < VORN_MIN_SPAN) fail(where + ": span below 5 bytes");
        if (sizes_ordered && size < previous) fail(where + ": spans not in ascending size");
        previous = size;
        add(offset, size, "bucket span");
      }
    }
    i = j;
  }

  if (h.count() < 0 || h.count() > h.capacity()) {
    fail("header count out of range");
  } else {
    for (const auto& [size, offset] : read_spans(h.spans(), h.count())) {
      if (size < VORN_MIN_SPAN) fail("header span below 5 bytes");
      add(offset, size, "header span");
    }
  }
  const int32_t table_bytes = free_table::table_bytes(h.capacity());
  std::set<int32_t> blocks;
  for (int32_t off = h.next_table_offset(); off != 0;) {
    if (!blocks.insert(off).second || !inside(off, table_bytes)) {
      fail("free-table chain loops or leaves the file");
      break;
    }
    ++r.table_blocks;
    add(off, table_bytes, "free-table block");
    const free_table t(f.data() + off);
    if (t.count() < 0 || t.count() > free_table::room(h.capacity())) {
      fail("free-table block count out of range");
      break;
    }
    for (const auto& [size, offset] : read_spans(t.spans(), t.count())) add(offset, size, "chain span");
    off = t.next_table_offset();
  }

  std::sort(extents.begin(), extents.end());
  int64_t covered = 0;
  std::string last = "start of file";
  for (const auto& [begin, end, what] : extents) {
    if (end > eof) fail(what + " at " + std::to_string(begin) + " reaches past eof_offset");
    if (begin < covered) {
      fail(what + " at " + std::to_string(begin) + " overlaps " + last);
    } else if (begin - covered > 4 && !freed_records) {
      fail("gap of " + std::to_string(begin - covered) + " bytes at " + std::to_string(covered));
    }
    if (end > covered) {
      covered = end;
      last = what + " at " + std::to_string(begin);
    }
  }
  if (eof - covered > 4 && !freed_records) fail("bytes below eof_offset belong to nothing, from " + std::to_string(covered));
  return r;
}

}  // namespace vorn::test

#endif  // VORN_TESTS_UPDATE_UPDATE_FIXTURE_H
