// The salvage: every pair that can be read from a damaged file, never a key
// twice, through reads that never end the process. vorn_export with
// VORN_DUMP_SALVAGE writes it as a dump; vorn_rebuild_salvage stores it in a
// new file.
#ifndef VORN_ACCESS_SALVAGE_H
#define VORN_ACCESS_SALVAGE_H

#include <cstdint>

#include "vorn/core/db.h"

namespace vorn {

// Where the salvage puts each pair it saves.
class pair_out {
 public:
  virtual ~pair_out() = default;
  // VORN_OK, or the code with which the salvage stops.
  virtual int32_t put(const char* key, int32_t key_size, const char* value, int32_t value_size) = 0;
};

// Salvages the file of `db` into `out`, in three rounds:
//  1. the survey of the buckets the directory names (each once, in
//     traversal order): every pair whose key hashes to its entry's stored
//     hash;
//  2. the entries round 1 could not take, where their records lie in space
//     that it did not find taken (by the header, the directory, a
//     free-table block, a free span, a bucket with a sound pair or a sound
//     pair's record), so that no record is read twice: those left unread
//     under the survey's bound on record bytes, and those whose stored hash
//     alone is damaged (the record holds the entry's key prefix, the
//     directory sends the key's own hash to the entry's bucket, probing from
//     its home slot reaches the entry);
//  3. buckets that no directory entry names (salvage_unnamed.cc).
// Fills *info (damage by kind, unreadable entries, the live entries of the
// named buckets) and returns 0, or -1 with vorn_errno: 6 a read failed, 1
// memory ran short, or the code `out` failed with.
// REQUIRES: no update in progress on db.
int salvage_into(vorn_db* db, pair_out& out, vorn_dump_info* info);

}  // namespace vorn

#endif  // VORN_ACCESS_SALVAGE_H
