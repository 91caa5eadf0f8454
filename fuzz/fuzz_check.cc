// The input is a whole database file, opened read-only. vorn_check, vorn_stat
// and the salvage (vorn_export_stream with VORN_DUMP_SALVAGE) must end on it
// with a count or their error codes, never a fatal error (the sanitizers and
// libFuzzer's memory limit watch the rest), and a file that vorn_check finds
// clean must export without error, fatal or otherwise, every pair once: as
// many as vorn_stat counts, and as many as its salvage writes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz/fuzz_support.h"
#include "vorn/vorn.h"

namespace {

[[noreturn]] void mismatch(const char* what, long long a, long long b) {
  std::fprintf(stderr, "==vorn fuzz== %s: %lld against %lld\n", what, a, b);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static vorn::fuzzing::db_file file;
  file.fill(data, size);
  vorn_db* db = vorn_open(file.path(), 0, VORN_OPEN_READ, 0600, nullptr);
  if (db == nullptr) return 0;
  const int64_t problems = vorn_check(db, nullptr, nullptr);
  if (problems < 0 && vorn_errno != VORN_E_NOMEM && vorn_errno != VORN_E_READ) {
    mismatch("vorn_check failed with code", vorn_errno, 0);
  }
  vorn_stat_info s{};
  const int stat = vorn_stat(db, &s);
  if (stat != 0 && vorn_errno != VORN_E_NOMEM && vorn_errno != VORN_E_READ) {
    mismatch("vorn_stat failed with code", vorn_errno, 0);
  }
  FILE* sink = std::fopen("/dev/null", "wb");
  vorn_dump_info salvaged{};
  const int saved = vorn_export_stream(db, sink, VORN_DUMP_SALVAGE, &salvaged);
  std::fclose(sink);
  if (saved < 0 && vorn_errno != VORN_E_NOMEM && vorn_errno != VORN_E_READ) {
    mismatch("the salvage failed with code", vorn_errno, 0);
  }
  vorn_close(db);
  if (problems != 0 || stat != 0) return 0;
  if (saved >= 0 && salvaged.written != s.pairs) {
    mismatch("a clean file's salvage wrote pairs, vorn_stat counts", salvaged.written, s.pairs);
  }

  const vorn::fuzzing::export_outcome out = vorn::fuzzing::run_export(file.path(), VORN_OPEN_READ, size);
  if (out.fatal) mismatch("a clean file's export ended in a fatal error", 0, 0);
  if (out.visited != s.pairs) mismatch("a clean file's export visited keys, vorn_stat counts", out.visited, s.pairs);
  if (out.records != s.pairs) mismatch("a clean file's dump holds records, vorn_stat counts", out.records, s.pairs);
  return 0;
}
