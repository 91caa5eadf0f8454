#include "tests/support/built_db.h"

#include <cstdio>
#include <cstdlib>

#include "vorn/core/format.h"
#include "vorn/core/platform.h"
#include "vorn/vorn.h"

namespace vorn::test {

const std::string dump_prefix =
    "!\r\n! VORN FLAT FILE DUMP -- THIS IS NOT A TEXT FILE\r\n! "
    "VORN version 1.8.3. 10/15/2002 (DJGPP port 2015-09-06 (r3)) (built Sep  6 2015 16:01:52)"
    "\r\n!\r\n";

int dump_to_memory(vorn_db* db, std::string* out) {
  char* buf = nullptr;
  size_t size = 0;
  FILE* stream = open_memstream(&buf, &size);
  const int visited = vorn_dump_stream(db, stream);
  std::fclose(stream);
  out->assign(buf, size);
  std::free(buf);
  return visited;
}

bool dump_records(const std::string& dump,
                  std::vector<std::pair<std::string, std::string>>* records) {
  if (!dump.starts_with(dump_prefix)) return false;
  size_t at = dump_prefix.size();
  auto field = [&dump, &at](std::string* into) {
    if (dump.size() - at < 4) return false;
    const int32_t n = get32(reinterpret_cast<const uint8_t*>(dump.data()) + at);
    at += 4;
    if (n < 0 || dump.size() - at < static_cast<size_t>(n)) return false;
    into->assign(dump, at, static_cast<size_t>(n));
    at += static_cast<size_t>(n);
    return true;
  };
  while (at < dump.size()) {
    std::pair<std::string, std::string> record;
    if (!field(&record.first) || !field(&record.second)) return false;
    records->push_back(std::move(record));
  }
  return true;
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
