/*
 * Fills a new database through a seeded random mix of replacing stores and deletes over a small
 * pool of keys.
 */
#include "tests/support/churn.h"

#include <gtest/gtest.h>

#include <random>

#include "tests/support/items.h"
#include "vorn/vorn.h"

namespace vorn::test {

void churn(const std::string& path, int32_t block, int calls) {
  vorn_db* db = vorn_open(path.c_str(), block, VORN_OPEN_NEW, 0640, nullptr);
  ASSERT_NE(db, nullptr);
  std::mt19937 rng(static_cast<unsigned>(block + calls));
  for (int i = 0; i < calls; ++i) {
    // Keys come from a pool of calls/2+1 names (101 for 200 calls), so they recur and get replaced
    // or deleted.
    const std::string k = "key" + std::to_string(rng() % (calls / 2 + 1));
    if (rng() % 3 == 0) {
      vorn_delete(db, item(k));
    } else {
      // On every 40th call a value may be up to twice the block size long; on other calls it stays
      // under 60 bytes.
      const std::string v(rng() % (i % 40 == 0 ? 2 * block : 60), static_cast<char>('a' + i % 26));
      ASSERT_EQ(vorn_store(db, item(k), item(v), VORN_REPLACE), 0);
    }
  }
  vorn_close(db);
}

}  // namespace vorn::test
