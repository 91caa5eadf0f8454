// The loader in the library: memory, read failures, a reader's handle and
// the pairs stored before a failure. (What each malformed dump gives is
// tested through vornimport.)
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/core/core_fixture.h"
#include "tests/support/built_db.h"
#include "tests/support/flat_dump.h"
#include "tests/update/update_fixture.h"

namespace vorn::test {
namespace {

std::string le32(int32_t v) {
  uint8_t b[4];
  put32(b, v);
  return std::string(reinterpret_cast<const char*>(b), 4);
}

// vorn_load_stream of `bytes` through an in-memory stream.
int64_t load(vorn_db* db, const std::string& bytes, int flags, vorn_load_error* error) {
  std::string copy = bytes;
  FILE* in = fmemopen(copy.data(), copy.size(), "rb");
  const int64_t result = vorn_load_stream(db, in, flags, error);
  std::fclose(in);
  return result;
}

// A length field may promise up to 2 GiB; the buffer grows only as bytes
// arrive, so a short input costs no allocation of that size.
TEST_F(writer_test, ALengthPromisingMoreThanTheInputTakesNoMemoryForIt) {
  std::vector<platform::trace_record> trace;
  platform::trace_into(&trace);
  const std::string dump = dump_prefix + le32(5) + "abcde" + le32(INT32_MAX - 5) + std::string(300000, 'x');
  vorn_load_error error{};
  EXPECT_EQ(load(db_, dump, VORN_INSERT, &error), -1);
  platform::trace_into(nullptr);
  EXPECT_EQ(vorn_errno, VORN_E_ILLEGAL_DATA);
  EXPECT_STREQ(error.reason, "value cut short");
  EXPECT_EQ(error.offset, 161);
  EXPECT_LE(largest_alloc(trace), 2 * 300000);
}

TEST_F(writer_test, LoadedPairsStayAndEachFailureHasItsCode) {
  const std::string two = make_dump({{"a", "1"}, {"b", std::string(70000, 'v')}});
  vorn_load_error error{};
  EXPECT_EQ(load(db_, two, VORN_INSERT, &error), 2);
  EXPECT_EQ(vorn_errno, VORN_OK);
  EXPECT_EQ(load(db_, make_dump({{"c", "3"}, {"a", "9"}}), VORN_INSERT, &error), -1);
  EXPECT_EQ(vorn_errno, VORN_E_CANT_REPLACE);
  EXPECT_EQ(error.offset, static_cast<int64_t>(dump_prefix.size()) + 10);  // the record of "a"
  EXPECT_EQ(error.reason, nullptr);
  EXPECT_EQ(load(db_, make_dump({{"a", "9"}}), VORN_REPLACE, &error), 1);

  // A stream that cannot be read.
  FILE* unreadable = std::fopen(dir_.path("write-only").c_str(), "wb");
  ASSERT_NE(unreadable, nullptr);
  EXPECT_EQ(vorn_load_stream(db_, unreadable, VORN_INSERT, &error), -1);
  EXPECT_EQ(vorn_errno, VORN_E_READ);
  std::fclose(unreadable);

  vorn_close(db_);
  db_ = nullptr;
  const file_report r = check_file(file());
  EXPECT_TRUE(r.problems.empty()) << r.text();
  EXPECT_EQ(r.pairs, (std::map<std::string, std::string>{{"a", "9"}, {"b", std::string(70000, 'v')}, {"c", "3"}}));

  vorn_db* reader = vorn_open(path_.c_str(), 0, VORN_OPEN_READ, 0600, nullptr);
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(load(reader, make_dump({{"d", "4"}}), VORN_INSERT, &error), -1);
  EXPECT_EQ(vorn_errno, VORN_E_READER_STORE);
  vorn_close(reader);
}

}  // namespace
}  // namespace vorn::test
