// Fatal errors of an open database.
#ifndef VORN_CORE_ERROR_H
#define VORN_CORE_ERROR_H

#include <cstdint>

#include "vorn/vorn.h"

namespace vorn {

// A fatal condition met inside a call of the library: damage, I/O failure
// or exhausted memory. It ends the call, never the process: the public entry
// point catches it (guarded_call) and returns its failure value with `code`
// in vorn_errno.
struct fatal_error {
  int32_t code;
};

// Tells of a fatal error: with db's on_fatal callback set, the callback gets
// `message`; otherwise "vorn fatal: ", the message and a newline go
// unbuffered to descriptor 2. db and message may be null.
void report_fatal(vorn_db* db, const char* message);

// Reports as report_fatal does, then ends the current call by throwing a
// fatal_error with the code that the message stands for (read error 6,
// write error 4, lseek error 5, memory 1, file too large 24, directory too
// large 25, damage 18).
[[noreturn]] void vorn_fatal(vorn_db* db, const char* message);

// What a call that met a fatal condition leaves behind: vorn_errno = code,
// a bucket cache that holds nothing (whatever it held may be half read or
// half changed), and, for a call that changes the file, a handle that
// refuses every later call but vorn_close (its header and directory in
// memory may be half changed; the file on disk is whole and can be opened
// again). db may be null.
void end_failed_call(vorn_db* db, int32_t code, bool changes_file);

// Whether db may still serve calls: false, with vorn_errno set, once a
// change has failed on it.
bool usable(vorn_db* db);

// Runs `body` for a public entry point: returns what it returns, or `failed`
// when a fatal condition (or a failed allocation of the standard library)
// ends it, with end_failed_call done. Nothing thrown inside the library
// leaves it.
template <class R, class F>
R guarded_call(vorn_db* db, bool changes_file, R failed, F&& body) noexcept {
  try {
    return body();
  } catch (const fatal_error& e) {
    end_failed_call(db, e.code, changes_file);
  } catch (...) {
    // Only the standard library's containers throw anything else, when
    // memory runs out.
    report_fatal(db, "malloc error");
    end_failed_call(db, VORN_E_NOMEM, changes_file);
  }
  return failed;
}

}  // namespace vorn

#endif  // VORN_CORE_ERROR_H
