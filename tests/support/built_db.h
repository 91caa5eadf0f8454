// Tests on a database that db_builder lays out, and dumps into memory.
#ifndef VORN_TESTS_SUPPORT_BUILT_DB_H
#define VORN_TESTS_SUPPORT_BUILT_DB_H

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/db_builder.h"
#include "tests/support/flat_dump.h"
#include "tests/support/temp_dir.h"
#include "vorn/vorn.h"

namespace vorn::test {

// vorn_dump_stream of `db` into memory (vorn_export_stream with `flags` and
// `info` when either is given); the bytes go to *out. Returns what the call
// returned.
int dump_to_memory(vorn_db* db, std::string* out, int flags = 0, vorn_dump_info* info = nullptr);

// The pairs of the database file at `path` (opened without a lock and
// exported); a test failure, and no pairs, when it does not open or export.
std::map<std::string, std::string> pairs_at(const std::string& path);

// A test whose database db_builder lays out. open() writes and opens it;
// the platform layer's counters start from zero after the open. The handle
// is closed after the test.
class built_db_test : public ::testing::Test {
 protected:
  void open(const db_builder& b, int32_t flags = VORN_OPEN_READ);
  void TearDown() override;

  temp_dir dir_;
  vorn_db* db_ = nullptr;
};

}  // namespace vorn::test

#endif  // VORN_TESTS_SUPPORT_BUILT_DB_H
