// -w SECONDS of every tool: a lock that another process holds is waited for
// up to that long; then the tool fails with the line it gives without -w.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/flat_dump.h"
#include "tests/support/program.h"
#include "tests/support/temp_dir.h"
#include "vorn/vorn.h"

namespace vorn::test {
namespace {

struct tool_case {
  const char* env;
  const char* name;
  std::vector<std::string> args;  // "DB": the database, "OUT": a new file, "DUMP": a dump
  int lock;                       // what the other holder takes
  std::string refused;            // standard error after the wait, "PROGRAM" for the program's path
};

TEST(ToolLockWait, EveryToolWaitsThenFailsAsWithout) {
  const std::vector<tool_case> cases = {
      {"VORNEXPORT", "vornexport", {"-w", "WAIT", "DB", "OUT"}, LOCK_EX,
       "PROGRAM: couldn't open database, Can't be reader\n"},
      {"VORNIMPORT", "vornimport", {"-w", "WAIT", "DUMP", "DB"}, LOCK_SH, "PROGRAM: DB: Can't be writer\n"},
      {"VORN_TOOL", "vorn", {"put", "-w", "WAIT", "DB", "k", "v"}, LOCK_SH, "vorn: DB: Can't be writer\n"},
      {"VORN_TOOL", "vorn", {"keys", "-w", "WAIT", "DB"}, LOCK_EX, "vorn: DB: Can't be reader\n"},
      {"VORN_TOOL", "vorn", {"rebuild", "-w", "WAIT", "DB"}, LOCK_SH, "vorn: DB: Can't be writer\n"},
  };
  for (const tool_case& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += " " + a;
    SCOPED_TRACE(c.name + shown);
    const std::string program = program_path(c.env, c.name);
    ASSERT_FALSE(program.empty());
    temp_dir dir;
    const std::string db = dir.path("db"), dump = dir.path("dump");
    vorn_db* made = vorn_open(db.c_str(), 512, VORN_OPEN_NEW, 0600, nullptr);
    ASSERT_NE(made, nullptr);
    vorn_close(made);
    const std::string bytes = make_dump({{"k", "v"}});
    write_file(dump, std::vector<uint8_t>(bytes.begin(), bytes.end()));
    auto args_with = [&](const char* wait, const char* out) {
      std::vector<std::string> args;
      // Whole words only: a path may hold the name of another.
      for (const std::string& a : c.args) {
        args.push_back(a == "WAIT" ? wait : a == "DUMP" ? dump : a == "OUT" ? dir.path(out) : a == "DB" ? db : a);
      }
      return args;
    };

    // Not inherited by the child: only this process holds the lock.
    int fd = ::open(db.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(fd, c.lock | LOCK_NB), 0);
    auto start = std::chrono::steady_clock::now();
    const outcome refused = run_program(program, args_with("0.3", "out1"), dir);
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, filled(filled(c.refused, "DB", db), "PROGRAM", program));
    EXPECT_GE(waited, 0.29);

    std::thread release([&fd] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      ::close(fd);
    });
    start = std::chrono::steady_clock::now();
    const outcome through = run_program(program, args_with("30", "out2"), dir);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    release.join();
    EXPECT_EQ(through.status, 0) << through.err;
    EXPECT_GE(took, 0.25);
    EXPECT_LT(took, 20.0);
  }
}

TEST(ToolLockWait, WhatIsNotANumberOfSeconds) {
  temp_dir dir;
  for (const char* bad : {"", "x", "-1", "1s", "1.2.3", "."}) {
    SCOPED_TRACE(bad);
    const outcome o = run_program(program_path("VORN_TOOL", "vorn"), {"get", "-w", bad, "db", "k"}, dir);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, std::string("vorn: -w ") + bad + ": not a number of seconds (such as 5 or 0.5)\n");
  }
}

}  // namespace
}  // namespace vorn::test
