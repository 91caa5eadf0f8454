// The input is a whole database file: it is opened read-only and exported,
// as vornexport does, into a sink that checks the dump's shape.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "vorn/vorn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static vorn::fuzzing::db_file file;
  file.fill(data, size);
  vorn::fuzzing::run_export(file.path(), VORN_OPEN_READ, size);
  return 0;
}
