// Hostile dumps in every form that vorn_load_stream_form reads: the text
// dump, JSON lines and the flat dump, into a fresh database.
//
// Input: byte 0 picks the form (low 2 bits: told from the first byte, the
// text dump, JSON lines, the flat dump); the rest is the dump. Aborts, so
// that libFuzzer reports the input, when:
//   - the load fails with a code other than 18 (not a dump), 17 (a key
//     twice) or 1 (memory), or fails on malformed input without a reason, or
//     names a line outside the input;
//   - a load that succeeded does not come back: the pairs dumped again in
//     its form (JSON lines for the flat dump, which has its own round trip)
//     and loaded into a second database are not the same pairs, in key
//     order, as the first holds.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_support.h"
#include "vorn/vorn.h"

namespace {

const int forms[] = {VORN_FORM_DETECT, VORN_FORM_BDB, VORN_FORM_JSONL, VORN_FORM_BINARY};

[[noreturn]] void fail(const char* why) {
  std::fprintf(stderr, "fuzz_load_forms: %s\n", why);
  std::abort();
}

// A fresh database in `file`, open for writing.
vorn_db* fresh(vorn::fuzzing::db_file& file) {
  file.fill(nullptr, 0);
  vorn_db* db = vorn_open(file.path(), 512, VORN_OPEN_NEW, 0600, nullptr);
  if (db == nullptr) fail("a fresh database does not open");
  return db;
}

// The pairs of db in key order, as JSON lines.
std::string sorted_pairs(vorn_db* db) {
  char* bytes = nullptr;
  size_t size = 0;
  std::FILE* out = open_memstream(&bytes, &size);
  if (out == nullptr || vorn_dump_form(db, out, VORN_FORM_JSONL, VORN_FORM_SORTED, nullptr) < 0) {
    fail("a sorted dump of a loaded database fails");
  }
  std::fclose(out);
  std::string text(bytes, size);
  std::free(bytes);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static vorn::fuzzing::db_file first, second;
  if (size == 0) return 0;
  const int form = forms[data[0] & 3];
  std::FILE* in = fmemopen(const_cast<uint8_t*>(data + 1), size - 1, "rb");
  if (in == nullptr) return 0;  // fmemopen refuses an empty buffer on some systems
  vorn_db* db = fresh(first);
  vorn_load_error error{};
  int64_t line = 0;
  const int64_t stored = vorn_load_stream_form(db, in, VORN_INSERT, form, &error, &line);
  std::fclose(in);
  if (stored < 0) {
    const int32_t code = vorn_errno;
    if (code != VORN_E_ILLEGAL_DATA && code != VORN_E_CANT_REPLACE && code != VORN_E_NOMEM) fail("an unexpected code");
    if (code == VORN_E_ILLEGAL_DATA && error.reason == nullptr) fail("malformed input without a reason");
    if (line < 0 || static_cast<size_t>(line) > size + 1 || error.offset < 0 ||
        static_cast<size_t>(error.offset) > size) {
      fail("a failure placed outside the input");
    }
    vorn_close(db);
    return 0;
  }
  const std::string pairs = sorted_pairs(db);
  const int again = form == VORN_FORM_BDB ? VORN_FORM_BDB : VORN_FORM_JSONL;
  char* bytes = nullptr;
  size_t dumped = 0;
  std::FILE* out = open_memstream(&bytes, &dumped);
  if (out == nullptr || vorn_dump_form(db, out, again, 0, nullptr) != stored) fail("the dump of a load fails");
  std::fclose(out);
  vorn_close(db);
  std::FILE* back = fmemopen(bytes, dumped, "rb");
  vorn_db* copy = fresh(second);
  if (back == nullptr || vorn_load_stream_form(copy, back, VORN_INSERT, again, nullptr, nullptr) != stored) {
    fail("a dump of loaded pairs does not load");
  }
  std::fclose(back);
  std::free(bytes);
  if (sorted_pairs(copy) != pairs) fail("the pairs do not come back");
  vorn_close(copy);
  return 0;
}
