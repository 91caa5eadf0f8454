// The survey of a bucket's entries: where probing reaches them, their
// records, their keys, and keys held twice.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <tuple>

#include "vorn/access/lookup.h"
#include "vorn/access/survey_walker.h"

namespace vorn::survey_detail {

namespace {

std::atomic<int64_t> probe_steps{0};

}  // namespace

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
    const entry_place place{offset, static_cast<int32_t>(i), b, e};
    if (hash < 0) {
      report(problem_kind::hash_differs, where, false,
             "entry %d of the bucket at %d: hash %d is neither a 31-bit hash nor -1", i, offset,
             hash);
      // A salvage still reads the record: the stored hash alone may be damaged.
      if (options_.records == record_reading::whole) check_record(where, place, nullptr);
      continue;
    }
    const int32_t index = hash >> shift;
    if (index < run.first || index >= run.first + run.length) {
      report(problem_kind::other, where, true,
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
        report(problem_kind::other, where, true,
               "entry %d of the bucket at %d: probing from its home slot %d stops at the empty "
               "slot %d",
               i, offset, home, stop);
      }
    }
    read_entry_id id{i, hash, e.key_size(), 0};
    if (check_record(where, place, &id)) read_ids_.push_back(id);
  }
  if (occupied != b.entry_count()) {
    report(problem_kind::other, offset + 56, true,
           "the bucket at %d: entry_count %d, but %d slots are occupied", offset, b.entry_count(),
           occupied);
  }
  if (options_.records != record_reading::none) find_duplicates(offset);
}

bool walker::check_record(int64_t where, const entry_place& at, read_entry_id* id) {
  const bucket_entry& e = at.entry;
  const int32_t key_size = e.key_size(), value_size = e.value_size();
  const int64_t size = static_cast<int64_t>(key_size) + value_size;
  if (key_size < 0 || value_size < 0 || size > INT32_MAX) {
    report(problem_kind::entry_sizes, where, false,
           "entry: key_size %d and value_size %d make no record", key_size, value_size);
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
    report(problem_kind::record_outside, where, false,
           "entry: the record at %lld (%lld bytes) lies outside the file",
           static_cast<long long>(offset), static_cast<long long>(size));
    return false;
  }
  if (offset + size > eof_) {
    report(problem_kind::other, where, true, "entry: the record at %lld ends past eof_offset %lld",
           static_cast<long long>(offset), static_cast<long long>(eof_));
  }
  add_extent(offset, size, extent_kind::record);
  if (options_.records == record_reading::none) return false;

  const int64_t wanted = options_.records == record_reading::whole ? size : key_size;
  // Records of a sound file do not overlap, so all of them together are no
  // longer than the file. Beyond that, entries name records more than once,
  // and reading on would let a small file cost reads of the square of its
  // length.
  if (reading_stopped_) {
    sink_.unread(at);
    return false;
  }
  if (record_bytes_read_ + wanted > file_size_) {
    report(problem_kind::records_overread, where, false,
           "entry: records named more than once: reading this one would take the record bytes "
           "read past the file's %lld; no more records are read",
           static_cast<long long>(file_size_));
    reading_stopped_ = true;
    sink_.unread(at);
    return false;
  }
  record_bytes_read_ += wanted;
  if (!read_whole(offset, wanted, where, "the record", problem_kind::record_outside)) return false;
  const char* key = reinterpret_cast<const char*>(buf_.data());
  const int32_t computed = compute_hash(key, key_size);
  if (computed != e.hash()) {
    // A negative stored hash has been reported as such.
    if (e.hash() >= 0) {
      report(problem_kind::hash_differs, where, false,
             "entry: stored hash %d, but the record's key hashes to %d", e.hash(), computed);
    }
    if (options_.records == record_reading::whole && !sink_.stray(at, key, key + key_size)) {
      throw sink_refused{};
    }
    return false;
  }
  if (std::memcmp(e.key_prefix(), key, static_cast<size_t>(std::min(key_size, 4))) != 0) {
    report(problem_kind::other, where, true,
           "entry: key_prefix differs from the record's first key bytes");
  }
  if (id != nullptr) id->fingerprint = key_fingerprint(buf_.data(), key_size);
  if (options_.records == record_reading::whole && !sink_.pair(at, key, key + key_size)) {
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
    if (!read_whole(a.record_offset(), first.key_size, where, "the record",
                    problem_kind::other)) {
      continue;
    }
    other_.assign(buf_.begin(), buf_.begin() + first.key_size);
    if (!read_whole(c.record_offset(), second.key_size, where, "the record",
                    problem_kind::other)) {
      continue;
    }
    if (std::equal(other_.begin(), other_.end(), buf_.begin())) {
      report(problem_kind::same_key, where, false,
             "entries %d and %d of the bucket at %d hold the same key", first.slot, second.slot,
             bucket_offset);
    }
  }
}

int64_t probe_steps_so_far() { return probe_steps.load(std::memory_order_relaxed); }

}  // namespace vorn::survey_detail
