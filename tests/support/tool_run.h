// Running the package's command-line tools as child processes.
#ifndef VORN_TESTS_SUPPORT_TOOL_RUN_H
#define VORN_TESTS_SUPPORT_TOOL_RUN_H

#include <functional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace vorn::test {

struct tool_outcome {
  int status;  // exit status; -1 when the child did not exit normally
  std::string out, err;
};

// The executable `name` of this build: the path in the environment variable
// `env` when it is set, else `name` in the build directory above the test
// executable's.
std::string tool_path(const std::string& name, const char* env);

// Runs `program` with `args` (argv[0] is the program's path) and returns its
// exit status and what it wrote to standard output and error (kept in files
// of `dir`). Standard input comes from the file `stdin_path` when it is not
// empty. `in_child` runs in the child just before the exec.
tool_outcome run_tool(const std::string& program, const std::vector<std::string>& args, const temp_dir& dir,
                      const std::function<void()>& in_child = {}, const std::string& stdin_path = "");

}  // namespace vorn::test

#endif  // VORN_TESTS_SUPPORT_TOOL_RUN_H
