#include "vorn/access/survey.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <tuple>

#include "vorn/access/lookup.h"
#include "vorn/core/file_io.h"
#include "vorn/core/format.h"
#include "vorn/core/platform.h"
#include "vorn/core/platform_allocator.h"

namespace vorn {
namespace {

constexpr int64_t offset_limit = int64_t{1} << 31;  // no file offset reaches this

std::atomic<int64_t> probe_steps{0};

enum class extent_kind : uint8_t {
  header,
  directory,
  bucket,
  record,
  chain_block,
  bucket_span,
  header_span,
  chain_span,
};

const char* kind_name(extent_kind k) {
  switch (k) {
    case extent_kind::header: return "the header block";
    case extent_kind::directory: return "the directory";
    case extent_kind::bucket: return "the bucket";
    case extent_kind::record: return "the record";
    case extent_kind::chain_block: return "the free-table block";
    case extent_kind::bucket_span: return "the free span of a bucket";
    case extent_kind::header_span: return "the free span of the header";
    case extent_kind::chain_span: return "the free span of a free-table block";
  }
  return "?";
}

// Header, directory, buckets and records hold what readers see. Free spans
// and free-table blocks only describe free space: where one of them meets
// another structure, the free-space records are stale and a rebuild, which
// writes them anew, loses nothing.
bool holds_pairs(extent_kind k) { return k <= extent_kind::record; }

struct extent {
  int32_t offset;
  int32_t size;
  extent_kind kind;
};

// A maximal run of equal directory entries.
struct dir_run {
  int32_t offset;
  int32_t first;
  int32_t length;
  int32_t primary;  // the run (index) through which its bucket is surveyed
};

// An entry whose key was read and found to hash as stored.
struct read_entry_id {
  int32_t slot;
  int32_t hash;
  int32_t key_size;
  uint64_t fingerprint;
};

uint64_t fingerprint(const uint8_t* p, int64_t n) {
  uint64_t h = 14695981039346656037u;  // 64-bit FNV-1a
  for (int64_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211u;
  return h;
}

struct read_failed {};    // a read that the system refused: the survey stops
struct sink_refused {};   // the sink refused a pair

class walker {
 public:
  walker(vorn_db* db, const survey_options& options, survey_sink& sink, vorn_stat_info& f)
      : db_(db), h_(header_of(db)), options_(options), sink_(sink), f_(f) {}

  bool run();

 private:
  void report(int64_t offset, bool repairable, const char* format, ...)
      __attribute__((format(printf, 4, 5)));
  void add_extent(int64_t offset, int64_t size, extent_kind kind);
  // Reads n bytes at offset into buf_; false (reported) when the file ends
  // sooner. Throws read_failed when the system refuses.
  bool read_whole(int64_t offset, int64_t n, int64_t where, const char* what);
  uint8_t* buffer(int64_t n);

  void check_header();
  void check_span(int64_t where, free_span s, extent_kind kind);
  // The first `count` spans of the array at file offset `list_at`.
  void check_spans(int64_t list_at, const uint8_t* spans, int32_t count, extent_kind kind,
                   int64_t& span_total, int64_t& byte_total);
  void walk_chain();
  void walk_directory();
  void visit_bucket(const dir_run& run);
  // next_empty_[k]: the first empty slot at or after slot k, going forward
  // with wrap-around; left empty for a full bucket.
  void find_next_empty(const bucket& b);
  void check_entries(const dir_run& run, const bucket& b);
  // Counts the entry's record and checks where it lies; true when its key
  // was read and hashes as stored (then *id holds the key's fingerprint).
  bool check_record(int64_t where, const bucket_entry& e, read_entry_id* id);
  void find_duplicates(int32_t bucket_offset);
  void sweep_overlaps();

  vorn_db* db_;
  db_header h_;
  const survey_options& options_;
  survey_sink& sink_;
  vorn_stat_info& f_;

  int64_t file_size_ = 0;
  int64_t eof_ = 0;
  int32_t table_bytes_ = 0;  // of a free-table block, from the block size
  int64_t used_bytes_ = 0;   // held by structures (records by their size)
  platform_vector<extent> extents_;
  platform_vector<uint8_t> bucket_buf_;
  platform_vector<uint8_t> buf_;
  platform_vector<uint8_t> other_;
  platform_vector<read_entry_id> read_ids_;
  platform_vector<int32_t> next_empty_;
  int64_t record_bytes_read_ = 0;  // by check_record
  bool reading_stopped_ = false;
};

void walker::report(int64_t offset, bool repairable, const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  sink_.problem(offset, repairable, text);
}

void walker::add_extent(int64_t offset, int64_t size, extent_kind kind) {
  // Extents that no file offset can hold have been reported already and
  // could only be compared with nothing.
  if (!options_.overlaps || size <= 0 || offset < 0 || offset + size > offset_limit) return;
  extents_.push_back({static_cast<int32_t>(offset), static_cast<int32_t>(size), kind});
}

uint8_t* walker::buffer(int64_t n) {
  if (static_cast<int64_t>(buf_.size()) < n) buf_.resize(static_cast<size_t>(n));
  return buf_.data();
}

bool walker::read_whole(int64_t offset, int64_t n, int64_t where, const char* what) {
  const int64_t got = read_at(db_, offset, buffer(n), n);
  if (got < 0) throw read_failed{};
  if (got < n) {
    report(where, false, "%s at %lld: only %lld of its %lld bytes could be read", what,
           static_cast<long long>(offset), static_cast<long long>(got), static_cast<long long>(n));
    return false;
  }
  return true;
}

void walker::check_header() {
  const int32_t block_size = h_.block_size();
  if (h_.bucket_capacity() != capacity_for_bucket_bytes(h_.bucket_bytes())) {
    report(24, false, "header: bucket_capacity %d does not fit bucket_bytes %d (%d entries)",
           h_.bucket_capacity(), h_.bucket_bytes(), capacity_for_bucket_bytes(h_.bucket_bytes()));
  }
  if (eof_ < block_size || eof_ % block_size != 0) {
    report(28, true, "header: eof_offset %lld is not a whole number of %d-byte blocks",
           static_cast<long long>(eof_), block_size);
  }
  if (h_.dir_offset() <= 0) {
    report(8, false, "header: dir_offset %d lies in the header block", h_.dir_offset());
  } else if (static_cast<int64_t>(h_.dir_offset()) + h_.dir_bytes() > eof_) {
    report(8, true, "header: the directory at %d ends past eof_offset %lld", h_.dir_offset(),
           static_cast<long long>(eof_));
  }
  add_extent(0, block_size, extent_kind::header);
  add_extent(h_.dir_offset(), h_.dir_bytes(), extent_kind::directory);
  used_bytes_ += block_size + static_cast<int64_t>(h_.dir_bytes());

  const int32_t capacity = capacity_for_block_size(block_size);
  if (h_.capacity() != capacity) {
    report(32, true, "header: free-table capacity %d, where a %d-byte block holds %d spans",
           h_.capacity(), block_size, capacity);
  }
  const int32_t count = h_.count();
  if (count < 0 || count > std::min(capacity, h_.capacity())) {
    report(36, true, "header: free-table count %d outside 0..%d", count,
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
    if (s.size > 0) byte_total += s.size;
  }
}

void walker::check_span(int64_t where, free_span s, extent_kind kind) {
  if (s.size < VORN_MIN_SPAN) {
    report(where, true, "%s at %d: size %d is below the smallest recorded span, %d",
           kind_name(kind), s.offset, s.size, VORN_MIN_SPAN);
  }
  if (s.offset <= 0 || static_cast<int64_t>(s.offset) + std::max(s.size, 0) > eof_) {
    report(where, true, "%s at %d (%d bytes) lies outside the file's space 0..%lld",
           kind_name(kind), s.offset, s.size, static_cast<long long>(eof_));
  }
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
  int32_t saved = offset;
  int64_t power = 1, steps = 0, blocks = 0;
  while (offset != 0) {
    if (offset < 0 || offset + static_cast<int64_t>(table_bytes_) > file_size_) {
      report(pointer_at, true, "next_table_offset names a free-table block at %d outside the file",
             offset);
      return;
    }
    if (++blocks > most_blocks) {
      report(pointer_at, true, "the free-table chain holds more blocks than the file has room for");
      return;
    }
    if (offset + static_cast<int64_t>(table_bytes_) > eof_) {
      report(offset, true, "the free-table block at %d ends past eof_offset %lld", offset,
             static_cast<long long>(eof_));
    }
    if (!read_whole(offset, table_bytes_, offset, "the free-table block")) return;
    ++f_.chain_blocks;
    used_bytes_ += table_bytes_;
    add_extent(offset, table_bytes_, extent_kind::chain_block);
    const free_table t(buf_.data());
    if (t.capacity() != capacity) {
      report(offset, true, "the free-table block at %d: capacity %d, the header's is %d", offset,
             t.capacity(), capacity);
    }
    const int32_t count = t.count();
    const int32_t next = t.next_table_offset();
    if (count < 0 || count > room) {
      report(offset + 4, true, "the free-table block at %d: count %d outside 0..%d", offset, count,
             room);
    } else {
      check_spans(offset + 12, t.spans(), count, extent_kind::chain_span, f_.chain_free_spans,
                  f_.chain_free_bytes);
    }
    if (next == saved && next != 0) {
      report(offset + 8, true, "the free-table chain comes round again to the block at %d", next);
      return;
    }
    if (++steps == power) {
      saved = next;
      power *= 2;
      steps = 0;
    }
    pointer_at = offset + 8;
    offset = next;
  }
}

void walker::walk_directory() {
  const int32_t entries = dir_entry_count(db_);
  platform_vector<dir_run> runs;
  for (int32_t i = 0; i < entries;) {
    const int32_t offset = dir_entry(db_, i);
    int32_t j = i + 1;
    while (j < entries && dir_entry(db_, j) == offset) ++j;
    runs.push_back({offset, i, j - i, static_cast<int32_t>(runs.size())});
    i = j;
  }
  // Runs that name one bucket: the first of them surveys it.
  platform_vector<int32_t> by_offset(runs.size());
  for (size_t i = 0; i < runs.size(); ++i) by_offset[i] = static_cast<int32_t>(i);
  std::sort(by_offset.begin(), by_offset.end(), [&](int32_t a, int32_t b) {
    return runs[a].offset != runs[b].offset ? runs[a].offset < runs[b].offset : a < b;
  });
  int64_t distinct = 0;
  for (size_t k = 0; k < by_offset.size(); ++k) {
    if (k > 0 && runs[by_offset[k]].offset == runs[by_offset[k - 1]].offset) {
      runs[by_offset[k]].primary = runs[by_offset[k - 1]].primary;
    } else {
      ++distinct;
    }
  }
  by_offset = {};

  // Sound buckets do not overlap and lie below eof_offset; more of them than
  // that room holds cannot all be sound, and surveying them all would let a
  // small file make the survey read and remember without bound.
  const int64_t most_buckets = std::max<int64_t>(1, eof_ / h_.bucket_bytes());
  if (distinct > most_buckets) {
    report(h_.dir_offset(), false,
           "the directory names %lld buckets, more than eof_offset %lld holds (%lld); "
           "only the first %lld are surveyed",
           static_cast<long long>(distinct), static_cast<long long>(eof_),
           static_cast<long long>(most_buckets), static_cast<long long>(most_buckets));
  }
  int64_t surveyed = 0;
  for (const dir_run& run : runs) {
    const int64_t where = h_.dir_offset() + 4 * static_cast<int64_t>(run.first);
    if (run.primary != static_cast<int32_t>(&run - runs.data())) {
      const dir_run& first = runs[run.primary];
      report(where, true,
             "directory entries %d..%d name the bucket at %d, which entries %d..%d name already",
             run.first, run.first + run.length - 1, run.offset, first.first,
             first.first + first.length - 1);
      continue;
    }
    if (surveyed++ == most_buckets) break;
    visit_bucket(run);
  }
}

void walker::visit_bucket(const dir_run& run) {
  const int64_t where = h_.dir_offset() + 4 * static_cast<int64_t>(run.first);
  const int32_t offset = run.offset;
  const int32_t bucket_bytes = h_.bucket_bytes();
  if (offset <= 0 || offset + static_cast<int64_t>(bucket_bytes) > file_size_) {
    report(where, false, "directory entries %d..%d name a bucket at %d outside the file", run.first,
           run.first + run.length - 1, offset);
    return;
  }
  if (offset + static_cast<int64_t>(bucket_bytes) > eof_) {
    report(offset, true, "the bucket at %d ends past eof_offset %lld", offset,
           static_cast<long long>(eof_));
  }
  if (!read_whole(offset, bucket_bytes, where, "the bucket")) return;
  bucket_buf_.assign(buf_.begin(), buf_.begin() + bucket_bytes);
  const bucket b(bucket_buf_.data());
  ++f_.buckets;
  used_bytes_ += bucket_bytes;
  add_extent(offset, bucket_bytes, extent_kind::bucket);

  const int32_t dir_bits = h_.dir_bits();
  const int32_t local_bits = b.local_bits();
  if (local_bits < 0 || local_bits > dir_bits) {
    report(offset + 52, true, "the bucket at %d: local_bits %d outside 0..%d", offset, local_bits,
           dir_bits);
  } else {
    const int32_t wanted = 1 << (dir_bits - local_bits);
    if (run.length != wanted || run.first % wanted != 0) {
      report(where, true,
             "directory entries %d..%d name the bucket at %d, whose local_bits %d ask for an "
             "aligned run of %d entries",
             run.first, run.first + run.length - 1, offset, local_bits, wanted);
    }
  }

  const int32_t free_count = b.free_count();
  if (free_count < 0 || free_count > VORN_BUCKET_SPANS) {
    report(offset, true, "the bucket at %d: free_count %d outside 0..%d", offset, free_count,
           VORN_BUCKET_SPANS);
  } else {
    check_spans(offset + 4, b.free_spans(), free_count, extent_kind::bucket_span,
                f_.bucket_free_spans, f_.bucket_free_bytes);
  }
  check_entries(run, b);
}

void walker::find_next_empty(const bucket& b) {
  const int32_t capacity = h_.bucket_capacity();
  next_empty_.clear();
  int32_t next = 0;
  while (next < capacity && b.entry(next).hash() != -1) ++next;
  int64_t steps = next;
  // A full bucket: probing from any home slot reaches every slot.
  if (next < capacity) {
    // Past the last empty slot, probing wraps round to the first one.
    next_empty_.resize(static_cast<size_t>(capacity));
    for (int32_t k = capacity - 1; k >= 0; --k) {
      if (b.entry(k).hash() == -1) next = k;
      next_empty_[static_cast<size_t>(k)] = next;
    }
    steps += capacity;
  }
  probe_steps.fetch_add(steps, std::memory_order_relaxed);
}

void walker::check_entries(const dir_run& run, const bucket& b) {
  const int32_t offset = run.offset;
  const int32_t capacity = h_.bucket_capacity();
  const int32_t shift = 31 - h_.dir_bits();
  read_ids_.clear();
  find_next_empty(b);
  int32_t occupied = 0;
  for (int32_t i = 0; i < capacity; ++i) {
    const bucket_entry e = b.entry(i);
    const int32_t hash = e.hash();
    if (hash == -1) continue;
    ++occupied;
    const int64_t where = offset + 60 + 20 * static_cast<int64_t>(i);
    if (hash < 0) {
      report(where, false, "entry %d of the bucket at %d: hash %d is neither a 31-bit hash nor -1",
             i, offset, hash);
      continue;
    }
    const int32_t index = hash >> shift;
    if (index < run.first || index >= run.first + run.length) {
      report(where, true,
             "entry %d of the bucket at %d: hash %d selects directory entry %d, outside the "
             "bucket's run %d..%d",
             i, offset, hash, index, run.first, run.first + run.length - 1);
    }
    const int32_t home = hash % capacity;
    if (!next_empty_.empty()) {
      // Probing from home reaches slot i unless it meets an empty slot first.
      const int32_t stop = next_empty_[static_cast<size_t>(home)];
      const auto ahead = [&](int32_t slot) { return (slot - home + capacity) % capacity; };
      if (ahead(stop) < ahead(i)) {
        report(where, true,
               "entry %d of the bucket at %d: probing from its home slot %d stops at the empty "
               "slot %d",
               i, offset, home, stop);
      }
    }
    read_entry_id id{i, hash, e.key_size(), 0};
    if (check_record(where, e, &id)) read_ids_.push_back(id);
  }
  if (occupied != b.entry_count()) {
    report(offset + 56, true, "the bucket at %d: entry_count %d, but %d slots are occupied", offset,
           b.entry_count(), occupied);
  }
  if (options_.records != record_reading::none) find_duplicates(offset);
}

bool walker::check_record(int64_t where, const bucket_entry& e, read_entry_id* id) {
  const int32_t key_size = e.key_size(), value_size = e.value_size();
  const int64_t size = static_cast<int64_t>(key_size) + value_size;
  if (key_size < 0 || value_size < 0 || size > INT32_MAX) {
    report(where, false, "entry: key_size %d and value_size %d make no record", key_size,
           value_size);
    return false;
  }
  ++f_.pairs;
  f_.key_bytes += key_size;
  f_.value_bytes += value_size;
  used_bytes_ += size;
  const int64_t offset = e.record_offset();
  // A record of no bytes is read from nowhere: it may lie past the file's
  // physical end, which grows only when something is written.
  if (offset < 0 || (size > 0 && offset + size > file_size_)) {
    report(where, false, "entry: the record at %lld (%lld bytes) lies outside the file",
           static_cast<long long>(offset), static_cast<long long>(size));
    return false;
  }
  if (offset + size > eof_) {
    report(where, true, "entry: the record at %lld ends past eof_offset %lld",
           static_cast<long long>(offset), static_cast<long long>(eof_));
  }
  add_extent(offset, size, extent_kind::record);
  if (options_.records == record_reading::none) return false;

  const int64_t wanted = options_.records == record_reading::whole ? size : key_size;
  // Records of a sound file do not overlap, so all of them together are no
  // longer than the file. Beyond that, entries name records more than once,
  // and reading on would let a small file cost reads of the square of its
  // length.
  if (reading_stopped_) return false;
  if (record_bytes_read_ + wanted > file_size_) {
    report(where, false,
           "entry: records named more than once: reading this one would take the record bytes "
           "read past the file's %lld; no more records are read",
           static_cast<long long>(file_size_));
    reading_stopped_ = true;
    return false;
  }
  record_bytes_read_ += wanted;
  if (!read_whole(offset, wanted, where, "the record")) return false;
  const char* key = reinterpret_cast<const char*>(buf_.data());
  const int32_t computed = compute_hash(key, key_size);
  if (computed != e.hash()) {
    report(where, false, "entry: stored hash %d, but the record's key hashes to %d", e.hash(),
           computed);
    return false;
  }
  if (std::memcmp(e.key_prefix(), key, static_cast<size_t>(std::min(key_size, 4))) != 0) {
    report(where, true, "entry: key_prefix differs from the record's first key bytes");
  }
  id->fingerprint = fingerprint(buf_.data(), key_size);
  if (options_.records == record_reading::whole &&
      !sink_.pair(key, key_size, key + key_size, value_size)) {
    throw sink_refused{};
  }
  return true;
}

void walker::find_duplicates(int32_t bucket_offset) {
  auto key_of = [](const read_entry_id& r) {
    return std::make_tuple(r.hash, r.key_size, r.fingerprint);
  };
  std::sort(read_ids_.begin(), read_ids_.end(),
            [&](const read_entry_id& a, const read_entry_id& b) { return key_of(a) < key_of(b); });
  const bucket b(bucket_buf_.data());
  for (size_t k = 1; k < read_ids_.size(); ++k) {
    const read_entry_id& first = read_ids_[k - 1];
    const read_entry_id& second = read_ids_[k];
    if (key_of(first) != key_of(second)) continue;
    // Equal fingerprints: compare the keys themselves.
    const bucket_entry a = b.entry(first.slot), c = b.entry(second.slot);
    const int64_t where = bucket_offset + 60 + 20 * static_cast<int64_t>(second.slot);
    if (!read_whole(a.record_offset(), first.key_size, where, "the record")) continue;
    other_.assign(buf_.begin(), buf_.begin() + first.key_size);
    if (!read_whole(c.record_offset(), second.key_size, where, "the record")) continue;
    if (std::equal(other_.begin(), other_.end(), buf_.begin())) {
      report(where, false, "entries %d and %d of the bucket at %d hold the same key", first.slot,
             second.slot, bucket_offset);
    }
  }
}

void walker::sweep_overlaps() {
  std::sort(extents_.begin(), extents_.end(), [](const extent& a, const extent& b) {
    return a.offset != b.offset ? a.offset < b.offset : a.size > b.size;
  });
  // The extent reaching furthest so far among those that hold pairs and
  // among the others: an extent that starts before either end overlaps it.
  const extent* live = nullptr;
  const extent* free = nullptr;
  auto end_of = [](const extent* e) { return e == nullptr ? -1 : int64_t{e->offset} + e->size; };
  for (const extent& e : extents_) {
    const extent* met = e.offset < end_of(live) ? live : e.offset < end_of(free) ? free : nullptr;
    if (met != nullptr) {
      const bool repairable = !(holds_pairs(e.kind) && holds_pairs(met->kind));
      report(e.offset, repairable, "%s at %d (%d bytes) overlaps %s at %d (%d bytes)",
             kind_name(e.kind), e.offset, e.size, kind_name(met->kind), met->offset, met->size);
    }
    const extent*& reach = holds_pairs(e.kind) ? live : free;
    if (int64_t{e.offset} + e.size > end_of(reach)) reach = &e;
  }
}

bool walker::run() {
  platform::file_status status{};
  if (platform::fstat(db_->fd, &status) != 0) throw read_failed{};
  file_size_ = status.length;
  eof_ = h_.eof_offset();

  f_ = vorn_stat_info{};
  f_.file_size = file_size_;
  f_.block_size = h_.block_size();
  f_.eof_offset = h_.eof_offset();
  f_.dir_bits = h_.dir_bits();
  f_.dir_bytes = h_.dir_bytes();
  f_.bucket_bytes = h_.bucket_bytes();
  f_.bucket_capacity = h_.bucket_capacity();

  check_header();
  walk_chain();
  walk_directory();
  if (options_.overlaps) sweep_overlaps();
  f_.lost_bytes = eof_ - used_bytes_ - f_.bucket_free_bytes - f_.header_free_bytes -
                  f_.chain_free_bytes;
  return true;
}

}  // namespace

int64_t survey_probe_steps() { return probe_steps.load(std::memory_order_relaxed); }

int survey_file(vorn_db* db, const survey_options& options, survey_sink& sink,
                vorn_stat_info* figures) {
  try {
    walker w(db, options, sink, *figures);
    w.run();
    return 0;
  } catch (const std::bad_alloc&) {
    vorn_errno = VORN_E_NOMEM;
  } catch (const read_failed&) {
    vorn_errno = VORN_E_READ;
  } catch (const sink_refused&) {
    // The sink refused a pair and set the code itself.
  }
  return -1;
}

}  // namespace vorn
