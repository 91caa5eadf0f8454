/*
 * Records which keys have already been seen. The table uses open addressing with linear probing, a
 * power-of-two size starting at 16, and is kept at most half full. A slot holds a fingerprint, a
 * size and a file offset. Equal fingerprints and sizes are confirmed by reading the earlier key
 * back from the file.
 */
#include "vorn/access/key_set.h"

#include <cstring>

#include "vorn/core/file_io.h"

namespace vorn {

bool key_set::contains_else_add(const char* key, int32_t key_size, int32_t key_offset) {
  // Growing before the insert keeps an empty slot, so the probe ends. With 16 slots, adding the
  // 9th key gives 18 > 16 and grows the table to 32.
  if (2 * (used_ + 1) > slots_.size()) grow();
  const uint64_t f = key_fingerprint(reinterpret_cast<const uint8_t*>(key), key_size);
  const size_t mask = slots_.size() - 1;
  for (size_t i = static_cast<size_t>(f) & mask;; i = (i + 1) & mask) {
    slot& s = slots_[i];
    if (s.key_size == -1) {
      s = {f, key_offset, key_size};
      ++used_;
      return false;
    }
    if (s.fingerprint == f && s.key_size == key_size && same_key(s, key, key_size)) return true;
  }
}

void key_set::grow() {
  platform_vector<slot> old(slots_.empty() ? 16 : 2 * slots_.size(), slot{0, 0, -1});
  old.swap(slots_);
  const size_t mask = slots_.size() - 1;
  for (const slot& s : old) {
    if (s.key_size == -1) continue;
    size_t i = static_cast<size_t>(s.fingerprint) & mask;
    while (slots_[i].key_size != -1) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

bool key_set::same_key(const slot& s, const char* key, int32_t key_size) {
  // Two empty keys match without reading the file.
  if (key_size == 0) return true;  // the empty key
  earlier_.resize(static_cast<size_t>(key_size));
  if (read_at(db_, s.key_offset, earlier_.data(), key_size) != key_size) throw key_unreadable{};
  return std::memcmp(earlier_.data(), key, static_cast<size_t>(key_size)) == 0;
}

}  // namespace vorn
