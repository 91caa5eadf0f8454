// The write API against a std::map, on an in-memory file. The input is a
// call list (fuzz/call_list.h) run on a fresh database of 128-byte blocks,
// so that buckets fill, split and double the directory after a few keys.
// After every call its result, vorn_errno and (for a fetch) the value must be
// what the map says. At the end the file must keep every rule of the format
// (tests/support/file_check.h, which does not use the library's readers),
// hold exactly the map's pairs, pass vorn_check, and give each pair once to
// a traversal. Any fatal error aborts: none may happen on a well-formed file
// whose writes all succeed.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "fuzz/call_list.h"
#include "tests/support/file_check.h"
#include "vorn/core/platform.h"
#include "vorn/vorn.h"

using namespace vorn::fuzzing;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace platform = vorn::platform;
  static const char path[] = "store.vorn";
  platform::reset();
  platform::use_memory_files(true);
  platform::drop_memory_files();
  platform::fake_block_size(128);  // a new file takes the preferred block size
  vorn_db* db = vorn_open(path, 0, VORN_OPEN_NEW, 0600, abort_on_fatal);
  platform::reset();
  if (db == nullptr) mismatch("a new database cannot be created", "");

  model pairs;
  byte_reader in(data, size);
  while (!in.empty()) run_checked(db, next_call(in), pairs);
  vorn_close(db);

  std::vector<uint8_t> bytes;
  if (!platform::memory_file(path, &bytes)) mismatch("the file is gone", "");
  const vorn::test::file_report report = vorn::test::check_file(bytes, true, true);
  if (!report.problems.empty()) {
    std::fprintf(stderr, "==vorn fuzz== the format's rules are broken:\n%s", report.text().c_str());
    std::abort();
  }
  if (report.pairs != pairs) mismatch("the file's pairs differ from the map's", "");
  if (read_back(path) != pairs) mismatch("the traversal's pairs differ from the map's", "");
  return 0;
}
