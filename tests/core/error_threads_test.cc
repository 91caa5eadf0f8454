// vorn_errno belongs to the thread that reads it: two threads, each on a
// handle of its own, see only their own codes however their calls interleave.
#include <gtest/gtest.h>

#include <barrier>
#include <cstdlib>
#include <string>
#include <thread>

#include "vorn/vorn.h"

namespace vorn::test {
namespace {

const std::string example = std::string(VORN_SOURCE_DIR) + "/examples/example.vorn";

vorn_item item(const char* text) { return {const_cast<char*>(text), static_cast<int32_t>(std::char_traits<char>::length(text))}; }

// Fetches `key` and tells whether it was found; the copy is freed.
bool fetch(vorn_db* db, const char* key) {
  vorn_item value = vorn_fetch(db, item(key));
  std::free(value.bytes);
  return value.bytes != nullptr;
}

TEST(ErrorThreads, EachThreadSeesOnlyItsOwnCode) {
  // The main thread's code stays its own and is not a new thread's start.
  ASSERT_EQ(vorn_open("/nonexistent/vorn/threads", 0, VORN_OPEN_READ, 0600, nullptr), nullptr);
  ASSERT_EQ(vorn_errno, VORN_E_OPEN);

  // The steps run in turn, one thread at a time, between the barriers.
  std::barrier step(2);
  int32_t a_at_start = -1, a_after_b = -1, b_after_a = -1;
  std::thread a([&] {
    a_at_start = vorn_errno;
    vorn_db* db = vorn_open(example.c_str(), 0, VORN_OPEN_READ, 0600, nullptr);
    EXPECT_NE(db, nullptr);
    EXPECT_FALSE(fetch(db, "no such key"));  // A: 15
    step.arrive_and_wait();
    step.arrive_and_wait();                  // B: 0, then 8
    a_after_b = vorn_errno;
    EXPECT_TRUE(fetch(db, "item-042"));      // A: 0
    step.arrive_and_wait();
    vorn_close(db);
  });
  std::thread b([&] {
    vorn_db* db = vorn_open(example.c_str(), 0, VORN_OPEN_READ, 0600, nullptr);
    EXPECT_NE(db, nullptr);
    step.arrive_and_wait();
    EXPECT_TRUE(fetch(db, "item-007"));
    EXPECT_EQ(vorn_open("/dev/null", 0, VORN_OPEN_READ, 0600, nullptr), nullptr);
    step.arrive_and_wait();
    step.arrive_and_wait();
    b_after_a = vorn_errno;
    vorn_close(db);
  });
  a.join();
  b.join();

  EXPECT_EQ(a_at_start, VORN_OK);
  EXPECT_EQ(a_after_b, VORN_E_NOT_FOUND);
  EXPECT_EQ(b_after_a, VORN_E_EMPTY);
  EXPECT_EQ(vorn_errno, VORN_E_OPEN);
}

}  // namespace
}  // namespace vorn::test
