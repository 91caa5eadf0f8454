// The vornexport executable, run as a child process: operands and options,
// the texts on standard output, the error lines, exit statuses, and what it
// leaves in the file system.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/built_db.h"
#include "tests/support/db_builder.h"
#include "tests/support/program.h"
#include "tests/support/temp_dir.h"
#include "vorn/vorn.h"

namespace vorn::test {
namespace {

constexpr int32_t B = 512;
constexpr int32_t only = 2 * B;

using namespace std::string_literals;
const std::string pairs_records = "\0\0\0\0"s + "\2\0\0\0v:"s +
                                  "\7\0\0\0\x80\xFF high"s + "\x09\0\0\0v:\x80\xFF high"s +
                                  "\5\0\0\0alpha"s + "\7\0\0\0v:alpha"s +
                                  "\x0A\0\0\0line\nbreak"s +
                                  "\x0C\0\0\0v:line\nbreak"s;

std::string as_string(const std::vector<uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

class VornexportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = program_path("VORNEXPORT", "vornexport");
    ASSERT_FALSE(program_.empty());
  }

  outcome run(const std::vector<std::string>& args, const std::function<void()>& in_child = {}) {
    return run_program(program_, args, dir_, "", in_child);
  }

  std::string usage() const {
    return "Usage: " + program_ + " database outfile\n" + "   or: " + program_ +
           " -s database outfile\n" + "   or: " + program_ + " [-hv]\n" +
           "Convert VORN database into a flat dump format.\n" + "Linked with " + vorn_version +
           "\n\n";
  }
  // The usage text; its last line names a bug address of our choosing.
  void expect_usage(const std::string& out) {
    const std::string head = usage();
    ASSERT_GE(out.size(), head.size());
    EXPECT_EQ(out.substr(0, head.size()), head);
    const std::string last = out.substr(head.size());
    EXPECT_TRUE(last.starts_with("Report bugs to <") && last.ends_with(">.\n") &&
                last.find('\n') == last.size() - 1)
        << last;
  }

  // Four pairs in one bucket; slot order (hash mod 22) is "" (3),
  // "\x80\xFF high" (4), "alpha" (5), "line\nbreak" (13). pairs_records
  // are the records of its dump, written out by hand.
  std::string db_with_pairs() {
    db_builder b(B);
    for (const char* key : {"alpha", "line\nbreak", "\x80\xFF high", ""}) {
      b.put(only, key, std::string("v:") + key);
    }
    const std::string path = dir_.path("pairs.db");
    b.write(path);
    return path;
  }

  temp_dir dir_;
  std::string program_;
};

TEST_F(VornexportTest, WrongNumberOfOperandsPrintsUsageAndFails) {
  const std::vector<std::vector<std::string>> cases = {
      {}, {"db"}, {"a", "b", "c"}, {"-l"}, {"-l", "db"}};
  for (const auto& args : cases) {
    const outcome o = run(args);
    EXPECT_EQ(o.status, 1) << args.size();
    expect_usage(o.out);
    EXPECT_EQ(o.err, "");
  }
}

// Options count only before the operands: a trailing one is a third operand.
TEST_F(VornexportTest, OptionAfterTheOperandsIsAnOperand) {
  const std::string db = db_with_pairs(), out = dir_.path("out");
  for (const char* option : {"-h", "-l", "-v", "-x"}) {
    const outcome o = run({db, out, option});
    EXPECT_EQ(o.status, 1) << option;
    expect_usage(o.out);
    EXPECT_EQ(o.err, "") << option;
    EXPECT_FALSE(file_exists(out)) << option;
  }
}

TEST_F(VornexportTest, HelpPrintsUsageAndLooksAtNothingAfterIt) {
  const std::vector<std::vector<std::string>> cases = {
      {"-h"}, {"-h", "a", "b", "c"}, {"-h", "-x"}, {"-l", "-h", "missing.db", "out"}};
  for (const auto& args : cases) {
    const outcome o = run(args);
    EXPECT_EQ(o.status, 0);
    expect_usage(o.out);
    EXPECT_EQ(o.err, "");
  }
}

TEST_F(VornexportTest, VersionPrintsItsLineAndFourNoticeLines) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"-v"}, {"-v", "a", "b"}}) {
    const outcome o = run(args);
    EXPECT_EQ(o.status, 0);
    EXPECT_TRUE(o.out.starts_with("vornexport (vorn) 1.12\n")) << o.out;
    EXPECT_EQ(std::count(o.out.begin(), o.out.end(), '\n'), 5);
    EXPECT_EQ(o.err, "");
  }
}

TEST_F(VornexportTest, UnknownOptionPrintsUsageOnStandardOutputAndFails) {
  const std::string db = db_with_pairs(), out = dir_.path("out");
  const outcome o = run({"-x", db, out});
  EXPECT_EQ(o.status, 1);
  expect_usage(o.out);
  EXPECT_NE(o.err, "");  // the option parser's own diagnostic
  EXPECT_FALSE(file_exists(out));
}

TEST_F(VornexportTest, ExportsTheDatabaseWithAndWithoutLocking) {
  const std::string db = db_with_pairs();

  for (const std::vector<std::string>& options : {std::vector<std::string>{}, {"-l"}}) {
    const std::string out = dir_.path("out" + std::to_string(options.size()));
    std::vector<std::string> args = options;
    args.push_back(db);
    args.push_back(out);
    const outcome o = run(args);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(as_string(read_file(out)), dump_prefix + pairs_records);
    struct stat st {};
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

// "-" as the output is standard output; no file of that name is made.
TEST_F(VornexportTest, DashWritesTheDumpToStandardOutput) {
  const std::string db = db_with_pairs();
  const std::string expected = dump_prefix + pairs_records;
  const std::string cwd = dir_.path("cwd");
  ASSERT_EQ(mkdir(cwd.c_str(), 0700), 0);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{db, "-"}, {"-l", db, "-"}}) {
    const outcome o = run(args, [&] {
      if (chdir(cwd.c_str()) != 0) _exit(126);
    });
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, expected);
    EXPECT_EQ(o.err, "");
  }
  EXPECT_FALSE(file_exists(cwd + "/-"));
}

// The whole dump fits in the stream's buffer, so only the final flush meets
// the full device: a failure there still fails the export.
TEST_F(VornexportTest, StandardOutputThatCannotBeWrittenFailsTheExport) {
  const std::string db = db_with_pairs();
  ASSERT_LT((dump_prefix + pairs_records).size(), 4096u);
  const outcome o = run({db, "-"}, [] {
    const int full = ::open("/dev/full", O_WRONLY);
    if (full < 0 || dup2(full, 1) < 0) _exit(126);
  });
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, program_ + ": export failed, File write error\n" + program_ +
                       ": standard output: No space left on device\n");
}

// Standard output on a terminal: the binary dump is refused unless -f asks
// for it; the database is not even opened.
TEST_F(VornexportTest, DashRefusesATerminalUnlessForced) {
  const std::string db = db_with_pairs();
  terminal screen;
  const outcome refused = run({db, "-"}, screen.as(1));
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err,
            program_ + ": standard output: a terminal; the dump is binary (-f writes it there all the same)\n");
  const outcome missing = run({dir_.path("missing"), "-"}, screen.as(1));
  EXPECT_EQ(missing.err, refused.err);
  EXPECT_EQ(screen.output(), "");
  const outcome forced = run({"-f", db, "-"}, screen.as(1));
  EXPECT_EQ(forced.status, 0) << forced.err;
  // What reached the terminal: the dump, as the line discipline passes it on.
  EXPECT_TRUE(screen.output().starts_with("!")) << "no dump on the terminal";
}

// While a writer holds the file, only -l (no lock) gets at it.
TEST_F(VornexportTest, NoLockOptionIgnoresAWritersLock) {
  const std::string db = db_with_pairs();
  const int fd = ::open(db.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);

  const outcome locked = run({db, dir_.path("locked")});
  EXPECT_EQ(locked.status, 1);
  EXPECT_EQ(locked.err, program_ + ": couldn't open database, Can't be reader\n");
  EXPECT_FALSE(file_exists(dir_.path("locked")));

  const outcome unlocked = run({"-l", db, dir_.path("unlocked")});
  EXPECT_EQ(unlocked.status, 0);
  EXPECT_EQ(as_string(read_file(dir_.path("unlocked"))), dump_prefix + pairs_records);
  ::close(fd);
}

TEST_F(VornexportTest, ExistingOutputIsLeftAlone) {
  const std::string db = db_with_pairs(), out = dir_.path("out");
  write_file(out, {'k', 'e', 'e', 'p'});
  const outcome o = run({db, out});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, program_ + ": export failed, File open error\n" + program_ + ": " + out + ": File exists\n");
  EXPECT_EQ(as_string(read_file(out)), "keep");
}

TEST_F(VornexportTest, DatabaseThatCannotBeOpenedCreatesNoOutput) {
  write_file(dir_.path("empty.db"), {});
  db_builder inconsistent(B);
  inconsistent.header().set_dir_bits(9);
  inconsistent.write(dir_.path("inconsistent.db"));
  // The system's reason, where there is one, on a second line.
  struct open_case {
    const char* name;
    const char* message;
    const char* reason;  // empty: no second line
  };
  const std::vector<open_case> cases = {
      {"missing.db", "File open error", "No such file or directory"},
      {"empty.db", "Empty database", ""},
      {"inconsistent.db", "Illegal data", ""},
  };
  for (const auto& [name, message, reason] : cases) {
    const std::string out = dir_.path("out");
    const outcome o = run({dir_.path(name), out});
    EXPECT_EQ(o.status, 1) << name;
    std::string expected = program_ + ": couldn't open database, " + message + "\n";
    if (*reason != '\0') expected += program_ + ": " + dir_.path(name) + ": " + reason + "\n";
    EXPECT_EQ(o.err, expected);
    EXPECT_EQ(o.out, "");
    EXPECT_FALSE(file_exists(out)) << name;
  }
}

// A damaged file ends the process with the fatal line; what was exported
// before it stays in the output file.
TEST_F(VornexportTest, DamagedDatabaseEndsWithTheFatalLine) {
  struct damaged {
    raw_entry entry;
    const char* message;
  };
  const std::string key = "damaged";
  const int32_t hash = compute_hash(key.data(), 7);
  ASSERT_GT(hash % 22, 0);  // room for a good key before it
  const damaged cases[] = {
      {{hash, key, 3 * B + 1000, 7, 5}, "read error"},
      {{hash, key, -1, 7, 5}, "lseek error"},
      {{hash, key, 3 * B, -7, 5}, "bad record size"},
      {{hash, key, 3 * B, INT32_MAX, 1}, "bad record size"},
  };
  for (const damaged& d : cases) {
    db_builder b(B);
    const std::string good = key_where("good", [&](int32_t h) { return h % 22 < hash % 22; });
    b.put(only, good, "pair", placement().record_at(3 * B));
    b.entry(only, hash % 22, d.entry);
    b.set_entry_count(only, 2);
    b.write(dir_.path("damaged.db"));
    const std::string out =
        dir_.path(std::string("out ") + d.message + std::to_string(d.entry.key_size));

    const outcome o = run({dir_.path("damaged.db"), out});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, std::string("vorn fatal: ") + d.message + "\n");
    EXPECT_EQ(o.out, "");
    // The record before the damage was written and flushed on the way out.
    const std::string good_record = std::string{static_cast<char>(good.size()), 0, 0, 0} + good +
                                    std::string{4, 0, 0, 0} + "pair";
    EXPECT_EQ(as_string(read_file(out)), dump_prefix + good_record);
  }

  db_builder b(B);
  b.dir_run(127, 127, 0);
  b.write(dir_.path("zero.db"));
  const outcome o = run({dir_.path("zero.db"), dir_.path("zero.out")});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "vorn fatal: bad bucket offset\n");
}

TEST_F(VornexportTest, EndlessTraversalIsCutOffWithIllegalData) {
  // Bucket X in directory entries 0-1 and 6-7, Y in 2-5; X's key hashes
  // into the first run, so the traversal goes round X, Y, X, Y, ...
  db_builder b(B);
  b.bucket_at(3 * B, 1);
  b.bucket_at(4 * B, 2);
  b.dir({3 * B, 3 * B, 4 * B, 4 * B, 4 * B, 4 * B, 3 * B, 3 * B});
  b.put(3 * B, key_where("x", [](int32_t h) { return (h >> 28) < 2; }), "x");
  b.put(4 * B, key_where("y", [](int32_t h) { return (h >> 28) >= 2 && (h >> 28) < 6; }), "y");
  b.write(dir_.path("loop.db"));
  const outcome o = run({dir_.path("loop.db"), dir_.path("out")});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, program_ + ": export failed, Illegal data\n" + program_ +
                       ": the file is damaged; -s saves what can be read\n");
  EXPECT_TRUE(file_exists(dir_.path("out")));
}

// One flipped bit in a stored hash: the traversal cannot go on from that
// key and ends as if it were done. The export fails, says how much it
// wrote, and names -s.
TEST_F(VornexportTest, ShortExportFailsAndSaysHowManyPairsWereWritten) {
  db_builder b(B);
  b.put(only, "good", "1", placement().in_slot(0));
  b.put(only, "lost", "2", placement().forced_hash(compute_hash("lost", 4) ^ 16).in_slot(1));
  b.put(only, "after", "3", placement().in_slot(2));
  b.write(dir_.path("short.db"));
  const outcome o = run({dir_.path("short.db"), dir_.path("out")});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, program_ + ": export failed, Illegal data\n" + program_ +
                       ": 1 of 3 pairs written; -s saves the rest\n");
  EXPECT_EQ(as_string(read_file(dir_.path("out"))), dump_prefix + "\4\0\0\0good\1\0\0\0\x31"s);
}

// -s: the whole dump of a sound file, byte for byte, and the figures; of a
// damaged one every pair that can be read, a line a kind of damage, exit 0
// only when every entry was read.
TEST_F(VornexportTest, SalvageSavesWhatCanBeReadAndSaysWhatWasMet) {
  const outcome sound = run({"-s", db_with_pairs(), dir_.path("sound.out")});
  EXPECT_EQ(sound.status, 0);
  EXPECT_EQ(sound.out, "");
  EXPECT_EQ(sound.err, program_ + ": salvaged 4 pairs; 0 entries unreadable\n");
  EXPECT_EQ(as_string(read_file(dir_.path("sound.out"))), dump_prefix + pairs_records);

  // "lost" at its home slot, its stored hash one bit off; "gone" with its
  // record past the end of the file; "good" and "gone" away from their home
  // slots (what vorn check would call repairable).
  const int32_t home = compute_hash("lost", 4) % 22;
  db_builder b(B);
  b.put(only, "good", "1", placement().in_slot((home + 3) % 22));
  b.put(only, "lost", "2", placement().forced_hash(compute_hash("lost", 4) ^ 16).in_slot(home));
  b.put(only, "gone", "3", placement().in_slot((home + 6) % 22).record_at(100000));
  b.cut(3 * B + 32);
  b.write(dir_.path("damaged.db"));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-s", dir_.path("damaged.db"), dir_.path("damaged.out")},
        {"-ls", dir_.path("damaged.db"), "-"}}) {
    const outcome o = run(args);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, program_ + ": entries whose record lies outside the file: 1\n" + program_ +
                         ": entries with a damaged stored hash (pair written): 1\n" + program_ +
                         ": other problems, no pair lost (vorn check lists them): 3\n" + program_ +
                         ": salvaged 2 pairs; 1 entries unreadable\n");
    const std::string records = "\4\0\0\0good\1\0\0\0\x31"s + "\4\0\0\0lost\1\0\0\0\x32"s;
    EXPECT_EQ(args[2] == "-" ? o.out : as_string(read_file(args[2])), dump_prefix + records);
  }
}

// No file of the process can grow past 200 bytes: the whole dump stays in
// the stream's buffer until the close, whose failure must be reported all
// the same (the error line is shorter than the limit).
TEST_F(VornexportTest, OutputThatCannotBeWrittenFailsTheExport) {
  const std::string db = db_with_pairs(), out = dir_.path("out");
  ASSERT_GT((dump_prefix + pairs_records).size(), 200u);
  const outcome o = run({db, out}, [] {
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{200, 200};
    setrlimit(RLIMIT_FSIZE, &limit);
  });
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, program_ + ": export failed, File write error\n" + program_ + ": " + out + ": File too large\n");
  EXPECT_EQ(read_file(out).size(), 200u);  // the partial output stays
}

}  // namespace
}  // namespace vorn::test
