// The vornimport executable, run as a child process: options and operands,
// the error line for each way a dump can be wrong, what the database holds
// after a failure, and the round trip database -> dump -> database.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tests/support/built_db.h"
#include "tests/support/db_builder.h"
#include "tests/support/flat_dump.h"
#include "tests/support/items.h"
#include "tests/support/program.h"
#include "tests/support/temp_dir.h"
#include "vorn/core/format.h"
#include "vorn/vorn.h"

namespace vorn::test {
namespace {

using pair_map = std::map<std::string, std::string>;

std::string le32(int32_t v) {
  uint8_t b[4];
  put32(b, v);
  return std::string(reinterpret_cast<const char*>(b), 4);
}
std::string record(const std::string& key, const std::string& value) {
  return le32(static_cast<int32_t>(key.size())) + key + le32(static_cast<int32_t>(value.size())) + value;
}

class VornimportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = program_path("VORNIMPORT", "vornimport");
    ASSERT_FALSE(program_.empty());
  }

  outcome run(const std::vector<std::string>& args, const std::string& input = "") {
    return run_program(program_, args, dir_, input);
  }

  // A file of the test directory holding `bytes`; returns its path.
  std::string file_with(const std::string& name, const std::string& bytes) {
    const std::string path = dir_.path(name);
    write_file(path, std::vector<uint8_t>(bytes.begin(), bytes.end()));
    return path;
  }

  // The pairs of the database at `path`, exported through the library.
  static pair_map pairs_of(const std::string& path) { return pairs_at(path); }

  std::string usage() const {
    return "Usage: " + program_ + " [-qr] [-b blocksize] [-w seconds] dumpfile database\n" + "   or: " + program_ +
           " [-hv]\n" + "Load a flat dump into a VORN database.\n" + "Linked with " + vorn_version + "\n\n";
  }

  temp_dir dir_;
  std::string program_;
};

TEST_F(VornimportTest, HelpVersionAndWrongCommandLines) {
  const std::string dump = file_with("d", dump_prefix), db = dir_.path("db");
  const outcome help = run({"-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with(usage())) << help.out;
  EXPECT_TRUE(help.out.ends_with(">.\n"));
  const outcome version = run({"-v"});
  EXPECT_EQ(version.status, 0);
  EXPECT_TRUE(version.out.starts_with("vornimport (vorn) 1.12\n")) << version.out;

  // Options after the operands are operands ("+" in the option string).
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {dump}, {dump, db, "extra"}, {dump, db, "-r"}, {"-x", dump, db}, {"-b"}}) {
    const outcome o = run(args);
    EXPECT_EQ(o.status, 1) << args.size();
    EXPECT_TRUE(o.out.starts_with(usage())) << o.out;
    EXPECT_FALSE(file_exists(db));
  }
}

TEST_F(VornimportTest, BlockSizeOfANewDatabase) {
  const std::string dump = file_with("d", make_dump({{"k", "v"}}));
  for (const char* ok : {"512", "1024", "4096", "65536"}) {
    const std::string db = dir_.path(std::string("ok") + ok);
    const outcome o = run({"-b", ok, dump, db});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    vorn_db* h = vorn_open(db.c_str(), 0, VORN_OPEN_READ, 0600, nullptr);
    ASSERT_NE(h, nullptr);
    vorn_stat_info info{};
    EXPECT_EQ(vorn_stat(h, &info), 0);
    EXPECT_EQ(info.block_size, std::atoi(ok));
    vorn_close(h);
  }
  for (const char* bad : {"0", "511", "1000", "536870912", "-512", "+512", "0x200", "", "4096k", " 512",
                          "99999999999999999999"}) {
    const std::string db = dir_.path("bad");
    const outcome o = run({"-b", bad, dump, db});
    EXPECT_EQ(o.status, 1) << bad;
    EXPECT_EQ(o.err, program_ + ": -b " + bad + ": not a power of two from 512 to 268435456\n");
    EXPECT_FALSE(file_exists(db)) << bad;
  }
}

struct bad_dump {
  const char* name;
  std::string tail;  // after the prefix and one good record
  const char* reason;
  int64_t offset;
};

// Every way a dump can be wrong, after a good first record: one error line
// naming the dump and the byte, exit 1, and nothing loaded: a new database
// is not created, an existing one keeps every byte, and no new file is left
// beside it.
TEST_F(VornimportTest, NotAFlatDumpNamesTheByteAndLoadsNothing) {
  const std::string good = record("k0", "v0");
  const auto at = static_cast<int64_t>(dump_prefix.size() + good.size());
  const std::vector<bad_dump> cases = {
      {"key length cut short", "\x01\x00", "key length cut short", at},
      {"negative key length", le32(-1) + "k", "negative key length", at},
      {"key cut short", le32(5) + "abc", "key cut short", at + 4},
      {"value length cut short", le32(1) + "k" + "\x02", "value length cut short", at + 5},
      {"negative value length", le32(1) + "k" + le32(INT32_MIN), "negative value length", at + 5},
      {"value cut short", le32(1) + "k" + le32(10) + "12345", "value cut short", at + 9},
      {"record too long", le32(5) + "abcde" + le32(INT32_MAX - 4), "record longer than 2^31 - 1 bytes", at + 9},
  };
  const std::string existing = dir_.path("existing.db");
  ASSERT_EQ(run({file_with("first.dump", make_dump({{"old", "pair"}})), existing}).status, 0);
  const std::vector<uint8_t> before = read_file(existing);
  for (const bad_dump& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dump = file_with("bad.dump", dump_prefix + good + c.tail);
    const std::string fresh = dir_.path(std::string(c.name) + ".db");
    for (const std::string& db : {fresh, existing}) {
      const outcome o = run({dump, db});
      EXPECT_EQ(o.status, 1);
      EXPECT_EQ(o.err, program_ + ": " + dump + ": not a flat dump: " + c.reason + " at byte " +
                           std::to_string(c.offset) + "\n");
      EXPECT_TRUE(scratch_files(db).empty());
    }
    EXPECT_FALSE(file_exists(fresh));
    EXPECT_EQ(read_file(existing), before);
  }
}

TEST_F(VornimportTest, BannerAndVersionText) {
  const std::string banner = dump_prefix.substr(0, 55);
  const std::string sep = "\r\n!\r\n";
  struct text_case {
    const char* name;
    std::string bytes;
    const char* reason;  // null: a dump of one pair
    int64_t offset;
  } cases[] = {
      {"empty input", "", "input ends inside the banner", 0},
      {"banner cut short", banner.substr(0, 20), "input ends inside the banner", 20},
      {"wrong banner byte", banner.substr(0, 5) + "v" + banner.substr(6) + "x" + sep, "wrong banner", 5},
      {"no separator before the end", banner + "VORN version", "input ends before the separator", 67},
      {"separator too late", banner + std::string(4096, 'x') + sep, "no separator within 4096 bytes after the banner",
       55 + 4096},
      {"separator at the last place", banner + std::string(4095, 'x') + sep + record("k", "v"), nullptr, 0},
      {"empty version text", banner + sep + record("k", "v"), nullptr, 0},
      {"another version text", banner + "other 2.0 \r\n! \r\n" + sep + record("k", "v"), nullptr, 0},
  };
  for (const text_case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dump = file_with("t.dump", c.bytes);
    const std::string db = dir_.path(std::string(c.name) + ".db");
    const outcome o = run({dump, db});
    if (c.reason == nullptr) {
      EXPECT_EQ(o.status, 0) << o.err;
      EXPECT_EQ(pairs_of(db), (pair_map{{"k", "v"}}));
      continue;
    }
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, program_ + ": " + dump + ": not a flat dump: " + c.reason + " at byte " +
                         std::to_string(c.offset) + "\n");
    EXPECT_FALSE(file_exists(db));
  }
}

// A key twice in the dump, or one the database holds already: nothing is
// loaded unless replacing, and the line names the key as `vorn keys` shows
// it and the byte of its record in the dump.
TEST_F(VornimportTest, AKeyAlreadyStoredStopsTheImportUnlessReplacing) {
  const std::string dump = file_with("d", make_dump({{"a", "1"}, {"b", "2"}, {"a", "3"}, {"c", "4"}}));
  const std::string db = dir_.path("db");
  const outcome o = run({dump, db});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, program_ + ": " + db + ": a: Cannot replace (the record at byte 168 of " + dump + ")\n");
  EXPECT_FALSE(file_exists(db));

  const std::string odd = "c\x01\\";
  ASSERT_EQ(run({file_with("c", make_dump({{odd, "old"}, {"z", "26"}})), db}).status, 0);
  const std::vector<uint8_t> before = read_file(db);
  const outcome again = run({"-", db}, make_dump({{"y", "25"}, {odd, "new"}}));
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, program_ + ": " + db + ": c\\x01\\\\: Cannot replace (the record at byte 159 of standard input)\n");
  EXPECT_EQ(read_file(db), before);

  // An existing database receives the pairs; -r replaces values.
  const outcome r = run({"-r", dump, db});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_EQ(pairs_of(db), (pair_map{{"a", "3"}, {"b", "2"}, {"c", "4"}, {odd, "old"}, {"z", "26"}}));
  EXPECT_TRUE(scratch_files(db).empty());
}

// Each failure that is not the dump's bytes: one line naming the file, what
// failed and the system's reason, and nothing loaded.
TEST_F(VornimportTest, FilesThatCannotBeOpenedReadOrWritten) {
  const std::string dump = file_with("d", make_dump({{"k", "v"}}));
  const std::string nowhere = dir_.path("no/such/dir/db");
  const outcome o = run({dump, nowhere});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, program_ + ": " + nowhere + ": File open error: No such file or directory\n");

  const std::string db = dir_.path("db");
  ASSERT_EQ(run({dump, db}).status, 0);
  const std::vector<uint8_t> before = read_file(db);
  const int fd = ::open(db.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_SH | LOCK_NB), 0);
  const outcome locked = run({dump, db});
  ::close(fd);
  EXPECT_EQ(locked.status, 1);
  EXPECT_EQ(locked.err, program_ + ": " + db + ": Can't be writer\n");

  const std::string fresh = dir_.path("fresh");
  const std::string missing = dir_.path("no such dump");
  const outcome no_dump = run({missing, fresh});
  EXPECT_EQ(no_dump.status, 1);
  EXPECT_EQ(no_dump.err, program_ + ": " + missing + ": File open error: No such file or directory\n");
  const std::string folder = dir_.path("folder");
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  const outcome directory = run({folder, fresh});
  EXPECT_EQ(directory.status, 1);
  EXPECT_EQ(directory.err, program_ + ": " + folder + ": File read error at byte 0: Is a directory\n");
  EXPECT_FALSE(file_exists(fresh));

  // No file of the process may grow past 64 KiB: the write that would is
  // the database's fatal error, with the system's reason.
  std::string big;
  for (int i = 0; i < 100; ++i) big += record("key" + std::to_string(i), std::string(2000, 'v'));
  const outcome full = run_program(program_, {file_with("big", dump_prefix + big), db}, dir_, "", [] {
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{1 << 16, 1 << 16};
    setrlimit(RLIMIT_FSIZE, &limit);
  });
  EXPECT_EQ(full.status, 1);
  EXPECT_EQ(full.err, program_ + ": " + db + ": write error: File too large\n");
  EXPECT_EQ(read_file(db), before);
  EXPECT_TRUE(scratch_files(db).empty());
}

// A load killed in the middle leaves the database exactly as it was; the new
// file it was filling stays beside it, and vorn check names it and vorn
// rebuild removes it.
TEST_F(VornimportTest, AKilledLoadChangesNothingAndRebuildRemovesWhatItLeft) {
  const std::string db = dir_.path("db");
  ASSERT_EQ(run({file_with("first", make_dump({{"old", "pair"}})), db}).status, 0);
  const std::vector<uint8_t> before = read_file(db);
  int in[2];
  ASSERT_EQ(pipe(in), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    if (dup2(in[0], 0) < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0) _exit(126);
    ::close(in[1]);
    execl(program_.c_str(), program_.c_str(), "-", db.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  ::close(in[0]);
  std::string part = dump_prefix;
  for (int i = 0; i < 500; ++i) part += record("key" + std::to_string(i), std::string(100, 'v'));
  ASSERT_EQ(::write(in[1], part.data(), part.size()), static_cast<ssize_t>(part.size()));
  // The load is under way once its new file is there and the pipe is drained.
  for (int i = 0; i < 500 && scratch_files(db).empty(); ++i) usleep(10000);
  usleep(200000);
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ::close(in[1]);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(read_file(db), before);
  const std::vector<std::string> left = scratch_files(db);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].starts_with("db.load-")) << left[0];

  const std::string vorn = program_path("VORN_TOOL", "vorn");
  const std::string line = dir_.path(left[0]) + ": left by a rebuild or load that was cut off (vorn rebuild removes it)\n";
  const outcome checked = run_program(vorn, {"check", db}, dir_);
  EXPECT_EQ(checked.status, 0) << checked.err;
  EXPECT_TRUE(checked.out.starts_with(line)) << checked.out;
  const outcome rebuilt = run_program(vorn, {"rebuild", db}, dir_);
  EXPECT_EQ(rebuilt.status, 0) << rebuilt.err;
  EXPECT_TRUE(rebuilt.out.starts_with(dir_.path(left[0]) + ": removed: left by a rebuild or load that was cut off\n"))
      << rebuilt.out;
  EXPECT_TRUE(scratch_files(db).empty());
  EXPECT_EQ(pairs_of(db), (pair_map{{"old", "pair"}}));
}

TEST_F(VornimportTest, DashReadsStandardInput) {
  const std::string db = dir_.path("db");
  const outcome o = run({"-", db}, make_dump({{"", ""}, {"k", "v"}}));
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(pairs_of(db), (pair_map{{"", ""}, {"k", "v"}}));
  const outcome bad = run({"-", dir_.path("db2")}, "!\r\n");
  EXPECT_EQ(bad.err, program_ + ": standard input: not a flat dump: input ends inside the banner at byte 3\n");
}

int32_t dir_bits_of(const std::string& path) {
  vorn_db* db = vorn_open(path.c_str(), 0, VORN_OPEN_READ, 0600, nullptr);
  if (db == nullptr) return -1;
  vorn_stat_info info{};
  const int result = vorn_stat(db, &info);
  vorn_close(db);
  return result == 0 ? info.dir_bits : -1;
}

class ImportRoundTrip : public VornimportTest, public ::testing::WithParamInterface<int32_t> {};

INSTANTIATE_TEST_SUITE_P(BlockSizes, ImportRoundTrip, ::testing::Values(512, 1024, 4096));

// Pairs stored with vorn_store, exported, imported into a new database of
// the same block size and exported again: the same pairs. They hold empty
// keys and values, every byte value, values of several blocks, and enough
// keys that agree in their leading hash bits for several doublings.
TEST_P(ImportRoundTrip, ExportImportExportKeepsEveryPair) {
  const int32_t block = GetParam();
  const int32_t fresh_bits = 31 - __builtin_clz(static_cast<unsigned>(block)) - 2;
  const int32_t capacity = capacity_for_bucket_bytes(block);
  std::mt19937 rng(static_cast<uint32_t>(block));
  auto bytes = [&rng](size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng() & 0xFF);
    return s;
  };
  pair_map pairs = {{"", ""}, {"empty value", ""}};
  std::string every_byte;
  for (int c = 0; c < 256; ++c) every_byte.push_back(static_cast<char>(c));
  pairs[every_byte] = every_byte + every_byte;
  for (int i = 0; i < 300; ++i) {
    const size_t len = i % 50 == 0 ? 3 * static_cast<size_t>(block) + rng() % 1000 : rng() % 40;
    pairs.emplace(bytes(1 + rng() % 12), bytes(len));
  }
  for (const std::string& k : keys_where("deep", 6 * capacity, leading_bits(fresh_bits, 5))) {
    pairs[k] = bytes(rng() % 8);
  }

  const std::string source = dir_.path("source.db");
  vorn_db* db = vorn_open(source.c_str(), block, VORN_OPEN_CREATE, 0600, nullptr);
  ASSERT_NE(db, nullptr);
  for (const auto& [key, value] : pairs) ASSERT_EQ(vorn_store(db, item(key), item(value), VORN_INSERT), 0);
  std::string first;
  ASSERT_EQ(dump_to_memory(db, &first), static_cast<int>(pairs.size()));
  vorn_close(db);
  EXPECT_GE(dir_bits_of(source) - fresh_bits, 2) << "the directory doubled less than twice";

  const std::string copy = dir_.path("copy.db");
  const outcome o = run({"-b", std::to_string(block), file_with("first.dump", first), copy});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out + o.err, "");
  EXPECT_GE(dir_bits_of(copy) - fresh_bits, 2);
  EXPECT_EQ(pairs_of(copy), pairs);
}

}  // namespace
}  // namespace vorn::test
