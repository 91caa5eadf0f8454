// In-memory files of the platform layer: the library works on them as on
// real files, the calls keep the system's contracts (open flags, access,
// locks, faults), and the crash simulator composes what a process death or a
// power loss leaves.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/support/flat_dump.h"
#include "tests/support/built_db.h"
#include "tests/support/temp_dir.h"
#include "tests/support/workload.h"
#include "vorn/core/platform.h"
#include "vorn/vorn.h"

namespace vorn::test {
namespace {

using platform::call;

std::vector<uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

std::vector<uint8_t> memory_bytes(const std::string& path) {
  std::vector<uint8_t> bytes;
  EXPECT_TRUE(platform::memory_file(path, &bytes)) << path;
  return bytes;
}

class MemoryFiles : public ::testing::Test {
 protected:
  void SetUp() override { platform::reset(); }
  void TearDown() override {
    platform::use_memory_files(false);
    platform::drop_memory_files();
    platform::reset();
  }
  temp_dir dir_;
};

// The calls of a run of the mixed workload, kind by kind, and the file it
// leaves.
struct run_result {
  std::vector<long> calls;
  std::vector<uint8_t> file;
};

run_result run_workload(const std::string& path, bool in_memory) {
  platform::use_memory_files(in_memory);
  platform::reset();
  // An in-memory file cannot be mapped: the writer of a real one is refused
  // its mapping too, and reads as the other does.
  if (!in_memory) platform::fail_nth(call::map, 1);
  vorn_db* db = vorn_open(path.c_str(), 512, VORN_OPEN_NEW, 0600, nullptr);
  EXPECT_NE(db, nullptr);
  if (db == nullptr) return {};
  for (const update_call& c : mixed_workload(512)) run_call(db, c);
  vorn_close(db);
  run_result r;
  for (int k = 0; k < static_cast<int>(call::count_); ++k) r.calls.push_back(platform::calls(static_cast<call>(k)));
  r.file = in_memory ? memory_bytes(path) : read_file(path);
  platform::use_memory_files(false);
  return r;
}

TEST_F(MemoryFiles, LibraryMakesTheSameCallsAndBytesAsOnARealFile) {
  const std::string path = dir_.path("w.db");
  const run_result real = run_workload(path, false);
  std::remove(path.c_str());
  const run_result memory = run_workload(path, true);
  EXPECT_FALSE(file_exists(path)) << "an in-memory run made a real file";
  EXPECT_EQ(memory.calls, real.calls);
  EXPECT_EQ(memory.file, real.file);

  // A reader on the in-memory file exports every pair, reading with pread
  // where a real file would be mapped.
  platform::use_memory_files(true);
  vorn_db* reader = vorn_open(path.c_str(), 0, VORN_OPEN_READ, 0, nullptr);
  ASSERT_NE(reader, nullptr) << vorn_strerror(vorn_errno);
  std::string dump;
  EXPECT_GT(dump_to_memory(reader, &dump), 0);
  vorn_close(reader);
  pair_list pairs;
  std::string why;
  ASSERT_TRUE(parse_dump(dump, &pairs, &why)) << why;
  pair_map expected;
  for (const update_call& c : mixed_workload(512)) model_call(expected, c);
  EXPECT_EQ(pair_map(pairs.begin(), pairs.end()), expected);
}

TEST_F(MemoryFiles, DescriptorsKeepTheSystemsContracts) {
  // A real descriptor opened before keeps reaching its file.
  const std::string real_path = dir_.path("real");
  write_file(real_path, bytes_of("real"));
  const int real_fd = platform::open(real_path.c_str(), O_RDONLY, 0);
  ASSERT_GE(real_fd, 0);
  platform::use_memory_files(true);

  EXPECT_EQ(platform::open("m", O_RDWR, 0), -1);
  EXPECT_EQ(errno, ENOENT);
  const int fd = platform::open("m", O_RDWR | O_CREAT, 0640);
  ASSERT_GE(fd, 0);
  // The system hands out descriptors below fs.nr_open only.
  long nr_open = 0;
  std::ifstream("/proc/sys/fs/nr_open") >> nr_open;
  ASSERT_GT(nr_open, 0);
  EXPECT_GE(fd, nr_open) << "a descriptor the system could hand out too";
  EXPECT_EQ(platform::open("m", O_RDWR | O_CREAT | O_EXCL, 0640), -1);
  EXPECT_EQ(errno, EEXIST);

  EXPECT_EQ(platform::write(fd, "abcdef", 6), 6);
  EXPECT_EQ(platform::lseek(fd, 2), 2);
  char got[8] = {};
  EXPECT_EQ(platform::read(fd, got, sizeof got), 4);
  EXPECT_EQ(std::string(got, 4), "cdef");
  EXPECT_EQ(platform::pread(fd, got, 3, 1), 3);
  EXPECT_EQ(std::string(got, 3), "bcd");
  EXPECT_EQ(platform::pread(real_fd, got, 4, 0), 4);
  EXPECT_EQ(std::string(got, 4), "real");
  EXPECT_EQ(platform::map(fd, 6), nullptr);

  // Planned faults apply as to real files.
  platform::fail_nth(call::write, 2);
  platform::fail_nth(call::write, 3, platform::fault_kind::short_);
  EXPECT_EQ(platform::write(fd, "gh", 2), -1);
  EXPECT_EQ(platform::write(fd, "gh", 2), 1);
  EXPECT_EQ(memory_bytes("m"), bytes_of("abcdefg"));

  platform::fake_block_size(128);
  platform::file_status st{};
  ASSERT_EQ(platform::fstat(fd, &st), 0);
  EXPECT_EQ(st.length, 7);
  EXPECT_EQ(st.block_size, 128);
  EXPECT_EQ(st.mode, 0640);
  EXPECT_EQ(platform::fchmod(fd, 0600), 0);
  ASSERT_EQ(platform::fstat(fd, &st), 0);
  EXPECT_EQ(st.mode, 0600);

  // Read-only descriptors neither write nor cut; O_TRUNC empties the file.
  const int reader = platform::open("m", O_RDONLY, 0);
  EXPECT_EQ(platform::write(reader, "x", 1), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(platform::ftruncate(reader, 0), -1);
  const int truncating = platform::open("m", O_RDWR | O_TRUNC, 0);
  EXPECT_EQ(memory_bytes("m"), std::vector<uint8_t>{});

  // Shared locks go together; an exclusive one conflicts with any other.
  EXPECT_EQ(platform::flock(fd, LOCK_SH | LOCK_NB), 0);
  EXPECT_EQ(platform::flock(reader, LOCK_SH | LOCK_NB), 0);
  EXPECT_EQ(platform::flock(truncating, LOCK_EX | LOCK_NB), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
  EXPECT_EQ(platform::flock(fd, LOCK_UN), 0);
  EXPECT_EQ(platform::close(reader), 0);
  EXPECT_EQ(platform::flock(truncating, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(platform::flock(fd, LOCK_SH | LOCK_NB), -1);
  EXPECT_EQ(platform::close(reader), -1);
  EXPECT_EQ(errno, EBADF);

  // Names: rename replaces, unlink removes, an open descriptor outlives both.
  EXPECT_EQ(platform::real_path("m"), "m");
  EXPECT_EQ(platform::rename("m", "n"), 0);
  EXPECT_EQ(platform::real_path("m"), "");
  EXPECT_EQ(platform::unlink("n"), 0);
  EXPECT_EQ(platform::unlink("n"), -1);
  EXPECT_EQ(platform::write(fd, "still", 5), 5);
  EXPECT_EQ(platform::close(fd), 0);
  EXPECT_EQ(platform::close(truncating), 0);
  EXPECT_EQ(platform::close(real_fd), 0);
}

TEST_F(MemoryFiles, CrashImagesKeepTheSyncedImageAndTheChangesSince) {
  platform::use_memory_files(true);
  const int fd = platform::open("c", O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(platform::write(fd, "abcd", 4), 4);
  ASSERT_EQ(platform::fdatasync(fd), 0);

  // The hook runs before each change and sync, which the file does not show
  // yet.
  std::vector<std::pair<call, long>> calls;
  std::vector<std::vector<uint8_t>> seen;
  platform::before_memory_change([&](call what, long n) {
    calls.emplace_back(what, n);
    seen.push_back(memory_bytes("c"));
  });
  platform::lseek(fd, 1);
  ASSERT_EQ(platform::write(fd, "XY", 2), 2);
  platform::lseek(fd, 6);
  ASSERT_EQ(platform::write(fd, "zz", 2), 2);  // past the end: a gap of zeros
  ASSERT_EQ(platform::ftruncate(fd, 7), 0);
  const std::string z(1, '\0');
  EXPECT_EQ(calls, (std::vector<std::pair<call, long>>{{call::write, 2}, {call::write, 3}, {call::ftruncate, 1}}));
  EXPECT_EQ(seen, (std::vector<std::vector<uint8_t>>{bytes_of("abcd"), bytes_of("aXYd"), bytes_of("aXYd" + z + z + "zz")}));

  platform::crash_image image;
  ASSERT_TRUE(platform::crash_image_of("c", &image));
  EXPECT_EQ(image.synced, bytes_of("abcd"));
  ASSERT_EQ(image.pending.size(), 3u);
  EXPECT_EQ(platform::after_process_death(image), bytes_of("aXYd" + z + z + "z"));
  EXPECT_EQ(memory_bytes("c"), platform::after_process_death(image));
  struct row {
    std::vector<bool> kept;
    std::string left;
  };
  const row rows[] = {
      {{false, false, false}, "abcd"},
      {{false, true, true}, "abcd" + z + z + "z"},
      {{true, false, true}, "aXYd" + z + z + z},  // the dropped extension leaves the cut's zeros
      {{true, true, false}, "aXYd" + z + z + "zz"},
      {{true, false, false}, "aXYd"},
  };
  for (const row& r : rows) EXPECT_EQ(platform::after_power_loss(image, r.kept), bytes_of(r.left));

  ASSERT_EQ(platform::fsync(fd), 0);
  EXPECT_EQ(calls.back(), std::make_pair(call::fsync, 1L));
  ASSERT_TRUE(platform::crash_image_of("c", &image));
  EXPECT_TRUE(image.pending.empty());
  EXPECT_EQ(image.synced, memory_bytes("c"));
  platform::reset();
  ASSERT_EQ(platform::write(fd, "!", 1), 1);
  EXPECT_EQ(calls.size(), 4u) << "reset() kept the hook";
  platform::drop_memory_files();
  EXPECT_EQ(platform::write(fd, "!", 1), -1);
  EXPECT_FALSE(platform::crash_image_of("c", &image));
}

}  // namespace
}  // namespace vorn::test
