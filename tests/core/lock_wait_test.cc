// vorn_set_lock_wait: vorn_open, vorn_load and vorn_rebuild wait for a lock
// that another holder keeps, up to the thread's setting, and then fail as
// they do without waiting.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/flat_dump.h"
#include "tests/support/temp_dir.h"
#include "vorn/vorn.h"

namespace vorn::test {
namespace {

// A lock on `path` through a descriptor of its own, as another process
// holds it; given up by release(), or after `after_ms` on a thread of its own.
class held_lock {
 public:
  held_lock(const std::string& path, int operation) : fd_(::open(path.c_str(), O_RDONLY)) {
    EXPECT_EQ(::flock(fd_, operation | LOCK_NB), 0);
  }
  ~held_lock() {
    if (releaser_.joinable()) releaser_.join();
    release();
  }
  held_lock(const held_lock&) = delete;
  held_lock& operator=(const held_lock&) = delete;
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void release_after(int after_ms) {
    releaser_ = std::thread([this, after_ms] {
      std::this_thread::sleep_for(std::chrono::milliseconds(after_ms));
      release();
    });
  }

 private:
  int fd_;
  std::thread releaser_;
};

double seconds_of(const std::function<void()>& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct locked_call {
  const char* name;
  int lock;               // what the other holder takes
  int32_t refused;        // vorn_errno when the wait runs out
  std::function<bool()> call;  // true when it got through
};

TEST(LockWait, WaitsUpToTheSettingThenFailsAsWithout) {
  temp_dir dir;
  const std::string path = dir.path("db");
  vorn_db* made = vorn_open(path.c_str(), 512, VORN_OPEN_NEW, 0600, nullptr);
  ASSERT_NE(made, nullptr);
  vorn_close(made);
  auto opens = [&](int32_t mode) {
    vorn_db* db = vorn_open(path.c_str(), 0, mode, 0600, nullptr);
    if (db == nullptr) return false;
    vorn_close(db);
    return true;
  };
  int key = 0;
  const std::vector<locked_call> calls = {
      {"reader's open", LOCK_EX, VORN_E_CANT_READ, [&] { return opens(VORN_OPEN_READ); }},
      {"writer's open", LOCK_SH, VORN_E_CANT_WRITE, [&] { return opens(VORN_OPEN_WRITE); }},
      {"rebuild", LOCK_SH, VORN_E_CANT_WRITE, [&] { return vorn_rebuild(path.c_str(), VORN_OPEN_WRITE, nullptr) == 0; }},
      {"load", LOCK_SH, VORN_E_CANT_WRITE,
       [&] {
         std::string dump = make_dump({{"k" + std::to_string(key++), "v"}});
         FILE* in = fmemopen(dump.data(), dump.size(), "rb");
         const int64_t n = vorn_load(path.c_str(), 0, VORN_OPEN_CREATE, 0600, nullptr, in, VORN_INSERT, nullptr);
         std::fclose(in);
         return n == 1;
       }},
  };
  for (const locked_call& c : calls) {
    SCOPED_TRACE(c.name);
    {
      held_lock other(path, c.lock);
      EXPECT_EQ(vorn_set_lock_wait(0), 0);
      EXPECT_LT(seconds_of([&] { EXPECT_FALSE(c.call()); }), 0.1);
      EXPECT_EQ(vorn_errno, c.refused);
      vorn_set_lock_wait(300);
      EXPECT_GE(seconds_of([&] { EXPECT_FALSE(c.call()); }), 0.29);
      EXPECT_EQ(vorn_errno, c.refused);
      EXPECT_EQ(vorn_set_lock_wait(20000), 300);
      other.release_after(200);
      const double waited = seconds_of([&] { EXPECT_TRUE(c.call()) << vorn_strerror(vorn_errno); });
      EXPECT_GE(waited, 0.15);
      EXPECT_LT(waited, 10.0);
    }
    vorn_set_lock_wait(0);
    EXPECT_TRUE(c.call()) << "a free lock";
  }
}

// The setting belongs to the thread that made it.
TEST(LockWait, IsTheCallingThreadsOwn) {
  vorn_set_lock_wait(1234);
  int32_t other = -1;
  std::thread([&] { other = vorn_set_lock_wait(0); }).join();
  EXPECT_EQ(other, 0);
  EXPECT_EQ(vorn_set_lock_wait(0), 1234);
}

}  // namespace
}  // namespace vorn::test
