#include "vorn/core/error.h"

#include <cstdlib>
#include <cstring>

#include "vorn/core/db.h"
#include "vorn/core/platform.h"

extern "C" {

thread_local int32_t vorn_errno = 0;

const char* vorn_version =
    "VORN version 1.8.3. 10/15/2002 (DJGPP port 2015-09-06 (r3)) (built Sep  6 2015 16:01:52)";

const char* vorn_strerror(int32_t code) {
  static const char* const messages[] = {
      "No error",           "Malloc error",      "Block size error",
      "File open error",    "File write error",  "File seek error",
      "File read error",    "Bad magic number",  "Empty database",
      "Can't be reader",    "Can't be writer",   "Reader can't delete",
      "Reader can't store", "Reader can't reorganize", "Unknown update",
      "Item not found",     "Reorganize failed", "Cannot replace",
      "Illegal data",       "Option already set", "Illegal option",
  };
  constexpr uint32_t known = sizeof messages / sizeof messages[0];
  // Unsigned on purpose: a negative code wraps to a large number.
  if (static_cast<uint32_t>(code) >= known) return "Unknown error";
  return messages[code];
}

}  // extern "C"

namespace vorn {

void vorn_fatal(vorn_db* db, const char* message) {
  report_fatal(db, message);
  std::exit(1);
}

void report_fatal(vorn_db* db, const char* message) {
  if (db != nullptr && db->on_fatal != nullptr) {
    db->on_fatal(message);
  } else {
    static const char prefix[] = "vorn fatal: ";
    // Results are not examined: there is nobody left to tell.
    platform::write_diagnostic(prefix, sizeof prefix - 1);
    if (message != nullptr) platform::write_diagnostic(message, std::strlen(message));
    platform::write_diagnostic("\n", 1);
  }
}

}  // namespace vorn
