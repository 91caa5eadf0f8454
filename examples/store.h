// Stores a key/value pair the way the library's store operation will: the
// stand-in that lets the example writer and the tests build real databases
// through the write side.
#ifndef VORN_EXAMPLES_STORE_H
#define VORN_EXAMPLES_STORE_H

#include <string>

#include "vorn/vorn.h"

namespace vorn::example {

// Looks the key up; when absent, splits its bucket while full, allocates the
// record (at least 1 byte, so an empty record still has an extent of its own),
// writes key and value bytes there, fills the first empty entry from the
// key's home slot on, marks the bucket changed and ends the update. Returns
// false, changing nothing, when the key is already stored. I/O failures are
// fatal. REQUIRES: db open for writing.
bool store_pair(vorn_db* db, const std::string& key, const std::string& value);

}  // namespace vorn::example

#endif  // VORN_EXAMPLES_STORE_H
