// Runs one of the project's executables as a child process, the way a user
// does: arguments, standard input, standard output and error, exit status.
#ifndef VORN_TESTS_SUPPORT_PROGRAM_H
#define VORN_TESTS_SUPPORT_PROGRAM_H

#include <functional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace vorn::test {

struct outcome {
  int status;  // exit status; -1 when the child did not exit normally
  std::string out, err;
};

// The executable that the environment variable `env` names; without it,
// `name` in the build directory (the parent of the test binary's folder).
// Empty, with a test failure, when that is not an executable: a test that
// cannot run its program must fail, not pass.
std::string program_path(const char* env, const char* name);

// Runs `program` with `args` (argv[0] is `program`), `input` on standard
// input; `in_child` runs in the child just before the exec. Standard output
// and error pass through files in `dir`.
outcome run_program(const std::string& program, const std::vector<std::string>& args,
                    const temp_dir& dir, const std::string& input = "",
                    const std::function<void()>& in_child = {});

// `s` with every `from` replaced by `to`: the placeholders of a table of
// command lines.
std::string filled(std::string s, const std::string& from, const std::string& to);

// A pseudo-terminal, for a child whose output must go to a terminal.
class terminal {
 public:
  terminal();
  ~terminal();
  terminal(const terminal&) = delete;
  terminal& operator=(const terminal&) = delete;
  // For run_program's in_child: makes descriptor `fd` of the child the
  // terminal.
  std::function<void()> as(int fd) const;
  // What the children wrote to the terminal since the last call.
  std::string output();

 private:
  int master_ = -1;
  std::string path_;
};

}  // namespace vorn::test

#endif  // VORN_TESTS_SUPPORT_PROGRAM_H
