// The progress line of long work: on a terminal, one line redrawn in place
// ("\r" ... "\033[K") and cleared at the end; with -q, or when standard
// error is not a terminal, nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/flat_dump.h"
#include "tests/support/program.h"
#include "tests/support/temp_dir.h"
#include "vorn/vorn.h"

namespace vorn::test {
namespace {

struct progress_case {
  const char* env;
  const char* name;
  std::vector<std::string> args;  // "DB": the database, "DUMP": a dump, "OUT": a new file
  size_t q_at;                    // where -q goes among them
  bool loads;                     // makes a new database of the dump each run
  const char* shown;              // what the line shows
};

TEST(Progress, OnATerminalOnlyAndNeverWithQ) {
  const std::vector<progress_case> cases = {
      {"VORNIMPORT", "vornimport", {"DUMP", "DB"}, 0, true, " KiB of "},
      {"VORN_TOOL", "vorn", {"load", "DB", "DUMP"}, 1, true, "vorn load: "},
      {"VORNEXPORT", "vornexport", {"DB", "OUT"}, 0, false, " of 3000 pairs"},
      {"VORN_TOOL", "vorn", {"check", "DB"}, 1, false, "vorn check: "},
      {"VORN_TOOL", "vorn", {"rebuild", "DB"}, 1, false, " buckets"},
  };
  for (const progress_case& c : cases) {
    SCOPED_TRACE(c.name + (" " + c.args[0]));
    const std::string program = program_path(c.env, c.name);
    ASSERT_FALSE(program.empty());
    temp_dir dir;
    pair_list pairs;
    for (int i = 0; i < 3000; ++i) pairs.emplace_back("key" + std::to_string(i), std::string(50, 'v'));
    const std::string dump = make_dump(pairs);
    write_file(dir.path("dump"), std::vector<uint8_t>(dump.begin(), dump.end()));
    if (!c.loads) {
      ASSERT_EQ(run_program(program_path("VORNIMPORT", "vornimport"), {dir.path("dump"), dir.path("db")}, dir).status, 0);
    }
    int run = 0;
    auto args_of = [&](bool quiet) {
      const std::string n = std::to_string(run++);
      std::vector<std::string> args;
      // Whole words only: a path may hold the name of another.
      for (const std::string& a : c.args) {
        args.push_back(a == "DUMP" ? dir.path("dump")
                       : a == "OUT" ? dir.path("out" + n)
                       : a == "DB"  ? dir.path(c.loads ? "db" + n : "db")
                                    : a);
      }
      if (quiet) args.insert(args.begin() + static_cast<long>(c.q_at), "-q");
      return args;
    };
    terminal screen;
    const outcome shown = run_program(program, args_of(false), dir, "", screen.as(2));
    EXPECT_EQ(shown.status, 0);
    const std::string line = screen.output();
    EXPECT_TRUE(line.starts_with("\r")) << line;
    EXPECT_NE(line.find(c.shown), std::string::npos) << line;
    EXPECT_TRUE(line.ends_with("\r\033[K")) << line << " is not cleared at the end";
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;

    const outcome quiet = run_program(program, args_of(true), dir, "", screen.as(2));
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(screen.output(), "");
    const outcome to_file = run_program(program, args_of(false), dir);
    EXPECT_EQ(to_file.status, 0);
    EXPECT_EQ(to_file.err, "");
  }
}

}  // namespace
}  // namespace vorn::test
