/*
 * Creates a fresh database of 512-byte blocks, checks that the closed file is three such blocks
 * long, then reopens it for reading and finds no first key.
 */
#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include "vorn/vorn.h"

TEST(Smoke, CreateAndReopen) {
  vorn::test::temp_dir dir;
  vorn_db* db = vorn_open(dir.path("a.db").c_str(), 512, VORN_OPEN_CREATE, 0600, nullptr);
  ASSERT_NE(db, nullptr);
  vorn_close(db);
  EXPECT_EQ(vorn::test::read_file(dir.path("a.db")).size(), 1536u);
  db = vorn_open(dir.path("a.db").c_str(), 0, VORN_OPEN_READ, 0600, nullptr);
  ASSERT_NE(db, nullptr);
  vorn_item k = vorn_first_key(db);
  EXPECT_EQ(k.bytes, nullptr);
  vorn_close(db);
}
