// The vorn executable, run as a child process: every command's main path and
// errors, the texts it prints, its exit statuses and what it leaves in the
// database.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/built_db.h"
#include "tests/support/db_builder.h"
#include "tests/support/flat_dump.h"
#include "tests/support/program.h"
#include "tests/support/temp_dir.h"
#include "tool/vorn_input.h"
#include "vorn/vorn.h"

namespace vorn::test {
namespace {

const std::string example = std::string(VORN_SOURCE_DIR) + "/examples/example.vorn";

// One call of vorn and what it must give. In args and the expected texts,
// "DB" stands for the database's path.
struct call_case {
  std::vector<std::string> args;
  std::string input;
  int status;
  std::vector<std::string> out_has;  // each must appear in standard output
  std::string err;                   // standard error, whole
  long out_lines = -1;               // lines (or NUL-ended keys with -0), when not -1
};

class VornToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = program_path("VORN_TOOL", "vorn");
    ASSERT_FALSE(program_.empty());
    db_ = dir_.path("ex.vorn");
    write_file(db_, read_file(example));
  }

  static std::string with_db(const std::string& s, const std::string& db) { return filled(s, "DB", db); }

  outcome run(std::vector<std::string> args, const std::string& input = "",
              const std::function<void()>& in_child = {}) {
    for (std::string& a : args) a = with_db(a, db_);
    return run_program(program_, args, dir_, input, in_child);
  }

  // Runs the calls in order on one database.
  void run_all(const std::vector<call_case>& calls) {
    for (const call_case& c : calls) {
      std::string shown;
      for (const std::string& a : c.args) shown += " " + a;
      SCOPED_TRACE("vorn" + shown);
      const outcome o = run(c.args, c.input);
      EXPECT_EQ(o.status, c.status) << o.out << o.err;
      for (const std::string& part : c.out_has) {
        EXPECT_NE(o.out.find(with_db(part, db_)), std::string::npos) << "wanted: " << part << "\n" << o.out;
      }
      EXPECT_EQ(o.err, with_db(c.err, db_));
      if (c.out_lines >= 0) {
        const char end = std::find(c.args.begin(), c.args.end(), "-0") != c.args.end() ? '\0' : '\n';
        EXPECT_EQ(std::count(o.out.begin(), o.out.end(), end), c.out_lines);
      }
    }
  }

  temp_dir dir_;
  std::string program_;
  std::string db_;
};

// Each command on the bundled example, one after the other: what put and
// delete change, get, keys, dump and stat see; rebuild keeps it all.
TEST_F(VornToolTest, CommandsOnTheExample) {
  const std::string binary_key = "0001feff";  // the key \x00\x01\xFE\xFF
  run_all({
      {{"get", "DB", "item-007"}, "", 0, {"slate triangle, size 50; note 0; note 1; note 2"}, "", 0},
      {{"get", "-x", "DB", binary_key}, "", 0, {std::string("binary \x00\x80\xFF bytes", 17)}, ""},
      {{"get", "DB", "nope"}, "", 2, {}, "vorn: DB: nope: Item not found\n", 0},
      {{"get", "DB", "-x"}, "", 2, {}, "vorn: DB: -x: Item not found\n"},
      {{"get", "-x", "DB", "0g"}, "", 1, {}, "vorn: 0g: not a hex string\n"},
      {{"put", "DB", "new", "value 1"}, "", 0, {}, "", 0},
      {{"put", "DB", "new", "other"}, "", 1, {}, "vorn: DB: new: Cannot replace\n"},
      {{"get", "DB", "new"}, "", 0, {"value 1"}, ""},
      {{"put", "-r", "DB", "new"}, std::string("from\nstdin\0", 11), 0, {}, ""},
      {{"get", "DB", "new"}, "", 0, {std::string("from\nstdin\0", 11)}, ""},
      {{"put", "-rx", "DB", "6e6577", "-"}, "raw", 0, {}, ""},
      {{"get", "DB", "new"}, "", 0, {"raw"}, ""},
      {{"delete", "DB", "new", "item-000", "absent"}, "", 2, {}, "vorn: DB: absent: Item not found\n"},
      {{"get", "DB", "item-000"}, "", 2, {}, "vorn: DB: item-000: Item not found\n"},
      {{"keys", "DB"}, "", 0, {"\nitem-001\n", "\\x00\\x01\\xfe\\xff\n", "line\\x0abreak\n", "\n\n"}, "", 304},
      // 304 keys end in NUL, and the binary key holds one more.
      {{"keys", "-0", "DB"}, "", 0, {std::string("line\nbreak\0", 11), std::string("\0\0", 2)}, "", 305},
      {{"keys", "-x", "DB"}, "", 0, {"\n" + binary_key + "\n", "\n6974656d2d303031\n"}, "", 304},
      {{"dump", "DB"},
       "",
       0,
       {"\nempty value\t\n", "\n\tthe empty key\n", "line\\x0abreak\ta value\\x0awith newlines\\x0a\n",
        "\\x00\\x01\\xfe\\xff\tbinary \\x00\\x80\\xff bytes\\x00\n", "item-007\tslate triangle"},
       "",
       304},
      {{"stat", "DB"}, "", 0, {"block size        512\n", "pairs             304\n", "bucket fill"}, ""},
      {{"stat", "--json", "DB"}, "", 0, {"{\"file\": \"DB\"", "\"pairs\": 304,", "\"block_size\": 512,"}, "", 1},
      {{"check", "DB"}, "", 0, {"DB: no problems found\n"}, "", 1},
      // Sound, and not smaller when rebuilt: kept.
      {{"rebuild", "DB"}, "", 0, {"DB: 304 pairs; kept as it was: sound, and "}, "", 1},
      {{"check", "DB"}, "", 0, {"DB: no problems found\n"}, ""},
      {{"get", "DB", "item-007"}, "", 0, {"slate triangle, size 50; note 0; note 1; note 2"}, ""},
      {{"keys", "DB"}, "", 0, {}, "", 304},
  });
  EXPECT_TRUE(rebuild_leftovers(db_).empty());
}

TEST_F(VornToolTest, UsageVersionHelpAndWrongCalls) {
  const std::string get_usage = "Usage: vorn get [-lx] DATABASE KEY\n";
  run_all({
      {{}, "", 1, {"Usage: vorn COMMAND [options] DATABASE [args]\n", "  rebuild [-lqs] DATABASE"}, ""},
      {{"-h"}, "", 0, {"Usage: vorn COMMAND", "Report bugs to <"}, ""},
      {{"--help"}, "", 0, {"Usage: vorn COMMAND"}, ""},
      {{"help"}, "", 0, {"Usage: vorn COMMAND"}, ""},
      {{"-v"}, "", 0, {"vorn (vorn) 1.12\n"}, "", 5},
      {{"--version"}, "", 0, {"vorn (vorn) 1.12\n"}, ""},
      {{"help", "get"}, "", 0, {get_usage}, "", 2},
      {{"get", "-h"}, "", 0, {get_usage}, ""},
      {{"help", "frob"}, "", 1, {}, "vorn: frob: no such command (vorn -h lists them)\n"},
      {{"frob", "DB"}, "", 1, {}, "vorn: frob: no such command (vorn -h lists them)\n"},
      {{"get", "DB"}, "", 1, {get_usage}, ""},
      {{"get", "DB", "a", "b"}, "", 1, {get_usage}, ""},
      {{"keys", "--json", "DB"}, "", 1, {"Usage: vorn keys"}, "vorn keys: option '--json' is not for this command\n"},
      {{"get", "DB/missing", "k"}, "", 1, {}, "vorn: DB/missing: File open error: Not a directory\n"},
      {{"stat", "/nonexistent/db"}, "", 1, {}, "vorn: /nonexistent/db: File open error: No such file or directory\n"},
  });
  const outcome o = run({"get", "-q", "DB", "k"});
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("-- 'q'"), std::string::npos) << o.err;
}

// Files that are not sound databases: each command fails with one line, or
// for check, lists the damage; rebuild repairs what it can.
TEST_F(VornToolTest, DamagedAndForeignFiles) {
  write_file(db_, {});
  run_all({{{"stat", "DB"}, "", 1, {}, "vorn: DB: Empty database\n"}});
  write_file(db_, std::vector<uint8_t>(512, 'x'));
  run_all({{{"keys", "DB"}, "", 1, {}, "vorn: DB: Bad magic number\n"}});

  // Stale free space over a live record, as a process cut off mid-update
  // can leave: check reports it, rebuild repairs it and keeps the pairs.
  db_builder stale(512);
  stale.put(1024, "kept", "value", placement().record_at(1536));
  stale.put32_at(1024, 1);
  stale.put32_at(1028, 64);
  stale.put32_at(1032, 1536);
  stale.write(db_);
  run_all({
      {{"check", "DB"}, "", 1, {"1536: ", "(rebuild repairs this)\n", "DB: 1 problem found\n"}, "", 2},
      {{"rebuild", "DB"}, "", 0, {"DB: 1 pairs; ", " bytes before, ", " won\n"}, ""},
      {{"check", "DB"}, "", 0, {"no problems found"}, ""},
      {{"dump", "DB"}, "", 0, {"kept\tvalue\n"}, "", 1},
  });

  // A key whose entry no longer holds its hash, first in the traversal, and
  // a sound pair after it: rebuild refuses, names -s and leaves the file as
  // it was; dump cannot fetch the key's value and the traversal ends at it,
  // which keys and dump both report after what they could list.
  db_builder broken(512);
  const int32_t kept_slot = broken.put(1024, "kept", "value", placement().forced_hash(12345));
  const std::string sound = key_where("sound", [&](int32_t h) { return h % broken.capacity() > kept_slot; });
  broken.put(1024, sound, "pair");
  broken.write(db_);
  const std::vector<uint8_t> before = read_file(db_);
  run_all({
      {{"check", "DB"}, "", 1, {"hashes to", "DB: 1 problem found\n"}, "", 2},
      {{"rebuild", "DB"}, "", 1, {}, "vorn: DB: damaged (vorn check tells where); rebuild -s rebuilds it from what can be read\n"},
      {{"get", "DB", sound}, "", 0, {"pair"}, ""},
      {{"keys", "DB"}, "", 1, {"kept\n"}, "vorn: DB: listed 1 of 2 pairs; vorn check tells why\n", 1},
      {{"dump", "DB"},
       "",
       1,
       {},
       "vorn: DB: kept: Item not found (vorn check tells more)\n"
       "vorn: DB: listed 0 of 2 pairs; vorn check tells why\n",
       0},
      {{"dump", "-x", "DB"},
       "",
       1,
       {},
       "vorn: DB: 6b657074: Item not found (vorn check tells more)\n"
       "vorn: DB: listed 0 of 2 pairs; vorn check tells why\n",
       0},
  });
  EXPECT_EQ(read_file(db_), before);
  EXPECT_TRUE(rebuild_leftovers(db_).empty());
  // rebuild -s keeps what can be read and says what was lost; the key's
  // stored hash is not one bit off, so its entry cannot be trusted.
  run_all({
      {{"rebuild", "-s", "DB"},
       "",
       1,
       {"DB: 1 pairs; ", " won\n"},
       "vorn: DB: entries whose record does not hold their key: 1\n"
       "vorn: DB: salvaged 1 pair; 1 entries unreadable\n"},
      {{"check", "DB"}, "", 0, {"no problems found"}, ""},
      {{"dump", "DB"}, "", 0, {sound + "\tpair\n"}, "", 1},
  });

  // A record past the end of the file: the traversal's fatal error, in the
  // tool's own form.
  db_builder cut(512);
  cut.put(1024, "gone", "value", placement().record_at(4000));
  cut.cut(3000);
  cut.write(db_);
  run_all({{{"dump", "DB"}, "", 1, {}, "vorn: DB: read error\n"}});

  // A file cut short: stat shows the figures it can, says the file is
  // damaged, and exits 1, as check does. A sound file: 0.
  write_file(db_, read_file(example));
  run_all({{{"stat", "DB"}, "", 0, {"pairs             305\n"}, ""}});
  const std::vector<uint8_t> whole = read_file(db_);
  write_file(db_, std::vector<uint8_t>(whole.begin(), whole.begin() + 5000));
  const std::string damaged = "in the directory and buckets; the figures leave out what cannot be read "
                              "(vorn check tells more)\n";
  const outcome text = run({"stat", "DB"}), json = run({"stat", "--json", "DB"});
  for (const outcome& o : {text, json}) {
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(o.err.starts_with("vorn: " + db_ + ": damaged: ")) << o.err;
    EXPECT_TRUE(o.err.ends_with(damaged)) << o.err;
  }
  EXPECT_NE(text.out.find("file size         5000 bytes"), std::string::npos) << text.out;
  EXPECT_NE(json.out.find("\"file_size\": 5000,"), std::string::npos) << json.out;
  run_all({
      {{"check", "DB"}, "", 1, {"problems found"}, ""},
  });
}

// A value on standard input longer than a pair can hold is refused before
// it is read, and nothing is stored: a sparse file one byte too long stands
// in for it (no byte of it is read, so it costs nothing).
TEST_F(VornToolTest, PutRefusesAValueTooLongToStore) {
  const std::string big = dir_.path("big");
  const std::vector<uint8_t> before = read_file(db_);
  write_file(big, {});
  for (const uint64_t size : {vorn::tool::vorn_item_limit + 1, uint64_t{1} << 32 | 5}) {
    SCOPED_TRACE(size);
    ASSERT_EQ(::truncate(big.c_str(), 0), 0);
    ASSERT_EQ(::truncate(big.c_str(), static_cast<off_t>(size)), 0);
    const outcome o = run({"put", "DB", "hugekey"}, "", [&] {
      const int fd = ::open(big.c_str(), O_RDONLY);
      if (fd < 0 || dup2(fd, 0) < 0) _exit(126);
    });
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_EQ(o.err, "vorn: standard input: longer than 2147483647 bytes, the most a pair holds\n");
    EXPECT_EQ(read_file(db_), before);
  }
}

// The bounded read with a small limit: up to the limit the whole input, past
// it too_long after reading at most one byte more (from a regular file that
// holds too much past its position, none), the rest left unread.
TEST(VornInput, ReadBoundedStopsOnePastTheLimit) {
  using vorn::tool::input_status;
  struct read_case {
    std::string input;
    long start;  // the stream's position when the read begins
    bool regular_file;
    input_status status;
    std::string read;
    long left_at;  // where the stream stands afterwards
  };
  const read_case cases[] = {
      {"", 0, false, input_status::ok, "", 0},
      {"abcd", 0, false, input_status::ok, "abcd", 4},
      {"abcde", 0, false, input_status::too_long, "abcde", 5},
      {"abcdefghij", 0, false, input_status::too_long, "abcde", 5},
      {"abcd", 0, true, input_status::ok, "abcd", 4},
      {"abcde", 0, true, input_status::too_long, "", 0},
      {"abcdefghij", 6, true, input_status::ok, "ghij", 10},
      {"abcdefghij", 5, true, input_status::too_long, "", 5},
  };
  for (const read_case& c : cases) {
    SCOPED_TRACE(c.input + (c.regular_file ? " from a file at " : " from memory at ") + std::to_string(c.start));
    std::string buffer = c.input;
    std::FILE* in = c.regular_file ? std::tmpfile() : fmemopen(buffer.data(), buffer.size(), "r");
    ASSERT_NE(in, nullptr);
    if (c.regular_file) {
      ASSERT_EQ(std::fwrite(c.input.data(), 1, c.input.size(), in), c.input.size());
    }
    ASSERT_EQ(std::fseek(in, c.start, SEEK_SET), 0);
    std::string out;
    EXPECT_EQ(vorn::tool::read_bounded(in, 4, &out), c.status);
    EXPECT_EQ(out, c.read);
    EXPECT_EQ(std::ftell(in), c.left_at);
    std::fclose(in);
  }
}

// put and load create a missing database (-b its block size); load is all
// or nothing, from a file or standard input, and its failures name the file,
// the key and the byte.
TEST_F(VornToolTest, PutAndLoadCreateAMissingDatabase) {
  const std::string fresh = dir_.path("fresh.vorn"), loaded = dir_.path("loaded.vorn");
  const std::string dump = dir_.path("d.dump");
  auto write_text = [](const std::string& path, const std::string& text) {
    write_file(path, std::vector<uint8_t>(text.begin(), text.end()));
  };
  write_text(dump, make_dump({{"a", "1"}, {"b", "2"}}));
  auto block_size = [](const std::string& path) {
    vorn_db* db = vorn_open(path.c_str(), 0, VORN_OPEN_READ, 0, nullptr);
    vorn_stat_info s{};
    const int got = db != nullptr ? vorn_stat(db, &s) : -1;
    vorn_close(db);
    return got == 0 ? s.block_size : -1;
  };
  run_all({
      {{"put", "-b", "1000", fresh, "k", "v"}, "", 1, {}, "vorn: -b 1000: not a power of two from 512 to 268435456\n"},
      {{"put", "-b", "1024", fresh, "k", "v"}, "", 0, {}, ""},
      {{"get", fresh, "k"}, "", 0, {"v"}, ""},
      {{"put", dir_.path("no/dir.vorn"), "k", "v"}, "", 1, {}, "vorn: " + dir_.path("no/dir.vorn") +
                                                          ": File open error: No such file or directory\n"},
      {{"load", "-b", "2048", loaded, dump}, "", 0, {}, "", 0},
      {{"load", "DB"}, make_dump({{"new one", "x"}}), 0, {}, ""},
      {{"get", "DB", "new one"}, "", 0, {"x"}, ""},
  });
  EXPECT_EQ(block_size(fresh), 1024);
  EXPECT_EQ(block_size(loaded), 2048);
  EXPECT_EQ(pairs_at(loaded), (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));

  // Failures change nothing: a key stored already, a dump cut short.
  const std::vector<uint8_t> before = read_file(db_);
  run_all({
      {{"load", "DB", "-"},
       make_dump({{"zz", "1"}, {"item-001", "2"}}),
       1,
       {},
       "vorn: DB: item-001: Cannot replace (the record at byte 159 of standard input)\n"},
      {{"load", "DB", dump + ".cut"}, "", 1, {}, "vorn: " + dump + ".cut: File open error: No such file or directory\n"},
  });
  write_text(dump + ".cut", make_dump({{"zz", "1"}, {"item-001", "2"}}).substr(0, 163));
  run_all({{{"load", "-r", "DB", dump + ".cut"}, "", 1, {}, "vorn: " + dump + ".cut: not a flat dump: key cut short at byte 163\n"}});
  EXPECT_EQ(read_file(db_), before);
  run_all({{{"load", "-r", "DB", "-"}, make_dump({{"item-001", "2"}}), 0, {}, ""}, {{"get", "DB", "item-001"}, "", 0, {"2"}, ""}});
  EXPECT_TRUE(scratch_files(db_).empty());

  // A write the system refuses is the command's one line, with its reason.
  const outcome full = run({"put", "DB", "big", std::string(100000, 'v')}, "", [] {
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{1 << 16, 1 << 16};
    setrlimit(RLIMIT_FSIZE, &limit);
  });
  EXPECT_EQ(full.status, 1);
  EXPECT_EQ(full.err, "vorn: " + db_ + ": write error: File too large\n");
}

// A user who may write the directory but not the database file changes
// nothing: rebuild, load, put and vornimport need write permission on the
// file itself.
TEST_F(VornToolTest, ChangingAFileNeedsWritePermissionOnIt) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to run the tool as another user against a root-owned file";
  const std::string folder = dir_.path("shared");
  ASSERT_EQ(mkdir(folder.c_str(), 0777), 0);
  ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
  ASSERT_EQ(chmod(std::filesystem::path(db_).parent_path().c_str(), 0755), 0);
  const std::string db = folder + "/root.vorn", dump = folder + "/d.dump";
  write_file(db, read_file(example));
  ASSERT_EQ(chmod(db.c_str(), 0644), 0);
  const std::string bytes = make_dump({{"k", "v"}});
  write_file(dump, std::vector<uint8_t>(bytes.begin(), bytes.end()));
  ASSERT_EQ(chmod(dump.c_str(), 0644), 0);
  struct stat before {};
  ASSERT_EQ(stat(db.c_str(), &before), 0);
  const auto as_nobody = [] {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(125);
  };
  const std::string denied = db + ": File open error: Permission denied\n";
  const std::vector<std::pair<std::vector<std::string>, std::string>> calls = {
      {{"rebuild", db}, "vorn: " + denied},
      {{"load", db, dump}, "vorn: " + denied},
      {{"put", db, "k", "v"}, "vorn: " + denied},
  };
  for (const auto& [args, err] : calls) {
    SCOPED_TRACE(args[0]);
    const outcome o = run(args, "", as_nobody);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, err);
  }
  const std::string vornimport = program_path("VORNIMPORT", "vornimport");
  const outcome imported = run_program(vornimport, {dump, db}, dir_, "", as_nobody);
  EXPECT_EQ(imported.err, vornimport + ": " + denied);
  struct stat after {};
  ASSERT_EQ(stat(db.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(read_file(db), read_file(example));
  EXPECT_TRUE(scratch_files(db).empty());
}

// Readers share the file, a writer excludes everyone; -l takes no lock.
TEST_F(VornToolTest, LocksAndNoLock) {
  const int fd = ::open(db_.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_SH), 0);
  run_all({
      {{"get", "DB", "item-001"}, "", 0, {"green square"}, ""},
      {{"put", "DB", "k", "v"}, "", 1, {}, "vorn: DB: Can't be writer\n"},
      {{"rebuild", "DB"}, "", 1, {}, "vorn: DB: Can't be writer\n"},
  });
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  run_all({
      {{"stat", "DB"}, "", 1, {}, "vorn: DB: Can't be reader\n"},
      {{"stat", "-l", "DB"}, "", 0, {"pairs             305\n"}, ""},
  });
  ::close(fd);
}

}  // namespace
}  // namespace vorn::test
