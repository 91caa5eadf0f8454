// The keys a salvage has written, so that it never writes one twice. A key
// is kept as a 64-bit fingerprint and the place of its bytes in the file:
// about 32 bytes a key, whatever its length; a fingerprint shared by two
// keys is told apart by reading the earlier key back.
#ifndef VORN_ACCESS_KEY_SET_H
#define VORN_ACCESS_KEY_SET_H

#include <cstdint>

#include "vorn/core/db.h"
#include "vorn/core/platform_allocator.h"

namespace vorn {

// 64-bit FNV-1a of n bytes.
inline uint64_t key_fingerprint(const uint8_t* p, int64_t n) {
  uint64_t h = 14695981039346656037u;
  for (int64_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211u;
  return h;
}

// Thrown when a key cannot be read back from the file.
struct key_unreadable {};

class key_set {
 public:
  explicit key_set(const vorn_db* db) : db_(db) {}
  // True when `key` is in the set; otherwise adds it, as lying at
  // `key_offset` in the file, and returns false. Throws std::bad_alloc and
  // key_unreadable.
  bool contains_else_add(const char* key, int32_t key_size, int32_t key_offset);

 private:
  struct slot {
    uint64_t fingerprint;
    int32_t key_offset;
    int32_t key_size;  // -1: an empty slot
  };
  void grow();
  bool same_key(const slot& s, const char* key, int32_t key_size);

  const vorn_db* db_;
  platform_vector<slot> slots_;
  size_t used_ = 0;
  platform_vector<char> earlier_;
};

}  // namespace vorn

#endif  // VORN_ACCESS_KEY_SET_H
