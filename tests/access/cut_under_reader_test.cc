// A file made shorter under a reader. A reader that holds its lock maps the
// file, and nothing that honours the lock can shorten it: the library's own
// writers take the lock first. A reader opened without a lock reads with
// pread, so a file cut under it gives errors, never a wrong pair, a short
// dump that claims success, or a signal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "tests/support/items.h"
#include "tests/support/temp_dir.h"
#include "vorn/vorn.h"

namespace vorn::test {
namespace {

constexpr int pairs = 4000;

std::string key_of(int i) { return "key" + std::to_string(i); }
std::string value_of(int i) { return std::string(60 + i % 90, static_cast<char>('a' + i % 26)); }

std::vector<uint8_t> export_of(vorn_db* db, vorn_dump_info* info) {
  char* bytes = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&bytes, &size);
  const int result = vorn_export_stream(db, out, 0, info);
  std::fclose(out);
  std::vector<uint8_t> dump(bytes, bytes + size);
  std::free(bytes);
  if (result < 0) dump.clear();
  return dump;
}

// The reader's side, in a child process: exports and fetches while the file
// is cut and restored. Exit status 0 when every export that reported
// success wrote the whole dump and every fetch that found a value found the
// right one; 1 otherwise.
int read_while_cut(const std::string& path, const std::vector<uint8_t>& expected, int rounds) {
  int failures_seen = 0;
  for (int r = 0; r < rounds; ++r) {
    vorn_db* db = vorn_open(path.c_str(), 0, VORN_OPEN_READ | VORN_FLAG_NO_LOCK, 0, nullptr);
    if (db == nullptr) continue;  // the header was cut away
    vorn_dump_info info{};
    const std::vector<uint8_t> dump = export_of(db, &info);
    if (!dump.empty() && dump != expected) return 1;
    if (dump.empty()) ++failures_seen;
    for (int i = 0; i < pairs; i += 7) {
      vorn_item v = vorn_fetch(db, item(key_of(i)));
      if (v.bytes != nullptr && std::string(v.bytes, static_cast<size_t>(v.size)) != value_of(i)) return 1;
      std::free(v.bytes);
    }
    vorn_close(db);
  }
  std::fprintf(stderr, "reader: %d of %d exports failed\n", failures_seen, rounds);
  return 0;
}

TEST(CutUnderReader, ReaderWithoutLockGetsErrorsNeverWrongData) {
  temp_dir dir;
  const std::string path = dir.path("db");
  vorn_db* w = vorn_open(path.c_str(), 1024, VORN_OPEN_CREATE, 0600, nullptr);
  ASSERT_NE(w, nullptr);
  for (int i = 0; i < pairs; ++i) ASSERT_TRUE(store_new(w, key_of(i), value_of(i)));
  vorn_close(w);
  const std::vector<uint8_t> whole = read_file(path);

  vorn_db* r = vorn_open(path.c_str(), 0, VORN_OPEN_READ, 0, nullptr);
  ASSERT_NE(r, nullptr);
  const std::vector<uint8_t> expected = export_of(r, nullptr);
  vorn_close(r);
  ASSERT_FALSE(expected.empty());

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(read_while_cut(path, expected, 60));

  // The writer's side: cuts the file at random lengths and writes it back
  // whole, over and over, until the reader is done. Every byte a read sees
  // is the file's own or past its end.
  std::mt19937 rng(20261213);
  int status = 0;
  int cuts = 0;
  const int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  while (waitpid(child, &status, WNOHANG) == 0) {
    const off_t cut = static_cast<off_t>(rng() % whole.size());
    ASSERT_EQ(::ftruncate(fd, cut), 0);
    ++cuts;
    usleep(200 + rng() % 2000);
    ASSERT_EQ(::pwrite(fd, whole.data(), whole.size(), 0), static_cast<ssize_t>(whole.size()));
    usleep(rng() % 2000);
  }
  ::close(fd);
  ASSERT_TRUE(WIFEXITED(status)) << "the reader died of signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "a reader saw a wrong pair or a short dump that claimed success";
  EXPECT_GT(cuts, 10);
}

// The library's writers shorten a file only under the exclusive lock, which
// a reader's shared lock keeps them from: the mapped reader is never cut.
TEST(CutUnderReader, NoWriterOfTheLibraryCutsALockedReader) {
  temp_dir dir;
  const std::string path = dir.path("db");
  vorn_db* w = vorn_open(path.c_str(), 1024, VORN_OPEN_CREATE, 0600, nullptr);
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(store_new(w, "k", "v"));
  vorn_close(w);
  const std::vector<uint8_t> before = read_file(path);

  vorn_db* r = vorn_open(path.c_str(), 0, VORN_OPEN_READ, 0, nullptr);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(vorn_open(path.c_str(), 1024, VORN_OPEN_NEW, 0600, nullptr), nullptr);
  EXPECT_EQ(vorn_open(path.c_str(), 1024, VORN_OPEN_WRITE, 0600, nullptr), nullptr);
  EXPECT_EQ(read_file(path), before);
  vorn_item v = vorn_fetch(r, item("k"));
  ASSERT_NE(v.bytes, nullptr);
  EXPECT_EQ(std::string(v.bytes, static_cast<size_t>(v.size)), "v");
  std::free(v.bytes);
  vorn_close(r);
}

}  // namespace
}  // namespace vorn::test
