// Shared fixtures of the write-side tests: a fresh database opened for
// writing, span lists as plain pairs, entries placed by hand, and (from
// tests/support/file_check.h) a check of a whole database file against the
// rules of the on-disk format.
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

#include "tests/support/file_check.h"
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

}  // namespace vorn::test

#endif  // VORN_TESTS_UPDATE_UPDATE_FIXTURE_H
