// Helpers shared by the tests of opening, closing and the file format.
#ifndef VORN_TESTS_CORE_CORE_FIXTURE_H
#define VORN_TESTS_CORE_CORE_FIXTURE_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "vorn/core/format.h"
#include "vorn/core/platform.h"
#include "vorn/vorn.h"

namespace vorn::test {

// Descriptors this process has open.
inline int open_fd_count() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// True when nobody holds a lock on the file: a new descriptor gets an
// exclusive lock without waiting.
inline bool lock_is_free(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return true;  // no file, no lock
  bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

// Takes a lock on a file through a descriptor of its own, as another
// process would; released when it goes out of scope.
class foreign_lock {
 public:
  foreign_lock(const std::string& path, int operation) : fd_(::open(path.c_str(), O_RDONLY)) {
    locked_ = fd_ >= 0 && ::flock(fd_, operation | LOCK_NB) == 0;
  }
  ~foreign_lock() {
    if (fd_ >= 0) ::close(fd_);
  }
  foreign_lock(const foreign_lock&) = delete;
  foreign_lock& operator=(const foreign_lock&) = delete;
  bool locked() const { return locked_; }

 private:
  int fd_;
  bool locked_ = false;
};

// Remembers the descriptors and heap blocks that exist now, to check later
// that an open/close (or a failed open) left nothing behind.
class leak_check {
 public:
  leak_check() : fds_(open_fd_count()), blocks_(platform::live_allocations()) {}
  void expect_clean() const {
    EXPECT_EQ(open_fd_count(), fds_) << "a descriptor stayed open";
    EXPECT_EQ(platform::live_allocations(), blocks_) << "a buffer was not released";
  }

 private:
  int fds_;
  long blocks_;
};

// Largest single allocation in a trace.
inline int64_t largest_alloc(const std::vector<platform::trace_record>& trace) {
  int64_t largest = 0;
  for (const auto& r : trace) {
    if (r.what == platform::call::alloc) largest = std::max(largest, r.arg);
  }
  return largest;
}

// Expected figures of a freshly created database of block size B.
struct fresh_figures {
  int32_t block_size;
  int32_t dir_bits;
  int32_t dir_entries;
  int32_t bucket_capacity;
  int32_t header_capacity;
  size_t file_length;
  int32_t eof_offset;
};

inline constexpr fresh_figures fresh_512{512, 7, 128, 22, 58, 1536, 2048};
inline constexpr fresh_figures fresh_1024{1024, 8, 256, 48, 122, 3072, 4096};
inline constexpr fresh_figures fresh_4096{4096, 10, 1024, 201, 506, 12288, 16384};

// Checks every specified field of a fresh database file.
inline void expect_fresh_layout(std::vector<uint8_t> bytes, const fresh_figures& f) {
  const int32_t b = f.block_size;
  ASSERT_EQ(bytes.size(), f.file_length);
  db_header h(bytes.data());
  EXPECT_EQ(h.magic(), 0x13579ACE);
  EXPECT_EQ(bytes[0], 0xCE);
  EXPECT_EQ(bytes[3], 0x13);
  EXPECT_EQ(h.block_size(), b);
  EXPECT_EQ(h.dir_offset(), b);
  EXPECT_EQ(h.dir_bytes(), b);
  EXPECT_EQ(h.dir_bits(), f.dir_bits);
  EXPECT_EQ(h.bucket_bytes(), b);
  EXPECT_EQ(h.bucket_capacity(), f.bucket_capacity);
  EXPECT_EQ(h.eof_offset(), f.eof_offset);
  EXPECT_EQ(h.capacity(), f.header_capacity);
  EXPECT_EQ(h.count(), 0);
  EXPECT_EQ(h.next_table_offset(), 0);

  int32_t wrong_dir = 0;
  for (int32_t i = 0; i < f.dir_entries; ++i) {
    if (get32(bytes.data() + b + 4 * i) != 2 * b) ++wrong_dir;
  }
  EXPECT_EQ(wrong_dir, 0) << "directory entries not naming the bucket at " << 2 * b;

  bucket bkt(bytes.data() + 2 * b);
  EXPECT_EQ(bkt.free_count(), 1);
  free_span s = span_at(bkt.free_spans(), 0);
  EXPECT_EQ(s.size, b);
  EXPECT_EQ(s.offset, 3 * b);
  EXPECT_EQ(bkt.local_bits(), 0);
  EXPECT_EQ(bkt.entry_count(), 0);
  int32_t occupied = 0;
  for (int32_t i = 0; i < f.bucket_capacity; ++i) {
    if (bkt.entry(i).hash() != -1) ++occupied;
  }
  EXPECT_EQ(occupied, 0) << "entry slots whose hash is not -1";
}

// Creates a database with block size B at `path` and returns its bytes.
inline std::vector<uint8_t> make_database(const std::string& path, int32_t block_size) {
  vorn_db* db = vorn_open(path.c_str(), block_size, VORN_OPEN_CREATE, 0600, nullptr);
  EXPECT_NE(db, nullptr) << vorn_strerror(vorn_errno);
  if (db != nullptr) vorn_close(db);
  return read_file(path);
}

}  // namespace vorn::test

#endif  // VORN_TESTS_CORE_CORE_FIXTURE_H
