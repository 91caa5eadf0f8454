/*
 * Runs the project's programs from tests. program_path finds the executable. run_program forks a
 * child whose standard input, output and error are files in a temp_dir, execs the program, waits,
 * and reads the files back. terminal opens a pseudo-terminal that a child takes over through the
 * hook returned by as(), and output() drains what was written to it.
 */
#include "tests/support/program.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdlib.h>
#include <filesystem>

namespace vorn::test {

std::string program_path(const char* env, const char* name) {
  std::string path;
  if (const char* p = std::getenv(env); p != nullptr && *p != '\0') {
    path = p;
  } else {
    std::error_code ec;
    // /proc/self/exe names the running test binary; the program is looked for in the parent of the
    // binary's folder.
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
      ADD_FAILURE() << "set " << env << " to the " << name << " executable";
      return "";
    }
    path = (self.parent_path().parent_path() / name).string();
  }
  if (access(path.c_str(), X_OK) != 0) {
    ADD_FAILURE() << path << " is not an executable (set " << env << ")";
    return "";
  }
  return path;
}

outcome run_program(const std::string& program, const std::vector<std::string>& args,
                    const temp_dir& dir, const std::string& input,
                    const std::function<void()>& in_child) {
  const std::string in_path = dir.path("stdin"), out_path = dir.path("stdout"),
                    err_path = dir.path("stderr");
  write_file(in_path, std::vector<uint8_t>(input.begin(), input.end()));
  // execv needs writable char pointers, so argv points into these local copies.
  std::vector<std::string> copies = args;
  std::string self = program;
  std::vector<char*> argv{self.data()};
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t pid = fork();
  if (pid == 0) {
    // In the child: exit 126 marks failed descriptor setup and 127 a failed exec, apart from the
    // program's own statuses.
    const int in = ::open(in_path.c_str(), O_RDONLY);
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) {
      _exit(126);
    }
    // Runs after the redirections, so a hook such as terminal::as(1) can replace one of them.
    if (in_child) in_child();
    execv(argv[0], argv.data());
    _exit(127);
  }
  int wstatus = 0;
  EXPECT_EQ(waitpid(pid, &wstatus, 0), pid);
  const std::vector<uint8_t> out = read_file(out_path), err = read_file(err_path);
  // A child ended by a signal reports status -1.
  return {WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1, std::string(out.begin(), out.end()),
          std::string(err.begin(), err.end())};
}

std::string filled(std::string s, const std::string& from, const std::string& to) {
  // Searched on past what was put in: `to` may hold `from` (a temporary
  // directory's random name can).
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    // Example: s "xa", from "a", to "ab" gives "xab"; the next search starts at 3, past the
    // inserted text.
    s.replace(at, from.size(), to);
  }
  return s;
}

// The master is non-blocking, so output() returns when nothing is left instead of waiting.
terminal::terminal() : master_(posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK)) {
  EXPECT_GE(master_, 0);
  EXPECT_EQ(grantpt(master_), 0);
  EXPECT_EQ(unlockpt(master_), 0);
  const char* name = master_ >= 0 ? ptsname(master_) : nullptr;
  if (name != nullptr) path_ = name;
}

terminal::~terminal() {
  if (master_ >= 0) ::close(master_);
}

std::function<void()> terminal::as(int fd) const {
  return [path = path_, fd] {
    // Runs in the child; O_NOCTTY keeps the terminal from becoming the controlling one, and a
    // failure exits with 126 like the other setup errors.
    const int t = ::open(path.c_str(), O_RDWR | O_NOCTTY);
    if (t < 0 || dup2(t, fd) < 0) _exit(126);
  };
}

std::string terminal::output() {
  std::string out;
  char buf[4096];
  // The loop ends when read returns 0, or -1 once the non-blocking master is empty.
  for (long n; (n = ::read(master_, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

}  // namespace vorn::test
