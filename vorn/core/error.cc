#include "vorn/core/error.h"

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
  // Codes of this library's own, beyond the classic table (whose codes 21
  // to 23 have no text of their own).
  static const char* const later[] = {
      "File too large",
      "Directory too large",
      "Handle failed earlier; close and reopen the database",
      "Key the dump's target cannot hold",
  };
  constexpr uint32_t known = sizeof messages / sizeof messages[0];
  constexpr uint32_t later_first = VORN_E_TOO_LARGE;
  constexpr uint32_t later_known = sizeof later / sizeof later[0];
  // Unsigned on purpose: a negative code wraps to a large number.
  const uint32_t c = static_cast<uint32_t>(code);
  if (c >= later_first && c - later_first < later_known) return later[c - later_first];
  if (c >= known) return "Unknown error";
  return messages[code];
}

}  // extern "C"

namespace vorn {

namespace {

// The code a fatal message stands for.
int32_t code_of(const char* message) {
  static const struct {
    const char* message;
    int32_t code;
  } codes[] = {
      {"read error", VORN_E_READ},         {"write error", VORN_E_WRITE},
      {"lseek error", VORN_E_SEEK},        {"malloc error", VORN_E_NOMEM},
      {"malloc failed", VORN_E_NOMEM},     {"couldn't init cache", VORN_E_NOMEM},
      {"file too large", VORN_E_TOO_LARGE}, {"directory too large", VORN_E_DIR_TOO_LARGE},
  };
  for (const auto& c : codes) {
    if (message != nullptr && std::strcmp(message, c.message) == 0) return c.code;
  }
  return VORN_E_ILLEGAL_DATA;
}

}  // namespace

void vorn_fatal(vorn_db* db, const char* message) {
  report_fatal(db, message);
  throw fatal_error{code_of(message)};
}

void end_failed_call(vorn_db* db, int32_t code, bool changes_file) {
  vorn_errno = code;
  if (db == nullptr) return;
  db->probe_bounded = 0;
  db->header_dirty = db->dir_dirty = db->bucket_dirty = db->others_dirty = 0;
  for (int32_t i = 0; db->slots != nullptr && i < db->slot_count; ++i) {
    cache_slot& slot = db->slots[i];
    slot.bucket = slot.buffer;
    slot.bucket_offset = 0;
    slot.dirty = 0;
    slot.entry_cache.entry_index = -1;
    slot.entry_cache.hash = -1;
  }
  if (db->slots != nullptr) {
    db->cur_slot = &db->slots[0];
    db->cur_bucket = db->cur_slot->bucket;
  }
  // Inside a batch the cache held changes that are now gone: the handle
  // must not go on as if they were kept.
  if ((changes_file || db->batch != 0) && db->open_mode != VORN_OPEN_READ) db->failed = 1;
}

bool usable(vorn_db* db) {
  if (db->failed == 0) return true;
  vorn_errno = VORN_E_FAILED_HANDLE;
  return false;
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
