// The error line of a failed vorn_load, for vornimport and `vorn load`.
#ifndef VORN_TOOL_LOAD_FAILURE_H
#define VORN_TOOL_LOAD_FAILURE_H

#include <cinttypes>
#include <cstdio>
#include <string>

#include "tool/messages.h"
#include "vorn/vorn.h"

namespace vorn::tool {

// What follows "<program>: " on the line of a load that failed with `code`
// (saved_errno: errno right after the call): the dump, the key of the pair
// that could not be stored, or the database, each with what failed and why.
// `line`: of a text dump or JSON lines, where the failure lies (0: none).
inline std::string load_failure(const char* db_path, const char* dump_name, const vorn_load_info& info,
                                int32_t code, int saved_errno, int64_t line = 0) {
  char at[64];
  std::snprintf(at, sizeof at, " at byte %" PRId64, info.offset);
  if (line > 0 && info.key.bytes != nullptr) {
    return std::string(db_path) + ": " + shown(info.key.bytes, info.key.size) + ": " + vorn_strerror(code) +
           " (the pair at line " + std::to_string(line) + " of " + dump_name + ")";
  }
  if (line > 0 && info.in_dump && info.reason != nullptr) {
    return std::string(dump_name) + ": line " + std::to_string(line) + ": " + info.reason;
  }
  if (code == VORN_E_ILLEGAL_DATA && info.in_dump) {
    return std::string(dump_name) + ": not a flat dump: " + info.reason + at;
  }
  if (info.in_dump) return std::string(dump_name) + ": " + vorn_strerror(code) + at + system_reason(true, saved_errno);
  if (info.key.bytes != nullptr) {
    std::snprintf(at, sizeof at, "%" PRId64, info.offset);
    return std::string(db_path) + ": " + shown(info.key.bytes, info.key.size) + ": " + vorn_strerror(code) +
           " (the record at byte " + at + " of " + dump_name + ")";
  }
  return std::string(db_path) + ": " + library_reason(code, saved_errno);
}

}  // namespace vorn::tool

#endif  // VORN_TOOL_LOAD_FAILURE_H
