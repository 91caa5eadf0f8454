// vorn_dump_form: the pairs in the forms other stores and tools read, in
// traversal order or in key order.
//
// In traversal order the export itself runs (dump_stream, with its bounds
// and its count of what the file holds) and its flat bytes are rewritten
// record by record (flat_to_form). Before it, a pass over the directory and
// buckets (the survey, which reads no record) finds the keys the form's
// target cannot hold and, for LMDB, the map size the pairs need.
//
// In key order an index of 16 bytes a pair is sorted in memory: each entry's
// bucket and slot, and a window of seven key bytes with how many key bytes
// are left (at most 8). Entries whose windows tie are sorted again on the
// next seven bytes, run by run (a most-significant-digit radix sort on
// seven-byte digits), so that the keys are read again only where they share
// their first bytes. The records are then read from the file in key order.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "vorn/access/export.h"
#include "vorn/access/form_writer.h"
#include "vorn/access/lookup.h"
#include "vorn/access/survey.h"
#include "vorn/core/dump_format.h"
#include "vorn/core/error.h"
#include "vorn/core/file_io.h"
#include "vorn/core/platform.h"
#include "vorn/core/platform_allocator.h"
#include "vorn/core/progress.h"
#include "vorn/update/batch.h"

namespace vorn {
namespace {


// What mdb_load needs of its map for the pairs, from their sizes, for pages
// of 4096 bytes: a leaf node is 8 bytes and its key and value, with a 2-byte
// pointer; a node larger than 2038 bytes keeps its value in overflow pages of
// its own. Measured with mdb_load -n and mdb_stat -e: 1M pairs of 16 and 100
// bytes in random order take 1.5 times their leaf bytes; a map of three times
// the leaf bytes, the overflow pages twice and 8 MiB leaves room to spare.
class lmdb_map {
 public:
  void add(int64_t key_size, int64_t value_size) {
    constexpr int64_t page = 4096, node_header = 8, pointer = 2, largest_node = 2038;
    const int64_t node = node_header + key_size + value_size;
    if (node <= largest_node) {
      leaf_ += node + pointer + 1;
    } else {
      leaf_ += node_header + key_size + 8 + pointer + 1;
      overflow_ += (value_size + 16 + page - 1) / page * page;
    }
  }
  int64_t mapsize() const {
    constexpr int64_t mib = int64_t{1} << 20;
    const int64_t want = 3 * leaf_ + 2 * overflow_ + 8 * mib;
    return (want + mib - 1) / mib * mib;
  }

 private:
  int64_t leaf_ = 0;
  int64_t overflow_ = 0;
};

// One entry of the key-order index.
struct index_entry {
  uint64_t window;  // seven key bytes, then min(key bytes left, 8)
  int32_t bucket_offset;
  int32_t slot;
};
static_assert(sizeof(index_entry) == 16);

// Reads the file for the key-order path: from the mapping where it holds
// the bytes, else with a positioned read. Bytes that are not in the file are
// damage. The pages of the mapping that the reads touch stay resident (the
// file's own pages, which the system takes back when it needs them):
// letting them go as the unsorted export does costs a fault at nearly every
// read in key order, five times the whole dump's time, and saves little.
class file_reader {
 public:
  explicit file_reader(vorn_db* db) : db_(db) {
    map_ = file_map(db);
    mapped_ = map_ != nullptr ? std::min<int64_t>(db->file_length, static_cast<int64_t>(db->map_length)) : 0;
  }
  file_reader(const file_reader&) = delete;
  file_reader& operator=(const file_reader&) = delete;

  // The n bytes at offset, valid until the next call (scratch: 0 or 1).
  const uint8_t* at(int64_t offset, int64_t n, int scratch = 0) {
    // An empty record (empty key and value) holds no byte: its offset
    // names nothing, and nothing is read.
    static const uint8_t nothing = 0;
    if (n == 0) return &nothing;
    if (offset < 0 || n < 0 || offset + n > db_->file_length) throw fatal_error{VORN_E_ILLEGAL_DATA};
    if (offset + n <= mapped_) {
      return map_ + offset;
    }
    std::string& buf = scratch_[scratch];
    buf.resize(static_cast<size_t>(n));
    if (read_at(db_, offset, buf.data(), n) != n) throw fatal_error{VORN_E_READ};
    return reinterpret_cast<const uint8_t*>(buf.data());
  }

  bucket_entry entry(const index_entry& e) {
    const int64_t at_ = e.bucket_offset + int64_t{60} + int64_t{VORN_ENTRY_BYTES} * e.slot;
    return bucket_entry(const_cast<uint8_t*>(at(at_, VORN_ENTRY_BYTES, 1)));
  }

  // The window of `e`'s key at `depth` (bytes 7 * depth on).
  uint64_t window(const index_entry& e, int64_t depth) {
    const bucket_entry entry_ = entry(e);
    const int64_t key_size = entry_.key_size();
    const int64_t from = 7 * depth;
    const int64_t left = key_size - from;
    const int64_t take = std::clamp<int64_t>(left, 0, 7);
    const uint8_t* key = at(int64_t{entry_.record_offset()} + from, take);
    uint64_t w = 0;
    for (int64_t i = 0; i < 7; ++i) w = w << 8 | (i < take ? key[i] : 0);
    return w << 8 | static_cast<uint64_t>(std::clamp<int64_t>(left, 0, 8));
  }

 private:
  vorn_db* db_;
  const uint8_t* map_ = nullptr;
  int64_t mapped_ = 0;
  std::string scratch_[2];
};

// The pass over the directory and buckets before the dump.
class plan_sink : public survey_sink {
 public:
  // With `index`, whose room the first pass has made for every entry, the
  // entries are noted there.
  plan_sink(vorn_db* db, int form, platform_vector<index_entry>* index)
      : capacity_(header_of(db).bucket_capacity()), form_(form), index_(index) {}
  void problem(int64_t, bool, problem_kind, const char*) override { ++problems; }
  void bucket_read(int32_t offset, const bucket& b) override {
    for (int32_t i = 0; i < capacity_; ++i) {
      const bucket_entry e = b.entry(i);
      if (e.hash() == -1) continue;
      map.add(e.key_size(), e.value_size());
      if (!form_holds_key(form_, e.key_size()) && unfit++ == 0) first_unfit = {0, offset, i};
      if (index_ == nullptr) continue;
      // Never grown: the index holds 16 bytes a pair, not a copy besides.
      if (index_->size() == index_->capacity()) throw fatal_error{VORN_E_ILLEGAL_DATA};
      index_->push_back({0, offset, i});
    }
  }

  int64_t problems = 0;
  int64_t unfit = 0;
  index_entry first_unfit{};
  lmdb_map map;

 private:
  int32_t capacity_;
  int form_;
  platform_vector<index_entry>* index_;
};

vorn_item copy_of(const uint8_t* p, int32_t n) {
  auto* copy = static_cast<char*>(platform::alloc(n == 0 ? 1 : static_cast<size_t>(n)));
  if (copy == nullptr) throw fatal_error{VORN_E_NOMEM};
  if (n > 0) std::memcpy(copy, p, static_cast<size_t>(n));
  return {copy, n};
}

vorn_item key_of(file_reader& file, const index_entry& e) {
  const bucket_entry entry = file.entry(e);
  return copy_of(file.at(entry.record_offset(), entry.key_size()), entry.key_size());
}

// Sorts the index into key order (see the top of this file). Runs of tied
// windows are sorted depth first, each level keeping where it goes on, so
// that the frames held grow with the longest beginning that keys share,
// never with their number.
void sort_index(file_reader& file, platform_vector<index_entry>& index) {
  auto by_window = [](const index_entry& a, const index_entry& b) { return a.window < b.window; };
  for (index_entry& e : index) e.window = file.window(e, 0);
  std::sort(index.begin(), index.end(), by_window);
  struct frame {
    size_t next, end;  // the run's entries not yet looked at
    int64_t depth;     // its entries are sorted on the window at this depth
  };
  platform_vector<frame> frames;
  frames.push_back({0, index.size(), 0});
  while (!frames.empty()) {
    frame& f = frames.back();
    if (f.next >= f.end) {
      frames.pop_back();
      continue;
    }
    const size_t i = f.next;
    size_t j = i + 1;
    while (j < f.end && index[j].window == index[i].window) ++j;
    f.next = j;
    if (j - i == 1) continue;
    // Keys that end inside a window and tie are the same key twice.
    if ((index[i].window & 0xFF) != 8) throw fatal_error{VORN_E_ILLEGAL_DATA};
    const int64_t depth = f.depth + 1;
    for (size_t k = i; k < j; ++k) index[k].window = file.window(index[k], depth);
    std::sort(index.begin() + static_cast<ptrdiff_t>(i), index.begin() + static_cast<ptrdiff_t>(j), by_window);
    frames.push_back({i, j, depth});
  }
}

int64_t refuse_unfit(vorn_form_info* info, int64_t unfit, vorn_item first) {
  info->unfit = unfit;
  info->first_unfit = first;
  vorn_errno = VORN_E_UNFIT_KEY;
  return -1;
}

int64_t dump_sorted(vorn_db* db, std::FILE* stream, int form, int flags, vorn_form_info* info) {
  // Two passes over the buckets: the first counts the pairs, so that the
  // second notes them into an index made for them at once.
  plan_sink plan(db, form, nullptr);
  vorn_stat_info figures{};
  if (survey_file(db, survey_options{}, plan, &figures) != 0) return -1;
  // Only a sound directory and sound buckets say which pairs there are.
  if (plan.problems > 0) {
    vorn_errno = VORN_E_ILLEGAL_DATA;
    return -1;
  }
  platform_vector<index_entry> index;
  index.reserve(static_cast<size_t>(figures.pairs));
  plan_sink noting(db, form, &index);
  if (survey_file(db, survey_options{}, noting, &figures) != 0) return -1;
  if (noting.problems > 0 || static_cast<int64_t>(index.size()) != figures.pairs) {
    vorn_errno = VORN_E_ILLEGAL_DATA;
    return -1;
  }
  file_reader file(db);
  sort_index(file, index);
  const bool leave_out = (flags & VORN_FORM_LEAVE_OUT) != 0;
  if (plan.unfit > 0) {
    const auto first = std::find_if(index.begin(), index.end(), [&](const index_entry& e) {
      return !form_holds_key(form, file.entry(e).key_size());
    });
    info->unfit = plan.unfit;
    info->first_unfit = key_of(file, *first);
    if (!leave_out) return refuse_unfit(info, plan.unfit, info->first_unfit);
  }
  form_writer out(stream, form, flags, plan.map.mapsize());
  if (!out.begin()) throw fatal_error{VORN_E_WRITE};
  for (const index_entry& e : index) {
    const bucket_entry entry = file.entry(e);
    const int32_t hash = entry.hash(), key_size = entry.key_size(), value_size = entry.value_size();
    if (!form_holds_key(form, key_size)) continue;
    const uint8_t* record = file.at(entry.record_offset(), int64_t{key_size} + value_size);
    if (compute_hash(reinterpret_cast<const char*>(record), key_size) != hash) throw fatal_error{VORN_E_ILLEGAL_DATA};
    if (!out.pair(record, key_size, record + key_size, value_size)) throw fatal_error{VORN_E_WRITE};
    if (++info->written % 1024 == 0) report_progress(info->written, -1);
  }
  if (!out.end()) throw fatal_error{VORN_E_WRITE};
  report_progress(info->written, -1);
  return info->written;
}

int64_t dump_unsorted(vorn_db* db, std::FILE* stream, int form, int flags, vorn_form_info* info) {
  const bool leave_out = (flags & VORN_FORM_LEAVE_OUT) != 0;
  int64_t mapsize = 0;
  if (form == VORN_FORM_LMDB) {
    plan_sink plan(db, form, nullptr);
    vorn_stat_info figures{};
    if (survey_file(db, survey_options{}, plan, &figures) != 0) return -1;
    if (plan.unfit > 0) {
      file_reader file(db);
      info->unfit = plan.unfit;
      info->first_unfit = key_of(file, plan.first_unfit);
      if (!leave_out) return refuse_unfit(info, plan.unfit, info->first_unfit);
    }
    mapsize = plan.map.mapsize();
  }
  if (form == VORN_FORM_BINARY) {
    const int result = dump_stream(db, stream, dump_path::fast);
    info->written = result < 0 ? 0 : result;
    return result;
  }
  form_writer out(stream, form, flags, mapsize);
  if (!out.begin()) throw fatal_error{VORN_E_WRITE};
  flat_to_form sink(out, form, leave_out, dump_banner_bytes + std::strlen(vorn_version) + dump_separator_bytes);
  const int result = dump_stream(db, stream, dump_path::fast, nullptr, &sink);
  info->written = sink.written();
  if (sink.out_of_memory()) throw fatal_error{VORN_E_NOMEM};
  if (result < 0) return -1;
  if (!out.end()) throw fatal_error{VORN_E_WRITE};
  return info->written;
}

}  // namespace
}  // namespace vorn

extern "C" int64_t vorn_dump_form(vorn_db* db, FILE* stream, int form, int flags, vorn_form_info* info) {
  vorn_errno = VORN_OK;
  vorn_form_info ignored{};
  vorn_form_info* into = info != nullptr ? info : &ignored;
  *into = {0, 0, {nullptr, 0}};
  if (form < VORN_FORM_BINARY || form > VORN_FORM_JSONL ||
      (flags & ~(VORN_FORM_PRINT | VORN_FORM_SORTED | VORN_FORM_LEAVE_OUT)) != 0) {
    vorn_errno = VORN_E_ILLEGAL_OPT;
    return -1;
  }
  if (!vorn::usable(db) || !vorn::settle_batch(db)) return -1;
  vorn::report_progress(0, -1);
  const int64_t result = vorn::guarded_call(db, false, int64_t{-1}, [&] {
    return (flags & VORN_FORM_SORTED) != 0 ? vorn::dump_sorted(db, stream, form, flags, into)
                                           : vorn::dump_unsorted(db, stream, form, flags, into);
  });
  if (info == nullptr) std::free(ignored.first_unfit.bytes);
  return result;
}
