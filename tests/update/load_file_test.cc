// vorn_load: a dump loaded all or nothing. What each mode does with what the
// path holds; a failure of any system call, and a process death at any
// write, leave the path as before or as after the whole load, and no new
// file beside it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "tests/core/core_fixture.h"
#include "tests/support/built_db.h"
#include "tests/support/checked.h"
#include "tests/support/flat_dump.h"
#include "tests/support/items.h"
#include "tests/support/temp_dir.h"
#include "vorn/core/platform.h"

namespace vorn::test {
namespace {

using platform::call;
using pair_map = std::map<std::string, std::string>;

// vorn_load of `dump` through an in-memory stream.
int64_t load(const std::string& path, int32_t flags, const std::string& dump, int store_flags = VORN_INSERT,
             vorn_load_info* info = nullptr) {
  std::string copy = dump;
  FILE* in = fmemopen(copy.data(), copy.size(), "rb");
  const int64_t result = vorn_load(path.c_str(), 512, flags, 0600, [](const char*) {}, in, store_flags, info);
  std::fclose(in);
  return result;
}

// A database of `pairs` at `path`.
void make_db(const std::string& path, const pair_map& pairs) {
  vorn_db* db = vorn_open(path.c_str(), 512, VORN_OPEN_NEW, 0600, nullptr);
  ASSERT_NE(db, nullptr);
  for (const auto& [k, v] : pairs) ASSERT_TRUE(store_new(db, k, v));
  vorn_close(db);
}

pair_map merged(pair_map a, const pair_list& b) {
  for (const auto& [k, v] : b) a[k] = v;
  return a;
}

TEST(VornLoad, EachModeWithWhatThePathHolds) {
  temp_dir dir;
  const std::string path = dir.path("db");
  const pair_list dumped = {{"k", "v"}, {"", "empty key"}, {"big", std::string(3000, 'b')}};
  const std::string dump = make_dump(dumped);
  const pair_map old = {{"old", "pair"}, {"k", "was here"}};

  // Missing: created by CREATE and NEW, refused by WRITE (3, ENOENT) and a
  // reader (12); nothing made by a refusal.
  vorn_load_info info{};
  EXPECT_EQ(load(path, VORN_OPEN_WRITE, dump, VORN_INSERT, &info), -1);
  EXPECT_EQ(vorn_errno, VORN_E_OPEN);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(load(path, VORN_OPEN_READ, dump), -1);
  EXPECT_EQ(vorn_errno, VORN_E_READER_STORE);
  EXPECT_FALSE(file_exists(path));
  for (int32_t mode : {VORN_OPEN_CREATE, VORN_OPEN_NEW}) {
    ASSERT_EQ(load(path, mode, dump, VORN_INSERT, &info), 3);
    EXPECT_EQ(info.created, 1);
    EXPECT_EQ(pairs_at(path), merged({}, dumped));
    ASSERT_EQ(unlink(path.c_str()), 0);
  }
  // An empty file is a new database too.
  write_file(path, {});
  ASSERT_EQ(load(path, VORN_OPEN_WRITE, dump, VORN_INSERT, &info), 3);
  EXPECT_EQ(info.created, 1);

  // An existing database receives the pairs (a key it holds: 17, the key
  // named, unless replacing); NEW replaces it by the dump's pairs alone.
  make_db(path, old);
  EXPECT_EQ(load(path, VORN_OPEN_CREATE, dump, VORN_INSERT, &info), -1);
  EXPECT_EQ(vorn_errno, VORN_E_CANT_REPLACE);
  EXPECT_EQ(std::string(info.key.bytes, static_cast<size_t>(info.key.size)), "k");
  EXPECT_EQ(info.offset, static_cast<int64_t>(dump_prefix.size()));
  EXPECT_EQ(info.in_dump, 0);
  std::free(info.key.bytes);
  EXPECT_EQ(pairs_at(path), old);
  ASSERT_EQ(load(path, VORN_OPEN_WRITE, dump, VORN_REPLACE, &info), 3);
  EXPECT_EQ(info.created, 0);
  EXPECT_EQ(pairs_at(path), merged(old, dumped));
  EXPECT_EQ(check_path(path).problems, 0);
  ASSERT_EQ(load(path, VORN_OPEN_NEW, make_dump({{"only", "this"}})), 1);
  EXPECT_EQ(pairs_at(path), (pair_map{{"only", "this"}}));

  // A file that is no database is left alone, and so is one another process
  // holds.
  write_file(path, std::vector<uint8_t>(512, 'x'));
  EXPECT_EQ(load(path, VORN_OPEN_CREATE, dump), -1);
  EXPECT_EQ(vorn_errno, VORN_E_MAGIC);
  make_db(path, old);
  {
    foreign_lock reader(path, LOCK_SH);
    ASSERT_TRUE(reader.locked());
    EXPECT_EQ(load(path, VORN_OPEN_CREATE, dump), -1);
    EXPECT_EQ(vorn_errno, VORN_E_CANT_WRITE);
  }
  EXPECT_EQ(pairs_at(path), old);
  EXPECT_TRUE(scratch_files(path).empty());
}

// The loaded file takes the old one's place: its mode stays, and a link to
// it still leads to it.
TEST(VornLoad, KeepsTheModeAndLoadsThroughALink) {
  temp_dir dir;
  const std::string path = dir.path("db"), link = dir.path("link");
  make_db(path, {{"a", "1"}});
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
  ASSERT_EQ(load(link, VORN_OPEN_CREATE, make_dump({{"b", "2"}})), 1);
  struct stat st {};
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(pairs_at(path), (pair_map{{"a", "1"}, {"b", "2"}}));
}

// A failure of each kind of system call in turn, the nth for n = 1, 2, ...
// until the load gets through, into a missing path and into an existing
// database: a failed load leaves the path as it was and nothing beside it;
// a load that gets through despite the failure (of a call whose result it
// need not have) leaves the whole result.
TEST(VornLoad, FailureAtAnyCallLeavesThePathAsItWas) {
  temp_dir dir;
  const std::string path = dir.path("db");
  const pair_list dumped = {{"new", std::string(2000, 'n')}, {"k2", "v2"}, {"k3", ""}};
  const std::string dump = make_dump(dumped);
  const pair_map old = {{"old", std::string(700, 'o')}, {"x", "y"}};
  for (const bool existing : {false, true}) {
    auto reset_path = [&] {
      (void)unlink(path.c_str());
      if (existing) make_db(path, old);
    };
    reset_path();
    const std::vector<uint8_t> before = existing ? read_file(path) : std::vector<uint8_t>{};
    const pair_map after = merged(existing ? old : pair_map{}, dumped);
    for (call what : {call::open, call::read, call::pread, call::write, call::lseek, call::fstat, call::fsync,
                      call::fdatasync, call::ftruncate, call::flock, call::alloc, call::rename, call::link,
                      call::unlink}) {
      SCOPED_TRACE(testing::Message() << (existing ? "existing, " : "missing, ") << "call " << static_cast<int>(what));
      reset_path();
      platform::reset();
      ASSERT_EQ(load(path, VORN_OPEN_CREATE, dump), 3);
      const long calls_made = platform::calls(what);
      for (long n = 1; n <= calls_made; ++n) {
        SCOPED_TRACE(testing::Message() << "failing call " << n);
        reset_path();
        platform::reset();
        platform::fail_nth(what, n);
        const int64_t result = load(path, VORN_OPEN_CREATE, dump);
        platform::reset();
        if (result == -1) {
          EXPECT_NE(vorn_errno, VORN_OK);
          EXPECT_EQ(file_exists(path), existing);
          if (existing) {
            EXPECT_EQ(read_file(path), before);
          }
          EXPECT_TRUE(scratch_files(path).empty());
        } else {
          EXPECT_EQ(result, 3);
          EXPECT_EQ(pairs_at(path), after);
          EXPECT_EQ(check_path(path).problems, 0);
          // Only the removal of the new file's own name, once it also has
          // the path's, may leave a copy beside it.
          if (what != call::unlink) {
            EXPECT_TRUE(scratch_files(path).empty());
          }
          for (const std::string& name : scratch_files(path)) ASSERT_EQ(unlink(dir.path(name).c_str()), 0);
        }
      }
    }
  }
}

// A process death at any write, truncation or sync: the path then holds
// the file of before or the whole loaded one, and nothing in between.
TEST(VornLoad, ProcessDeathAtAnyChangeLeavesBeforeOrAfter) {
  platform::use_memory_files(true);
  const std::string path = "db";
  make_db(path, {{"old", "pair"}, {"x", std::string(900, 'x')}});
  std::vector<uint8_t> before;
  ASSERT_TRUE(platform::memory_file(path, &before));
  std::vector<std::vector<uint8_t>> seen;
  platform::before_memory_change([&](call, long) {
    platform::crash_image image;
    if (platform::crash_image_of(path, &image)) seen.push_back(platform::after_process_death(image));
  });
  pair_list dumped;
  for (int i = 0; i < 200; ++i) dumped.emplace_back("key" + std::to_string(i), std::string(i % 50, 'v'));
  ASSERT_EQ(load(path, VORN_OPEN_CREATE, make_dump(dumped)), 200);
  platform::reset();
  std::vector<uint8_t> after;
  ASSERT_TRUE(platform::memory_file(path, &after));
  platform::use_memory_files(false);
  platform::drop_memory_files();
  ASSERT_GT(seen.size(), 20u);
  size_t as_before = 0;
  for (const std::vector<uint8_t>& image : seen) {
    EXPECT_TRUE(image == before || image == after);
    as_before += image == before ? 1 : 0;
  }
  EXPECT_GT(as_before, 20u) << "the load's own writes went elsewhere";
}

}  // namespace
}  // namespace vorn::test
