// vorn_leftovers: which files beside a database are a rebuild's or a load's
// new files, which of them are nobody's, and that only those are removed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "tests/core/core_fixture.h"
#include "tests/support/temp_dir.h"
#include "vorn/vorn.h"

namespace vorn::test {
namespace {

using found_map = std::map<std::string, int>;  // name -> state

// Keys the map by the name after the last '/', so the test compares bare file names; a second
// report for the same name overwrites the first.
void note(void* arg, const char* path, int state) {
  (*static_cast<found_map*>(arg))[std::string(path).substr(std::string(path).find_last_of('/') + 1)] = state;
}

// A file `name` in `dir`, last changed `age` seconds ago (negative: ahead).
void plant(const temp_dir& dir, const std::string& name, int age) {
  write_file(dir.path(name), {'x'});
  // An age of 60 sets the change time a minute back; -60 sets it a minute ahead of the call.
  const timespec when{time(nullptr) - age, 0};
  const timespec times[2] = {when, when};
  ASSERT_EQ(utimensat(AT_FDCWD, dir.path(name).c_str(), times, 0), 0);
}

TEST(Leftovers, NamesTheNewFilesAndRemovesOnlyWhatIsNobodys) {
  temp_dir dir;
  const std::string db = dir.path("db");
  write_file(db, {'d'});
  // Only names with a six-character lowercase or digit suffix after "db.rebuild-" or "db.load-"
  // are reported; the others differ in prefix, kind, letter case, suffix length (5 or 7) or a '!'
  // in the suffix.
  for (const char* name : {"db.rebuild-abc123", "db.load-0z9y8x", "db.rebuild-locked", "other.rebuild-abc123",
                           "db.rebuild-ABC123", "db.rebuild-abc12", "db.rebuild-abc1234", "db.load-abc12!",
                           "db.backup-abc123"}) {
    plant(dir, name, 60);
  }
  plant(dir, "db.load-future", -60);  // changed after the call began: at work
  // The link has a fitting name and points at a stale file, yet it is neither reported nor
  // removed.
  ASSERT_EQ(symlink(dir.path("db.rebuild-abc123").c_str(), dir.path("db.rebuild-link00").c_str()), 0);
  // A lock that another holder keeps on the file makes it in use rather than stale.
  foreign_lock held(dir.path("db.rebuild-locked"), LOCK_EX);
  ASSERT_TRUE(held.locked());

  found_map found;
  // Without VORN_LEFTOVER_REMOVE the call only reports: 4 names, 2 stale and 2 in use, and no file
  // goes away.
  EXPECT_EQ(vorn_leftovers(db.c_str(), 0, note, &found), 4);
  const found_map seen = {{"db.rebuild-abc123", VORN_LEFTOVER_STALE},
                          {"db.load-0z9y8x", VORN_LEFTOVER_STALE},
                          {"db.rebuild-locked", VORN_LEFTOVER_IN_USE},
                          {"db.load-future", VORN_LEFTOVER_IN_USE}};
  EXPECT_EQ(found, seen);
  EXPECT_TRUE(file_exists(dir.path("db.rebuild-abc123")));

  found.clear();
  // The count stays 4: removed files are still reported, now as VORN_LEFTOVER_REMOVED, while
  // in-use ones are kept.
  EXPECT_EQ(vorn_leftovers(db.c_str(), VORN_LEFTOVER_REMOVE, note, &found), 4);
  EXPECT_EQ(found["db.rebuild-abc123"], VORN_LEFTOVER_REMOVED);
  EXPECT_EQ(found["db.load-0z9y8x"], VORN_LEFTOVER_REMOVED);
  EXPECT_EQ(found["db.rebuild-locked"], VORN_LEFTOVER_IN_USE);
  EXPECT_EQ(found["db.load-future"], VORN_LEFTOVER_IN_USE);
  EXPECT_FALSE(file_exists(dir.path("db.rebuild-abc123")));
  EXPECT_FALSE(file_exists(dir.path("db.load-0z9y8x")));
  struct stat st {};
  EXPECT_EQ(lstat(dir.path("db.rebuild-link00").c_str(), &st), 0) << "a link is never removed";
  for (const char* kept : {"db.rebuild-locked", "db.load-future", "other.rebuild-abc123", "db.rebuild-ABC123",
                           "db.rebuild-abc12", "db.rebuild-abc1234", "db.load-abc12!", "db.backup-abc123", "db"}) {
    EXPECT_TRUE(file_exists(dir.path(kept))) << kept;
  }

  // A database path whose directory is missing gives -1 with VORN_E_OPEN, even with no callback.
  EXPECT_EQ(vorn_leftovers(dir.path("no/such/db").c_str(), 0, nullptr, nullptr), -1);
  EXPECT_EQ(vorn_errno, VORN_E_OPEN);
}

}  // namespace
}  // namespace vorn::test
