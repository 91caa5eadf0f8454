/*
 * Provides helpers for tests on built databases: dumping a handle into a string through a memory
 * stream, reading a file's pairs by dumping and parsing that text, and the fixture's open and
 * teardown. The fixture writes the builder's image to t.db in its temporary directory, keeps the
 * handle in db_, and resets the platform layer after the open and at teardown.
 */
#include "tests/support/built_db.h"

#include <cstdio>
#include <cstdlib>

#include "vorn/core/format.h"
#include "vorn/core/platform.h"
#include "vorn/vorn.h"

namespace vorn::test {

int dump_to_memory(vorn_db* db, std::string* out, int flags, vorn_dump_info* info) {
  char* buf = nullptr;
  size_t size = 0;
  FILE* stream = open_memstream(&buf, &size);
  // The plain dump is used only when neither flags nor info is given; either one selects the
  // export call.
  const int visited = flags == 0 && info == nullptr ? vorn_dump_stream(db, stream)
                                                    : vorn_export_stream(db, stream, flags, info);
  // Closing the memory stream flushes it, so buf and size are final only after this.
  std::fclose(stream);
  out->assign(buf, size);
  std::free(buf);
  return visited;
}

std::map<std::string, std::string> pairs_at(const std::string& path) {
  vorn_db* db = vorn_open(path.c_str(), 0, VORN_OPEN_READ | VORN_FLAG_NO_LOCK, 0600, nullptr);
  EXPECT_NE(db, nullptr) << path << ": " << vorn_strerror(vorn_errno);
  if (db == nullptr) return {};
  std::string dump;
  EXPECT_NE(dump_to_memory(db, &dump), -1) << vorn_strerror(vorn_errno);
  vorn_close(db);
  pair_list listed;
  std::string why;
  EXPECT_TRUE(parse_dump(dump, &listed, &why)) << why;
  // The map's range constructor keeps the first value of a repeated key and drops later ones.
  return {listed.begin(), listed.end()};
}

void built_db_test::open(const db_builder& b, int32_t flags) {
  db_ = open_built(b, dir_.path("t.db"), flags);
  ASSERT_NE(db_, nullptr) << vorn_strerror(vorn_errno);
  platform::reset();
}

void built_db_test::TearDown() {
  if (db_ != nullptr) vorn_close(db_);
  platform::reset();
}

}  // namespace vorn::test
