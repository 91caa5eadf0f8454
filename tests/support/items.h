// Strings handed to the library as items.
#ifndef VORN_TESTS_SUPPORT_ITEMS_H
#define VORN_TESTS_SUPPORT_ITEMS_H

#include <cstdint>
#include <string>

#include "vorn/access/lookup.h"
#include "vorn/vorn.h"

namespace vorn::test {

// The bytes of `s` as an item, valid while `s` lives and is not changed.
inline vorn_item item(const std::string& s) {
  return {const_cast<char*>(s.data()), static_cast<int32_t>(s.size())};
}

// vorn_store of a new pair: true when stored, false when the key was there.
inline bool store_new(vorn_db* db, const std::string& key, const std::string& value) {
  return vorn_store(db, item(key), item(value), VORN_INSERT) == 0;
}

// The 31-bit hash the file stores for `key`.
inline int32_t hash_of(const std::string& key) {
  return compute_hash(key.data(), static_cast<int32_t>(key.size()));
}

}  // namespace vorn::test

#endif  // VORN_TESTS_SUPPORT_ITEMS_H
