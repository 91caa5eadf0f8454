// vorn_rebuild: every pair kept, in traversal order, in a file that passes
// vorn_check and is no larger than a fresh import of the same pairs; the
// original unchanged by every failure and by a cut at any write.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/built_db.h"
#include "tests/support/checked.h"
#include "tests/support/churn.h"
#include "tests/support/db_builder.h"
#include "tests/support/items.h"
#include "tests/support/temp_dir.h"
#include "vorn/core/platform.h"

namespace vorn::test {
namespace {

using platform::call;
using pairs = std::vector<std::pair<std::string, std::string>>;

// The pairs of the database at `path` in traversal order.
pairs traversal_of(const std::string& path) {
  pairs out;
  vorn_db* db = vorn_open(path.c_str(), 0, VORN_OPEN_READ | VORN_FLAG_NO_LOCK, 0, nullptr);
  EXPECT_NE(db, nullptr) << path;
  if (db == nullptr) return out;
  for (vorn_item k = vorn_first_key(db); k.bytes != nullptr;) {
    vorn_item v = vorn_fetch(db, k);
    out.emplace_back(std::string(k.bytes, static_cast<size_t>(k.size)),
                     std::string(v.bytes, static_cast<size_t>(v.size)));
    vorn_item next = vorn_next_key(db, k);
    free(k.bytes);
    free(v.bytes);
    k = next;
  }
  vorn_close(db);
  return out;
}

std::map<std::string, std::string> as_map(const pairs& p) { return {p.begin(), p.end()}; }

int64_t problems_of(const std::string& path) { return check_path(path).problems; }

TEST(Rebuild, KeepsEveryPairPassesCheckAndIsNoLargerThanAFreshImport) {
  for (int32_t block : {512, 4096}) {
    SCOPED_TRACE(block);
    temp_dir dir;
    const std::string path = dir.path("db");
    churn(path, block, 6000);
    const pairs before = traversal_of(path);
    const int64_t old_size = static_cast<int64_t>(read_file(path).size());

    vorn_rebuild_info info{};
    ASSERT_EQ(vorn_rebuild(path.c_str(), VORN_OPEN_WRITE, &info), 0) << vorn_strerror(vorn_errno);
    EXPECT_EQ(vorn_errno, VORN_OK);
    EXPECT_EQ(as_map(traversal_of(path)), as_map(before));
    EXPECT_EQ(problems_of(path), 0);
    EXPECT_TRUE(rebuild_leftovers(path).empty());

    // What importing the same pairs into a new file gives.
    const std::string fresh = dir.path("fresh");
    vorn_db* db = vorn_open(fresh.c_str(), block, VORN_OPEN_NEW, 0600, nullptr);
    ASSERT_NE(db, nullptr);
    for (const auto& [k, v] : before) ASSERT_TRUE(store_new(db, k, v));
    vorn_close(db);
    const int64_t new_size = static_cast<int64_t>(read_file(path).size());
    // The pairs go in in traversal order, as an import of the export does.
    EXPECT_EQ(read_file(path), read_file(fresh));
    EXPECT_LT(new_size, old_size) << "the churned file had space to win";
    EXPECT_EQ(info.pairs, static_cast<int64_t>(before.size()));
    EXPECT_EQ(info.old_size, old_size);
    EXPECT_EQ(info.new_size, new_size);
    EXPECT_EQ(info.replaced, 1);

    vorn_db* again = vorn_open(path.c_str(), 0, VORN_OPEN_READ, 0, nullptr);
    ASSERT_NE(again, nullptr);
    vorn_stat_info s{};
    ASSERT_EQ(vorn_stat(again, &s), 0);
    EXPECT_EQ(s.block_size, block);
    vorn_close(again);
  }
}

// Stale free-space records over live structures, as a cut-off update leaves
// them: repairable, and repaired.
TEST(Rebuild, RepairsStaleFreeSpace) {
  temp_dir dir;
  const std::string path = dir.path("db");
  db_builder b(512);
  b.put(1024, "first", "one", placement().record_at(1536));
  b.put(1024, "second", "two", placement().record_at(1600));
  b.header().set_count(1);
  set_span_at(b.header().spans(), 0, {100, 1536});  // over both records
  b.write(path);
  EXPECT_EQ(problems_of(path), 2);

  ASSERT_EQ(vorn_rebuild(path.c_str(), VORN_OPEN_WRITE, nullptr), 0) << vorn_strerror(vorn_errno);
  EXPECT_EQ(problems_of(path), 0);
  const pairs after = traversal_of(path);
  const std::map<std::string, std::string> want{{"first", "one"}, {"second", "two"}};
  EXPECT_EQ(as_map(after), want);
}

// A sound file whose rebuild would be larger (the bundled example: its
// pairs were stored in another order than the traversal's) stays as it is.
TEST(Rebuild, KeepsASoundFileThatWouldNotShrink) {
  temp_dir dir;
  const std::string path = dir.path("db");
  const std::vector<uint8_t> example = read_file(std::string(VORN_SOURCE_DIR) + "/examples/example.vorn");
  write_file(path, example);
  vorn_rebuild_info info{};
  ASSERT_EQ(vorn_rebuild(path.c_str(), VORN_OPEN_WRITE, &info), 0) << vorn_strerror(vorn_errno);
  EXPECT_EQ(info.replaced, 0);
  EXPECT_EQ(info.pairs, 305);
  EXPECT_EQ(info.old_size, static_cast<int64_t>(example.size()));
  EXPECT_GE(info.new_size, info.old_size);
  EXPECT_EQ(read_file(path), example);
  EXPECT_TRUE(rebuild_leftovers(path).empty());
}

// The new file is only ever created, never opened: a link planted beside
// the database, at the name a rebuild once used or at any other, leads the
// rebuild to nothing it then writes or truncates.
TEST(Rebuild, CreatesItsNewFileAndNeverOpensOneAlreadyThere) {
  temp_dir dir;
  const std::string path = dir.path("db");
  churn(path, 512, 600);
  const pairs before = traversal_of(path);
  const std::string victim = dir.path("victim");
  const std::vector<uint8_t> victim_bytes{'k', 'e', 'e', 'p'};
  write_file(victim, victim_bytes);
  for (const char* planted : {"db.rebuild", "db.rebuild-"}) {
    ASSERT_EQ(symlink(victim.c_str(), dir.path(planted).c_str()), 0);
  }

  std::vector<platform::trace_record> trace;
  platform::reset();
  platform::trace_into(&trace);
  vorn_rebuild_info info{};
  const int result = vorn_rebuild(path.c_str(), VORN_OPEN_WRITE, &info);
  platform::reset();
  ASSERT_EQ(result, 0) << vorn_strerror(vorn_errno);
  EXPECT_EQ(info.replaced, 1) << "a churned file shrinks";
  EXPECT_EQ(as_map(traversal_of(path)), as_map(before));

  int creating = 0;
  for (const platform::trace_record& r : trace) {
    if (r.what != call::open || (r.arg & O_CREAT) == 0) continue;
    ++creating;
    EXPECT_EQ(r.arg & O_EXCL, O_EXCL) << "an open that may create must not open an existing file";
  }
  EXPECT_EQ(creating, 1);
  EXPECT_EQ(read_file(victim), victim_bytes);
  const std::vector<std::string> left = rebuild_leftovers(path);
  EXPECT_EQ(left, (std::vector<std::string>{"db.rebuild", "db.rebuild-"}))
      << "the planted links stay, and nothing else is left";
}

// The rebuilt file takes the original's place with its permission bits,
// whatever the umask, and (when the rebuild may give files away, as root)
// its owner and group.
TEST(Rebuild, KeepsTheOriginalsModeOwnerAndGroup) {
  temp_dir dir;
  const std::string path = dir.path("db");
  churn(path, 512, 600);
  ASSERT_EQ(chmod(path.c_str(), 0666), 0);
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown(path.c_str(), 4321, 4322), 0);
  }
  const mode_t old_mask = umask(022);
  vorn_rebuild_info info{};
  const int result = vorn_rebuild(path.c_str(), VORN_OPEN_WRITE, &info);
  umask(old_mask);
  ASSERT_EQ(result, 0) << vorn_strerror(vorn_errno);
  ASSERT_EQ(info.replaced, 1) << "a churned file shrinks";
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  if (!root) {
    GTEST_SKIP() << "mode checked; the owner and group need root to give the file away";
  }
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 4322u);
}

// A path through a symbolic link rebuilds the database the link leads to,
// beside it, and the link still leads to it.
TEST(Rebuild, ThroughASymbolicLinkRebuildsTheFileItLeadsTo) {
  temp_dir dir;
  ASSERT_EQ(mkdir(dir.path("real").c_str(), 0700), 0);
  const std::string real = dir.path("real/db");
  churn(real, 512, 600);
  const pairs before = traversal_of(real);
  const std::vector<uint8_t> old_bytes = read_file(real);
  const std::string link = dir.path("db");
  ASSERT_EQ(symlink("real/db", link.c_str()), 0);

  vorn_rebuild_info info{};
  ASSERT_EQ(vorn_rebuild(link.c_str(), VORN_OPEN_WRITE, &info), 0) << vorn_strerror(vorn_errno);
  ASSERT_EQ(info.replaced, 1) << "a churned file shrinks";
  struct stat st {};
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link stays a link";
  EXPECT_LT(read_file(real).size(), old_bytes.size());
  EXPECT_EQ(as_map(traversal_of(real)), as_map(before));
  EXPECT_TRUE(rebuild_leftovers(real).empty());
  EXPECT_TRUE(rebuild_leftovers(link).empty());
}

struct refusal {
  const char* what;
  std::function<void(const std::string& path)> make;
  int32_t flags;
  int32_t code;
};

TEST(Rebuild, RefusesAndLeavesTheFileAsItWas) {
  auto example_copy = [](const std::string& path) {
    write_file(path, read_file(std::string(VORN_SOURCE_DIR) + "/examples/example.vorn"));
  };
  const refusal cases[] = {
      {"a reader's flags", example_copy, VORN_OPEN_READ, VORN_E_READER_REORG},
      {"no file", [](const std::string&) {}, VORN_OPEN_WRITE, VORN_E_OPEN},
      {"an empty file", [](const std::string& p) { write_file(p, {}); }, VORN_OPEN_WRITE, VORN_E_EMPTY},
      {"not a database", [](const std::string& p) { write_file(p, std::vector<uint8_t>(600, 1)); },
       VORN_OPEN_WRITE, VORN_E_MAGIC},
      {"a key stored twice",
       [](const std::string& p) {
         db_builder b(512);
         b.put(1024, "twin", "1");
         b.put(1024, "twin", "2");
         b.write(p);
       },
       VORN_OPEN_WRITE, VORN_E_ILLEGAL_DATA},
      {"a record cut off by the file's end",
       [](const std::string& p) {
         db_builder b(512);
         const int32_t slot = b.put(1024, "kept", "value", placement().record_at(1536));
         b.entry(1024, slot, {compute_hash("kept", 4), "kept", 1536, 4, 900});
         b.write(p);
       },
       VORN_OPEN_WRITE, VORN_E_ILLEGAL_DATA},
      // X..X Z..Z X..X W..W: the run that named Y now names X, and Y's pairs
      // lie in a bucket that no entry names. A rebuild would leave them
      // behind; the salvage finds them.
      {"a bucket named by two runs, another's run lost",
       [](const std::string& p) {
         db_builder b(512);
         const int32_t x = 3 * 512, z = 4 * 512, y = 5 * 512, w = 6 * 512;
         const int32_t bucket_of[4] = {x, z, y, w};
         for (int32_t q = 0; q < 4; ++q) b.bucket_at(bucket_of[q], 2);
         for (int32_t q = 0; q < 4; ++q) b.dir_run(32 * q, 32 * q + 31, q == 2 ? x : bucket_of[q]);
         for (int32_t q = 0; q < 4; ++q) {
           for (const std::string& k : keys_where("k", 2, leading_bits(2, q))) b.put(bucket_of[q], k, "v" + k);
         }
         b.write(p);
       },
       VORN_OPEN_WRITE, VORN_E_ILLEGAL_DATA},
  };
  for (const refusal& c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir dir;
    const std::string path = dir.path("db");
    c.make(path);
    const bool existed = file_exists(path);
    const std::vector<uint8_t> before = existed ? read_file(path) : std::vector<uint8_t>{};
    EXPECT_EQ(vorn_rebuild(path.c_str(), c.flags, nullptr), -1);
    EXPECT_EQ(vorn_errno, c.code) << vorn_strerror(vorn_errno);
    EXPECT_EQ(file_exists(path), existed);
    if (existed) {
      EXPECT_EQ(read_file(path), before);
    }
    EXPECT_TRUE(rebuild_leftovers(path).empty());
  }
}

// A damaged file: vorn_rebuild refuses it; vorn_rebuild_salvage makes a
// sound file of every pair the salvage saves and says what it met. On a
// sound file the two give the same bytes.
TEST(Rebuild, SalvageRebuildsADamagedFileFromWhatCanBeRead) {
  temp_dir dir;
  const std::string path = dir.path("db");
  // X at 3B names directory entries 0..63 and holds a key whose stored hash
  // is one bit off; Y, at 4B, lost its directory entries to a damage.
  db_builder b(512);
  b.bucket_at(3 * 512, 1);
  b.bucket_at(4 * 512, 1);
  b.dir_run(0, 63, 3 * 512);
  b.dir_run(64, 127, 40 * 512);
  std::map<std::string, std::string> expected;
  for (const std::string& k : keys_where("x", 3, leading_bits(1, 0))) expected[k] = "in x " + k;
  for (const std::string& k : keys_where("y", 2, leading_bits(1, 1))) expected[k] = "in y " + k;
  for (const auto& [k, v] : expected) {
    const int32_t h = compute_hash(k.data(), static_cast<int32_t>(k.size()));
    const bool damaged = k == expected.begin()->first;
    b.put(h < 0x40000000 ? 3 * 512 : 4 * 512, k, v,
          damaged ? placement().forced_hash(h ^ 2).in_slot(h % b.capacity()) : placement());
  }
  b.write(path);
  const std::vector<uint8_t> before = read_file(path);

  EXPECT_EQ(vorn_rebuild(path.c_str(), VORN_OPEN_WRITE, nullptr), -1);
  EXPECT_EQ(vorn_errno, VORN_E_ILLEGAL_DATA);
  EXPECT_EQ(read_file(path), before);

  vorn_rebuild_info info{};
  vorn_dump_info lost{};
  ASSERT_EQ(vorn_rebuild_salvage(path.c_str(), VORN_OPEN_WRITE, &info, &lost), 0) << vorn_strerror(vorn_errno);
  EXPECT_EQ(info.replaced, 1);
  EXPECT_EQ(info.pairs, 5);
  EXPECT_EQ(lost.written, 5);
  EXPECT_EQ(lost.unreadable, 0);
  EXPECT_EQ(lost.damage[VORN_DAMAGE_BUCKET], 1);
  EXPECT_EQ(lost.damage[VORN_DAMAGE_HASH], 1);
  EXPECT_EQ(lost.damage[VORN_DAMAGE_UNNAMED], 2);
  EXPECT_EQ(as_map(traversal_of(path)), expected);
  EXPECT_EQ(problems_of(path), 0);
  EXPECT_TRUE(rebuild_leftovers(path).empty());

  const std::string plain = dir.path("plain"), salvaged = dir.path("salvaged");
  churn(plain, 512, 3000);
  write_file(salvaged, read_file(plain));
  ASSERT_EQ(vorn_rebuild(plain.c_str(), VORN_OPEN_WRITE, nullptr), 0);
  ASSERT_EQ(vorn_rebuild_salvage(salvaged.c_str(), VORN_OPEN_WRITE, nullptr, nullptr), 0);
  EXPECT_EQ(read_file(salvaged), read_file(plain));
}

TEST(Rebuild, HoldsTheWritersLockOrFails) {
  temp_dir dir;
  const std::string path = dir.path("db");
  churn(path, 512, 200);
  const std::vector<uint8_t> before = read_file(path);
  const int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_SH), 0);
  EXPECT_EQ(vorn_rebuild(path.c_str(), VORN_OPEN_WRITE, nullptr), -1);
  EXPECT_EQ(vorn_errno, VORN_E_CANT_WRITE);
  EXPECT_EQ(read_file(path), before);
  // Without the lock the rebuild goes ahead, and the reader's descriptor
  // keeps the old file.
  const pairs pairs_before = traversal_of(path);
  EXPECT_EQ(vorn_rebuild(path.c_str(), VORN_OPEN_WRITE | VORN_FLAG_NO_LOCK, nullptr), 0);
  EXPECT_EQ(as_map(traversal_of(path)), as_map(pairs_before));
  ::close(fd);
}

// A failure of each system call in turn, the nth of its kind for n = 1, 2,
// ... until the rebuild gets through: the path names the original, byte for
// byte, or the complete rebuilt file; a failed rebuild leaves no
// "<path>.rebuild-XXXXXX" unless the process itself was cut off (a fatal
// error), and a cut-off one leaves at most one. Calls whose failure is fatal
// run in a child process.
TEST(Rebuild, FailureOrCutAtAnyCallLeavesAWholeDatabase) {
  temp_dir dir;
  const std::string path = dir.path("db");
  // Two thirds of the pairs deleted: the rebuild is smaller and replaces it.
  vorn_db* db = vorn_open(path.c_str(), 512, VORN_OPEN_NEW, 0600, nullptr);
  ASSERT_NE(db, nullptr);
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(store_new(db, "k" + std::to_string(i), std::string(40, 'v')));
  for (int i = 0; i < 40; ++i) ASSERT_EQ(vorn_delete(db, item("k" + std::to_string(i))), 0);
  vorn_close(db);
  const std::vector<uint8_t> original = read_file(path);
  const pairs expected = traversal_of(path);

  for (call what : {call::open, call::fsync, call::rename, call::write, call::read, call::pread,
                    call::lseek,
                    call::alloc}) {
    SCOPED_TRACE(static_cast<int>(what));
    // A run without faults tells how many such calls a rebuild makes: a
    // fault planted past them is never reached, so the loop ends there.
    write_file(path, original);
    platform::reset();
    ASSERT_EQ(vorn_rebuild(path.c_str(), VORN_OPEN_WRITE, nullptr), 0);
    const long calls_made = platform::calls(what);
    write_file(path, original);
    bool finished = false;
    for (long n = 1; !finished; ++n) {
      SCOPED_TRACE(testing::Message() << "failing call " << n);
      const pid_t pid = fork();
      if (pid == 0) {
        platform::reset();
        platform::fail_nth(what, n);
        const int result = vorn_rebuild(path.c_str(), VORN_OPEN_WRITE, nullptr);
        // 3: the fault was never reached, the rebuild ran through.
        if (platform::calls(what) < n) _exit(result == 0 ? 3 : 4);
        if (result == 0) _exit(0);
        _exit(!rebuild_leftovers(path).empty() || vorn_errno == VORN_OK ? 5 : 2);
      }
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status));
      const int code = WEXITSTATUS(status);
      // 0: done despite the fault (a result not examined); 1: fatal; 2: refused cleanly.
      ASSERT_TRUE(code <= 3) << "exit " << code;
      if (code == 0 || code == 3) {
        EXPECT_EQ(as_map(traversal_of(path)), as_map(expected));
        EXPECT_EQ(problems_of(path), 0);
        write_file(path, original);
      } else {
        ASSERT_EQ(read_file(path), original);
      }
      const std::vector<std::string> left = rebuild_leftovers(path);
      ASSERT_LE(left.size(), code == 1 ? 1u : 0u);
      for (const std::string& name : left) ASSERT_EQ(unlink(dir.path(name).c_str()), 0);
      finished = code == 3;
      ASSERT_LE(n, calls_made + 1) << "a fault past every call of a plain rebuild still changed it";
    }
  }
  vorn_rebuild_info info{};
  EXPECT_EQ(vorn_rebuild(path.c_str(), VORN_OPEN_WRITE, &info), 0);
  EXPECT_EQ(info.replaced, 1) << "the rename was reached";
  EXPECT_TRUE(rebuild_leftovers(path).empty());
}

}  // namespace
}  // namespace vorn::test
