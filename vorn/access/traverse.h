// Fetch and traversal; the public operations are declared in vorn/vorn.h.
#ifndef VORN_ACCESS_TRAVERSE_H
#define VORN_ACCESS_TRAVERSE_H

#include <cstdint>

#include "vorn/core/db.h"

namespace vorn {

// Starting after entry start_index of the current bucket (-1: from entry 0),
// finds the next occupied entry in traversal order, making its bucket
// current, and stores a fresh copy of its key in key_out. Leaves key_out
// untouched when the traversal is over.
void next_entry(vorn_db* db, int32_t start_index, vorn_item* key_out);

}  // namespace vorn

#endif  // VORN_ACCESS_TRAVERSE_H
