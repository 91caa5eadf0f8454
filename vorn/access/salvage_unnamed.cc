// The salvage's round 3: buckets that no directory entry names any more, as
// a damaged directory entry leaves the bucket it named.
//
// How such a bucket is told apart from other data. It is looked for only in
// space that rounds 1 and 2 left untaken: not the header, the directory, a
// free-table block or any free span (freed buckets, whose keys may have been
// deleted since, lie there), not a bucket with a sound pair, not a sound
// pair's record. At each byte offset of that space a candidate must show a
// bucket's shape: free_count 0..6, local_bits 0..dir_bits, entry_count
// 1..bucket_capacity and equal to the slots whose hash is not -1, no
// negative hash. It is taken when at least one of its entries is sound
// (the record lies in untaken space outside the candidate, and its key
// hashes to the 31-bit stored hash) and the sound entries' hashes agree in
// their leading local_bits bits; then its sound entries are saved in slot
// order, and the bucket and their records count as taken. Data that is not
// a bucket passes all that only by a chance of about 2^-31 an entry.
#include <algorithm>

#include "vorn/access/lookup.h"
#include "vorn/access/salvage_work.h"

namespace vorn::salvage_detail {
namespace {

class unnamed_search {
 public:
  explicit unnamed_search(work& w)
      : w_(w),
        h_(header_of(w.db)),
        bytes_(h_.bucket_bytes()),
        capacity_(h_.bucket_capacity()),
        key_budget_(w.file_size),
        slot_budget_(16 * (w.file_size / VORN_ENTRY_BYTES + capacity_)) {}

  // Looks at every offset of the untaken extent [start, end).
  void search(int64_t start, int64_t end) {
    const int64_t window = std::max<int64_t>(1 << 20, 4 * static_cast<int64_t>(bytes_));
    int64_t at = start;
    while (at + bytes_ <= end && key_budget_ > 0 && slot_budget_ > 0) {
      const int64_t n = std::min(window, end - at);
      if (!w_.read(at, n, window_)) return;
      const int64_t last = at + n - bytes_;  // the last offset whose bucket the window holds
      int64_t o = at;
      while (o <= last && slot_budget_ > 0) {
        const uint8_t* p = reinterpret_cast<const uint8_t*>(window_.data()) + (o - at);
        if (shaped_like_a_bucket(bucket(const_cast<uint8_t*>(p))) &&
            take(o, reinterpret_cast<const char*>(p))) {
          o += bytes_;
        } else {
          ++o;
        }
      }
      at = o;
    }
  }

 private:
  bool shaped_like_a_bucket(const bucket& b) {
    const int32_t count = b.entry_count();
    if (b.free_count() < 0 || b.free_count() > VORN_BUCKET_SPANS || b.local_bits() < 0 ||
        b.local_bits() > h_.dir_bits() || count < 1 || count > capacity_) {
      return false;
    }
    int32_t occupied = 0;
    int32_t i = 0;
    for (; i < capacity_; ++i) {
      const int32_t hash = b.entry(i).hash();
      if (hash == -1) continue;
      if (hash < 0 || ++occupied > count) break;
    }
    slot_budget_ -= i + 1;
    return i == capacity_ && occupied == count;
  }

  // True when the entry's record lies in untaken space outside the
  // candidate at `offset` and its key hashes to the stored hash.
  bool sound(int64_t offset, const bucket_entry& e) {
    const int32_t key_size = e.key_size(), value_size = e.value_size();
    const int64_t start = e.record_offset();
    if (key_size < 0 || value_size < 0 || static_cast<int64_t>(key_size) + value_size > INT32_MAX ||
        start < 0 || start + key_size + value_size > w_.file_size) {
      return false;
    }
    const int64_t end = record_end(e.record_offset(), key_size, value_size);
    if (w_.taken.meets(start, end) || (start < offset + bytes_ && end > offset)) return false;
    key_budget_ -= key_size;
    if (key_budget_ < 0 || !w_.read(start, key_size, record_)) return false;
    return compute_hash(record_.data(), key_size) == e.hash();
  }

  // Takes the candidate bucket whose bytes are at p, at `offset`, when it
  // passes; saves its sound pairs.
  bool take(int64_t offset, const char* p) {
    candidate_.assign(p, p + bytes_);
    const bucket b(reinterpret_cast<uint8_t*>(candidate_.data()));
    const int32_t shift = 31 - b.local_bits();
    sound_slots_.clear();
    for (int32_t i = 0; i < capacity_; ++i) {
      const bucket_entry e = b.entry(i);
      if (e.hash() == -1 || !sound(offset, e)) continue;
      // shift 31 (local_bits 0): every hash agrees in no bits.
      if (!sound_slots_.empty() && shift < 31 &&
          (e.hash() >> shift) != (b.entry(sound_slots_.front()).hash() >> shift)) {
        return false;
      }
      sound_slots_.push_back(i);
    }
    if (sound_slots_.empty()) return false;
    w_.taken.add(offset, offset + bytes_);
    for (const int32_t i : sound_slots_) {
      const bucket_entry e = b.entry(i);
      const int32_t key_size = e.key_size(), value_size = e.value_size();
      if (!w_.read(e.record_offset(), static_cast<int64_t>(key_size) + value_size, record_))
        continue;
      w_.taken.add(e.record_offset(), record_end(e.record_offset(), key_size, value_size));
      if (w_.save(record_.data(), key_size, record_.data() + key_size, value_size,
                  e.record_offset())) {
        w_.count(VORN_DAMAGE_UNNAMED);
      }
    }
    return true;
  }

  work& w_;
  const db_header h_;
  const int32_t bytes_;
  const int32_t capacity_;
  // Keys read and slots looked at for candidates add up to no more than the
  // file, and sixteen times the slots it can hold: beyond that the file is
  // made to look like buckets over and over, and the search stops.
  int64_t key_budget_;
  int64_t slot_budget_;
  platform_vector<char> window_;
  platform_vector<char> candidate_;
  platform_vector<char> record_;
  platform_vector<int32_t> sound_slots_;
};

}  // namespace

void save_unnamed(work& w) {
  unnamed_search search(w);
  for (const auto& [start, end] : w.taken.gaps(0, w.file_size)) search.search(start, end);
}

}  // namespace vorn::salvage_detail
