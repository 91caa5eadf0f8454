// Fetch and traversal; the public operations are declared in vorn/vorn.h.
#ifndef VORN_ACCESS_TRAVERSE_H
#define VORN_ACCESS_TRAVERSE_H

#include <algorithm>
#include <cstdint>

#include "vorn/core/db.h"

namespace vorn {

// A fresh allocation holding a copy of n bytes (1 byte allocated for n 0),
// as every item the library returns is. Out of memory is fatal.
vorn_item copy_item(vorn_db* db, const void* bytes, int32_t n);

// Starting after entry start_index of the current bucket (-1: from entry 0),
// finds the next occupied entry in traversal order, making its bucket
// current, and stores a fresh copy of its key in key_out. Leaves key_out
// untouched when the traversal is over (or an export's probe budget is
// spent).
void next_entry(vorn_db* db, int32_t start_index, vorn_item* key_out);

// What walk_from returns when it delivers no entry.
enum : int32_t {
  walk_end = -1,      // no occupied entry follows
  walk_spent = -2,    // the probe budget ran out
  walk_stopped = -3,  // the walker declined to load the next bucket
};

// The step from one entry to the next occupied one, written once for the
// two walkers that take it: next_entry on the handle's bucket cache, and the
// export's bucket cursor on buckets it reads itself. Sharing it makes both
// take the same steps and spend the same probes. A walker W offers:
//   int32_t dir_index(); void set_dir_index(int32_t);  the cur_dir_index
//   int32_t bucket_offset();  bucket current();        the current bucket
//   bool load(int32_t dir_index);  make that entry's bucket current (false:
//                                  stop here, nothing loaded)
//   bool spend(int64_t probes);    false once the budget is spent
// Returns the index of the next occupied entry of the (new) current bucket,
// or one of the codes above.
template <class W>
int32_t walk_from(W& w, const vorn_db* db, int32_t start_index) {
  const int32_t capacity = header_of(db).bucket_capacity();
  const int32_t entries = dir_entry_count(db);
  int32_t i = start_index + 1;
  for (;;) {
    const bucket b = w.current();
    const int32_t from = i;
    while (i < capacity && b.entry(i).hash() == -1) ++i;
    if (!w.spend(std::max(0, std::min(i + 1, capacity) - from))) return walk_spent;
    if (i < capacity) return i;

    // The current bucket is exhausted.
    int32_t d = w.dir_index();
    if (d >= entries) return walk_end;
    const int32_t finished = dir_entry(db, d);
    if (finished == w.bucket_offset()) {
      // Skip the rest of this bucket's run of directory entries; the run
      // is taken from the position the last key's lookup left, which lies
      // inside a run that names this bucket.
      const int32_t first = d;
      do {
        ++d;
      } while (d < entries && dir_entry(db, d) == finished);
      w.set_dir_index(d);
      if (!w.spend(d - first)) return walk_spent;
      if (d == entries) return walk_end;
    }
    if (!w.load(d)) return walk_stopped;
    i = 0;
  }
}

}  // namespace vorn

#endif  // VORN_ACCESS_TRAVERSE_H
