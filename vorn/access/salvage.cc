// The salvage's rounds 1 and 2 and what they share; round 3 is in
// salvage_unnamed.cc. See salvage.h.
#include "vorn/access/salvage.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "vorn/access/live_count.h"
#include "vorn/access/lookup.h"
#include "vorn/access/salvage_work.h"
#include "vorn/access/survey.h"
#include "vorn/core/file_io.h"
#include "vorn/core/platform.h"

namespace vorn::salvage_detail {

void taken_space::add(int64_t start, int64_t end) {
  if (end <= start) return;
  if (!is_settled_) {
    settled_.push_back({start, end});
    return;
  }
  // Joined with every extent it meets or touches.
  auto next = added_.upper_bound(start);
  if (next != added_.begin()) {
    auto before = std::prev(next);
    if (before->second >= start) {
      start = before->first;
      end = std::max(end, before->second);
      next = added_.erase(before);
    }
  }
  while (next != added_.end() && next->first <= end) {
    end = std::max(end, next->second);
    next = added_.erase(next);
  }
  added_.emplace(start, end);
}

void taken_space::settle() {
  std::sort(settled_.begin(), settled_.end());
  size_t kept = 0;
  for (const extent& e : settled_) {
    if (kept > 0 && e.first <= settled_[kept - 1].second) {
      settled_[kept - 1].second = std::max(settled_[kept - 1].second, e.second);
    } else {
      settled_[kept++] = e;
    }
  }
  settled_.resize(kept);
  is_settled_ = true;
}

bool taken_space::meets(int64_t start, int64_t end) const {
  // The last extent that starts before `end`, in either list, decides.
  auto s = std::lower_bound(settled_.begin(), settled_.end(), extent{end, end});
  if (s != settled_.begin() && std::prev(s)->second > start) return true;
  auto a = added_.lower_bound(end);
  return a != added_.begin() && std::prev(a)->second > start;
}

platform_vector<std::pair<int64_t, int64_t>> taken_space::gaps(int64_t from, int64_t to) const {
  platform_vector<extent> all(settled_);
  all.insert(all.end(), added_.begin(), added_.end());
  std::sort(all.begin(), all.end());
  platform_vector<extent> free;
  int64_t at = from;
  for (const extent& e : all) {
    if (e.first > at) free.push_back({at, std::min(e.first, to)});
    at = std::max(at, e.second);
    if (at >= to) break;
  }
  if (at < to) free.push_back({at, to});
  return free;
}

bool work::read(int64_t offset, int64_t n, platform_vector<char>& into) const {
  into.resize(static_cast<size_t>(std::max<int64_t>(n, 1)));
  const int64_t got = read_at(db, offset, into.data(), n);
  if (got < 0) throw read_failed{};
  return got == n;
}

bool work::save(const char* key, int32_t key_size, const char* value, int32_t value_size,
                int32_t record_offset) {
  if (keys.contains_else_add(key, key_size, record_offset)) return false;
  const int32_t code = out.put(key, key_size, value, value_size);
  if (code != VORN_OK) {
    vorn_errno = code;
    throw out_failed{};
  }
  ++info.written;
  return true;
}

namespace {

// An entry that round 1 could not save: its key does not hash to the
// stored hash, or its record was left unread past the survey's bound on
// record bytes. Round 2 decides once round 1 has found what space is taken.
struct deferred_entry {
  int32_t bucket_offset;
  int32_t slot;
  bool unread;
};

// True when probing for `hash` in `b` reaches `slot` before an empty slot.
bool probing_reaches(const bucket& b, int32_t capacity, int32_t hash, int32_t slot) {
  for (int32_t i = hash % capacity, steps = 0; steps < capacity; i = (i + 1) % capacity, ++steps) {
    if (i == slot) return true;
    if (b.entry(i).hash() == -1) return false;
  }
  return false;
}

// Round 1: the survey's sink.
class named_buckets : public survey_sink {
 public:
  explicit named_buckets(work& w) : w_(w), h_(header_of(w.db)) {}

  void problem(int64_t, bool, problem_kind kind, const char*) override {
    switch (kind) {
      case problem_kind::bucket_unread: w_.count(VORN_DAMAGE_BUCKET); break;
      case problem_kind::entry_sizes: w_.count(VORN_DAMAGE_SIZES); break;
      case problem_kind::record_outside: w_.count(VORN_DAMAGE_OUTSIDE); break;
      case problem_kind::other: w_.count(VORN_DAMAGE_OTHER); break;
      // Counted by what rounds 1 and 2 make of the entries.
      case problem_kind::hash_differs:
      case problem_kind::same_key:
      case problem_kind::records_overread: break;
    }
  }

  void extent(int64_t offset, int64_t size, extent_kind kind) override {
    switch (kind) {
      case extent_kind::header:
      case extent_kind::directory:
      case extent_kind::chain_block:
      case extent_kind::header_span:
      case extent_kind::chain_span: w_.taken.add(offset, offset + size); break;
      // A bucket's free spans count once the bucket shows a sound pair: a
      // directory entry damaged into the middle of other data names a
      // "bucket" whose spans are noise.
      case extent_kind::bucket_span: spans_.push_back({offset, offset + size}); break;
      case extent_kind::bucket:
      case extent_kind::record: break;
    }
  }

  void bucket_read(int32_t offset, const bucket& b) override {
    end_bucket();
    bucket_ = offset;
    w_.info.held += live_entries(b, h_.bucket_capacity());
  }

  bool pair(const entry_place& at, const char* key, const char* value) override {
    const bucket_entry& e = at.entry;
    sound_ = true;
    w_.taken.add(e.record_offset(), record_end(e.record_offset(), e.key_size(), e.value_size()));
    if (!w_.save(key, e.key_size(), value, e.value_size(), e.record_offset())) {
      w_.count(VORN_DAMAGE_REPEAT);
    }
    return true;
  }

  bool stray(const entry_place& at, const char*, const char*) override {
    deferred_.push_back({at.bucket_offset, at.slot, false});
    return true;
  }

  void unread(const entry_place& at) override { deferred_.push_back({at.bucket_offset, at.slot, true}); }

  // After the survey: the bucket it read last is done.
  void end_bucket() {
    if (bucket_ != 0 && sound_) {
      w_.taken.add(bucket_, static_cast<int64_t>(bucket_) + h_.bucket_bytes());
      for (const auto& [start, end] : spans_) w_.taken.add(start, end);
    }
    spans_.clear();
    sound_ = false;
    bucket_ = 0;
  }

  const platform_vector<deferred_entry>& deferred() const { return deferred_; }

 private:
  work& w_;
  const db_header h_;
  int32_t bucket_ = 0;
  bool sound_ = false;
  platform_vector<std::pair<int64_t, int64_t>> spans_;
  platform_vector<deferred_entry> deferred_;
};

// Round 2: the entries round 1 deferred, where their records lie in space
// nothing else takes (so that no record bytes are read twice): a key that
// hashes to the stored hash is a sound pair; one that does not is saved
// when the stored hash alone can be the damage.
void save_deferred(work& w, const platform_vector<deferred_entry>& deferred) {
  const db_header h = header_of(w.db);
  const int32_t capacity = h.bucket_capacity();
  platform_vector<char> in, record;
  int32_t in_offset = 0;
  for (const deferred_entry& d : deferred) {
    if (d.bucket_offset != in_offset) {
      // Round 1 read it whole; a file cut meanwhile loses the entry.
      if (!w.read(d.bucket_offset, h.bucket_bytes(), in)) {
        w.count(VORN_DAMAGE_KEY);
        continue;
      }
      in_offset = d.bucket_offset;
    }
    const bucket b(reinterpret_cast<uint8_t*>(in.data()));
    const bucket_entry e = b.entry(d.slot);
    const int32_t key_size = e.key_size(), value_size = e.value_size();
    const int64_t end = record_end(e.record_offset(), key_size, value_size);
    if (w.taken.meets(e.record_offset(), end) ||
        !w.read(e.record_offset(), static_cast<int64_t>(key_size) + value_size, record)) {
      w.count(d.unread ? VORN_DAMAGE_OVERREAD : VORN_DAMAGE_KEY);
      continue;
    }
    const char* key = record.data();
    const int32_t hash = compute_hash(key, key_size);
    const bool sound = hash == e.hash();
    if (!sound) {
      const bool prefix =
          std::memcmp(e.key_prefix(), key, static_cast<size_t>(std::min(key_size, 4))) == 0;
      if (!prefix || dir_entry(w.db, dir_index_of(w.db, hash)) != d.bucket_offset ||
          !probing_reaches(b, capacity, hash, d.slot)) {
        w.count(VORN_DAMAGE_KEY);
        continue;
      }
    }
    w.taken.add(e.record_offset(), end);
    if (sound) w.taken.add(d.bucket_offset, static_cast<int64_t>(d.bucket_offset) + h.bucket_bytes());
    if (!w.save(key, key_size, key + key_size, value_size, e.record_offset())) {
      w.count(VORN_DAMAGE_REPEAT);
    } else if (!sound) {
      w.count(VORN_DAMAGE_HASH);
    }
  }
}

}  // namespace
}  // namespace vorn::salvage_detail

namespace vorn {

int salvage_into(vorn_db* db, pair_out& out, vorn_dump_info* info) {
  using namespace salvage_detail;
  *info = vorn_dump_info{0, 0, 0, {}};
  try {
    work w(db, out, *info);
    platform::file_status status{};
    if (platform::fstat(db->fd, &status) != 0) throw read_failed{};
    w.file_size = status.length;

    named_buckets round1(w);
    vorn_stat_info figures{};
    if (survey_file(db, survey_options{record_reading::whole, false}, round1, &figures) != 0)
      return -1;
    round1.end_bucket();
    w.taken.settle();
    save_deferred(w, round1.deferred());
    save_unnamed(w);
    info->unreadable = info->damage[VORN_DAMAGE_SIZES] + info->damage[VORN_DAMAGE_OUTSIDE] +
                       info->damage[VORN_DAMAGE_KEY] + info->damage[VORN_DAMAGE_OVERREAD];
    return 0;
  } catch (const std::bad_alloc&) {
    vorn_errno = VORN_E_NOMEM;
  } catch (const read_failed&) {
    vorn_errno = VORN_E_READ;
  } catch (const key_unreadable&) {
    vorn_errno = VORN_E_READ;
  } catch (const out_failed&) {
    // The code is set.
  }
  return -1;
}

}  // namespace vorn

extern "C" const char* vorn_damage_text(int kind) {
  static const char* const texts[VORN_DAMAGE_KINDS] = {
      "buckets named by the directory that cannot be read",
      "entries whose sizes make no record",
      "entries whose record lies outside the file",
      "entries whose record does not hold their key",
      "entries left unread (records named over and over)",
      "entries with a damaged stored hash (pair written)",
      "entries repeating a key written before (left out)",
      "pairs from buckets no directory entry names (written)",
      "other problems, no pair lost (vorn check lists them)",
  };
  return kind >= 0 && kind < VORN_DAMAGE_KINDS ? texts[kind] : nullptr;
}
