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
  const int visited = flags == 0 && info == nullptr ? vorn_dump_stream(db, stream)
                                                    : vorn_export_stream(db, stream, flags, info);
  std::fclose(stream);
  out->assign(buf, size);
  std::free(buf);
  return visited;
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
