// The bundled example database: it is what examples/make_example writes,
// and vornexport turns it into a dump of every one of its pairs.
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <iomanip>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/built_db.h"
#include "tests/support/flat_dump.h"
#include "tests/support/temp_dir.h"
#include "vorn/vorn.h"

extern char** environ;

namespace vorn::test {
namespace {

const std::string bundled = std::string(VORN_SOURCE_DIR) + "/examples/example.vorn";

TEST(BundledExample, IsWhatTheExampleWriterWrites) {
  temp_dir dir;
  const std::string fresh = dir.path("example.vorn");
  const std::string writer = std::string(VORN_BINARY_DIR) + "/examples/make_example";
  // argv[0] is the writer's own path; its one argument is where to write the fresh file.
  char* argv[] = {const_cast<char*>(writer.c_str()), const_cast<char*>(fresh.c_str()), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, writer.c_str(), nullptr, nullptr, argv, environ), 0) << writer;
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Byte-for-byte equality, so make_example must write the same file on each run.
  EXPECT_EQ(read_file(fresh), read_file(bundled));
}

// The pairs examples/make_example stores, spelled out here on their own: five
// of special bytes, then item-000 to item-299, whose values combine a colour
// and a shape by the item's number.
std::map<std::string, std::string> example_pairs() {
  std::map<std::string, std::string> pairs = {
      {"", "the empty key"},
      {"empty value", ""},
      {"line\nbreak", "a value\nwith newlines\n"},
      {"\xC3\xA9t\xC3\xA9", "summer (a key in UTF-8)"},
      {std::string("\x00\x01\xFE\xFF", 4), std::string("binary \x00\x80\xFF bytes", 17)},
  };
  const std::vector<std::string> colours = {"red",    "green", "blue",  "amber",
                                            "violet", "teal",  "ochre", "slate"};
  const std::vector<std::string> shapes = {"circle", "square", "triangle", "hexagon", "star"};
  for (size_t n = 0; n < 300; ++n) {
    std::ostringstream key, value;
    key << "item-" << std::setw(3) << std::setfill('0') << n;
    // For n = 7: colours[7] is "slate", shapes[2] is "triangle", the size is 1 + 49 % 97 = 50, and
    // 7 % 4 = 3 gives notes 0 to 2, the value checked below.
    value << colours[n % 8] << ' ' << shapes[n % 5] << ", size " << 1 + n * 7 % 97;
    for (size_t note = 0; note < n % 4; ++note) value << "; note " << note;
    pairs[key.str()] = value.str();
  }
  return pairs;
}

TEST(BundledExample, ExportsEveryPairOnceWithItsValue) {
  const std::map<std::string, std::string> expected = example_pairs();
  // 5 special pairs plus 300 items.
  ASSERT_EQ(expected.size(), 305u);
  EXPECT_EQ(expected.at("item-007"), "slate triangle, size 50; note 0; note 1; note 2");

  // Block size 0 while opening an existing file read-only.
  vorn_db* db = vorn_open(bundled.c_str(), 0, VORN_OPEN_READ, 0600, nullptr);
  ASSERT_NE(db, nullptr) << vorn_strerror(vorn_errno);
  std::string dump;
  const int visited = dump_to_memory(db, &dump);
  vorn_close(db);

  pair_list records;
  std::string why;
  ASSERT_TRUE(parse_dump(dump, &records, &why)) << why;
  EXPECT_EQ(visited, 305);
  EXPECT_EQ(records.size(), 305u);
  const std::map<std::string, std::string> dumped(records.begin(), records.end());
  // Building the map drops repeated keys, so equal sizes show that no key was dumped twice.
  EXPECT_EQ(dumped.size(), records.size()) << "a key came twice";
  EXPECT_EQ(dumped, expected);
}

}  // namespace
}  // namespace vorn::test
