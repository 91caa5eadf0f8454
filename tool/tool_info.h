// Texts that every command-line tool of the package prints alike.
#ifndef VORN_TOOL_TOOL_INFO_H
#define VORN_TOOL_TOOL_INFO_H

#include <cstdio>
#include <cstdlib>

#include "vorn/vorn.h"

namespace vorn::tool {

constexpr const char* bug_address = "vorn-bugs@lists.vorn.dev";

// The version lines of `tool` on standard output.
inline void print_version(const char* tool) {
  std::printf("%s (vorn) %d.%d\n", tool, VORN_VERSION_MAJOR, VORN_VERSION_MINOR);
  std::printf("Copyright (C) 2026 The vorn authors.\n");
  std::printf("License: MIT <https://opensource.org/licenses/MIT>.\n");
  std::printf("This is free software: you are free to change and redistribute it.\n");
  std::printf("There is NO WARRANTY, to the extent permitted by law.\n");
}

// Whether the tool is closing its database. The close reports a failed
// last sync through the fatal callback and then completes; the tool goes on
// to its own exit status there, as it always has.
inline bool& closing_database() {
  static bool closing = false;
  return closing;
}
inline void close_database(vorn_db* db) {
  closing_database() = true;
  vorn_close(db);
  closing_database() = false;
}

// The lines that end every usage text: the library linked, the bug address.
inline void print_usage_tail() {
  std::printf("Linked with %s\n", vorn_version);
  std::printf("\n");
  std::printf("Report bugs to <%s>.\n", bug_address);
}

}  // namespace vorn::tool

#endif  // VORN_TOOL_TOOL_INFO_H
