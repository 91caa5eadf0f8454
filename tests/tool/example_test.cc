// The bundled example database: it is what examples/make_example writes,
// and vornexport turns it into a dump of every one of its pairs.
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "tests/support/built_db.h"
#include "tests/support/temp_dir.h"
#include "vorn/core/format.h"
#include "vorn/vorn.h"

extern char** environ;

namespace vorn::test {
namespace {

const std::string bundled = std::string(VORN_SOURCE_DIR) + "/examples/example.vorn";

TEST(BundledExample, IsWhatTheExampleWriterWrites) {
  temp_dir dir;
  const std::string fresh = dir.path("example.vorn");
  const std::string writer = std::string(VORN_BINARY_DIR) + "/examples/make_example";
  char* argv[] = {const_cast<char*>(writer.c_str()), const_cast<char*>(fresh.c_str()), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, writer.c_str(), nullptr, nullptr, argv, environ), 0) << writer;
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(read_file(fresh), read_file(bundled));
}

TEST(BundledExample, ExportsEveryPairOnce) {
  vorn_db* db = vorn_open(bundled.c_str(), 0, VORN_OPEN_READ, 0600, nullptr);
  ASSERT_NE(db, nullptr) << vorn_strerror(vorn_errno);
  std::string dump;
  const int visited = dump_to_memory(db, &dump);
  vorn_close(db);

  // Walk the records after the 148-byte prefix.
  std::set<std::string> keys;
  const char* buf = dump.data();
  const size_t size = dump.size();
  size_t at = 148;
  int records = 0;
  auto field = [&](std::string* into) {
    if (at + 4 > size) return false;
    const int32_t n = get32(reinterpret_cast<const uint8_t*>(buf) + at);
    at += 4;
    if (n < 0 || at + static_cast<size_t>(n) > size) return false;
    into->assign(buf + at, static_cast<size_t>(n));
    at += static_cast<size_t>(n);
    return true;
  };
  std::string key, value;
  while (at < size && field(&key) && field(&value)) {
    keys.insert(key);
    ++records;
  }
  EXPECT_EQ(at, size) << "the dump ends inside a record";
  EXPECT_GT(visited, 200);
  EXPECT_EQ(records, visited);
  EXPECT_EQ(keys.size(), static_cast<size_t>(visited)) << "a key came twice";
}

}  // namespace
}  // namespace vorn::test
