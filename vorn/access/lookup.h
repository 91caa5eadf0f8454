// Key hashing and lookup.
#ifndef VORN_ACCESS_LOOKUP_H
#define VORN_ACCESS_LOOKUP_H

#include <cstdint>

#include "vorn/core/db.h"

namespace vorn {

// The 31-bit key hash. Part of the file format: stored hashes, directory
// indices and entry positions all follow from it. key_size may be 0.
int32_t compute_hash(const char* key_bytes, int32_t key_size);

// Finds `key`: makes its bucket current (cur_dir_index = its directory index)
// and returns the index of its entry there, or -1 when it is absent. Always
// stores the hash through hash_out; on success stores through value_out the
// address of the value bytes inside the current slot's record buffer, valid
// until the next record is read into that slot. Sets no error code.
int32_t find_key(vorn_db* db, vorn_item key, const char** value_out, int32_t* hash_out);

// Reads the record (key bytes then value bytes) of entry entry_index of the
// current bucket into the current slot's entry cache and returns it; answers
// from the cache when that entry is the one cached. The buffer belongs to the
// slot. Failures are fatal. REQUIRES: the entry is occupied.
const uint8_t* read_entry(vorn_db* db, int32_t entry_index);

// Leaves the current slot's entry cache as read_entry(db, entry_index)
// would, from what the caller has at hand: the entry's stored hash and the
// record's key and value bytes. The bucket buffer is not looked at (it may
// not be filled yet). REQUIRES: sizes not negative.
void keep_record(vorn_db* db, int32_t entry_index, int32_t hash, const char* key, int32_t key_size,
                 const char* value, int32_t value_size);

}  // namespace vorn

#endif  // VORN_ACCESS_LOOKUP_H
