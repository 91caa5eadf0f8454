/*
 * Finds this build's command-line tools and runs one as a child process, capturing its exit status
 * and output. tool_path gives the environment variable precedence, then falls back to a path
 * relative to the running test executable. run_tool forks, points the child's standard output and
 * error at two files of the temporary directory, optionally feeds standard input from a file, runs
 * the caller's hook and execs. The parent waits and then reads both files back, so the output is
 * complete before it is returned.
 */
#include "tests/support/tool_run.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace vorn::test {

std::string tool_path(const std::string& name, const char* env) {
  if (const char* path = std::getenv(env); path != nullptr && *path != '\0') return path;
  std::error_code ec;
  // Linux-only: /proc/self/exe names the running test binary, and two parent_path steps go from
  // that file to the directory above its own; if the link cannot be read, the bare name is
  // returned for the caller to resolve.
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return name;
  return (self.parent_path().parent_path() / name).string();
}

tool_outcome run_tool(const std::string& program, const std::vector<std::string>& args, const temp_dir& dir,
                      const std::function<void()>& in_child, const std::string& stdin_path) {
  const std::string out_path = dir.path("stdout"), err_path = dir.path("stderr");
  // execv needs non-const char pointers, so argv points into these local copies, which outlive the
  // fork and the exec.
  std::vector<std::string> copies = args;
  std::string path = program;
  std::vector<char*> argv;
  argv.push_back(path.data());
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t pid = fork();
  if (pid == 0) {
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Exit 126 for a failed redirection and 127 for a failed exec, both before the tool itself
    // runs.
    if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
    if (!stdin_path.empty()) {
      const int in = ::open(stdin_path.c_str(), O_RDONLY);
      if (in < 0 || dup2(in, 0) < 0) _exit(126);
    }
    if (in_child) in_child();
    execv(argv[0], argv.data());
    _exit(127);
  }
  int wstatus = 0;
  // A failed fork (pid < 0) or a failed wait leaves waited false, so status becomes -1.
  const bool waited = pid > 0 && waitpid(pid, &wstatus, 0) == pid;
  const std::vector<uint8_t> out = read_file(out_path), err = read_file(err_path);
  return {waited && WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1, std::string(out.begin(), out.end()),
          std::string(err.begin(), err.end())};
}

}  // namespace vorn::test
