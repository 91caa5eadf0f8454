// Differential: the input is a whole database file, exported once by the
// step-by-step path (the reference) and twice by the fast path (the file
// mapped, and read record by record as without a lock). All three must end
// alike: the same dump bytes, result, code, or the same fatal error.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzz/fuzz_support.h"
#include "vorn/vorn.h"

namespace {

using vorn::fuzzing::export_outcome;

bool same(const export_outcome& a, const export_outcome& b) {
  const bool messages = a.fatal_message == nullptr || b.fatal_message == nullptr
                            ? a.fatal_message == b.fatal_message
                            : std::strcmp(a.fatal_message, b.fatal_message) == 0;
  return a.opened == b.opened && a.open_error == b.open_error && a.fatal == b.fatal && messages &&
         a.visited == b.visited && a.dump_error == b.dump_error && a.records == b.records &&
         a.bytes == b.bytes && a.digest == b.digest;
}

void print(const char* name, const export_outcome& o) {
  std::fprintf(stderr, "%s: opened %d error %d fatal %d (%s) visited %d code %d records %ld bytes %llu digest %llx\n",
               name, o.opened, o.open_error, o.fatal, o.fatal_message ? o.fatal_message : "-", o.visited,
               o.dump_error, o.records, static_cast<unsigned long long>(o.bytes),
               static_cast<unsigned long long>(o.digest));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static vorn::fuzzing::db_file file;
  file.fill(data, size);
  using vorn::dump_path;
  const export_outcome reference =
      vorn::fuzzing::run_export(file.path(), VORN_OPEN_READ, size, dump_path::stepwise);
  const export_outcome mapped = vorn::fuzzing::run_export(file.path(), VORN_OPEN_READ, size, dump_path::fast);
  const export_outcome read = vorn::fuzzing::run_export(
      file.path(), VORN_OPEN_READ | VORN_FLAG_NO_LOCK, size, dump_path::fast);
  if (!same(reference, mapped) || !same(reference, read)) {
    print("stepwise", reference);
    print("fast, mapped", mapped);
    print("fast, read", read);
    std::fprintf(stderr, "==vorn fuzz== the fast path parts from the reference\n");
    std::abort();
  }
  return 0;
}
