#include "vorn/update/end_update.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/update/update_fixture.h"

namespace vorn::test {
namespace {

using platform::call;
using platform::fault_kind;

// One traced file call of end_update: "seek 512", "write 512", "fsync".
std::vector<std::string> file_calls(const std::vector<platform::trace_record>& trace) {
  std::vector<std::string> out;
  for (const auto& t : trace) {
    if (t.what == call::lseek) out.push_back("seek " + std::to_string(t.arg));
    if (t.what == call::write) out.push_back("write " + std::to_string(t.arg));
    if (t.what == call::fsync) out.push_back("fsync");
  }
  return out;
}

class EndUpdate : public writer_test {
 protected:
  // Gives cache slot `index` a bucket of its own at `offset`, filled with
  // `fill` bytes so the test can find it in the file.
  void hold_bucket(int32_t index, int32_t offset, uint8_t fill) {
    cache_slot& s = db_->slots[index];
    std::memset(s.bucket, fill, 512);
    s.bucket_offset = offset;
  }
};

struct marks_case {
  const char* name;
  uint8_t bucket, others, dir, hdr;
  int32_t defer_sync;
  std::vector<std::string> calls;
};

// The current bucket lies at 1024 (slot 0), the directory at 512, the header
// at 0; each piece reaches the file only when marked, in this order.
TEST_F(EndUpdate, WritesEachMarkedPieceOnceInOrderWithAtMostOneSync) {
  const std::vector<marks_case> cases = {
      {"nothing marked", 0, 0, 0, 0, 0, {}},
      {"bucket only, sync on", 1, 0, 0, 0, 0, {"seek 1024", "write 512"}},
      {"directory and header, sync on", 0, 0, 1, 1, 0, {"seek 512", "write 512", "seek 0", "write 512", "fsync"}},
      {"directory only, sync on", 0, 0, 1, 0, 0, {"seek 512", "write 512", "fsync"}},
      {"directory only, sync deferred", 0, 0, 1, 0, 1, {"seek 512", "write 512"}},
      {"header only, sync deferred", 0, 0, 0, 1, 1, {"seek 0", "write 512"}},
      {"everything, sync on", 1, 1, 1, 1, 0,
       {"seek 1024", "write 512", "seek 512", "write 512", "seek 0", "write 512", "fsync"}},
  };
  for (const marks_case& c : cases) {
    SCOPED_TRACE(c.name);
    // In-memory changes that the file must show afterwards.
    header().set_eof_offset(header().eof_offset() + 512);
    set_dir_entry(db_, 5, dir_entry(db_, 5) + 1);
    bucket(cur()).set_local_bits(bucket(cur()).local_bits() + 1);
    const std::vector<uint8_t> before = file();

    db_->bucket_dirty = c.bucket;
    db_->others_dirty = c.others;
    db_->dir_dirty = c.dir;
    db_->header_dirty = c.hdr;
    db_->defer_sync = c.defer_sync;
    std::vector<platform::trace_record> trace;
    platform::reset();
    platform::trace_into(&trace);
    end_update(db_);
    platform::trace_into(nullptr);

    EXPECT_EQ(file_calls(trace), c.calls);
    EXPECT_EQ(db_->bucket_dirty + db_->others_dirty + db_->dir_dirty + db_->header_dirty, 0);
    const std::vector<uint8_t> after = file();
    auto piece = [](const std::vector<uint8_t>& f, size_t off) {
      return std::vector<uint8_t>(f.begin() + static_cast<long>(off), f.begin() + static_cast<long>(off) + 512);
    };
    const std::vector<uint8_t> mem_header(db_->header, db_->header + 512);
    const std::vector<uint8_t> mem_dir(db_->dir, db_->dir + 512);
    const std::vector<uint8_t> mem_bucket(cur(), cur() + 512);
    EXPECT_EQ(piece(after, 0), c.hdr ? mem_header : piece(before, 0));
    EXPECT_EQ(piece(after, 512), c.dir ? mem_dir : piece(before, 512));
    EXPECT_EQ(piece(after, 1024), c.bucket ? mem_bucket : piece(before, 1024));
  }
}

TEST_F(EndUpdate, CurrentSlotFirstThenOtherDirtySlotsInAscendingOrder) {
  hold_bucket(2, 4096, 0x22);
  hold_bucket(7, 8192, 0x77);
  db_->slots[2].dirty = 1;
  db_->slots[7].dirty = 1;
  db_->slots[7].entry_cache.entry_index = 3;
  db_->cur_slot = &db_->slots[7];
  db_->cur_bucket = db_->slots[7].bucket;
  db_->bucket_dirty = 1;
  db_->others_dirty = 1;

  std::vector<platform::trace_record> trace;
  platform::trace_into(&trace);
  end_update(db_);
  platform::trace_into(nullptr);

  EXPECT_EQ(file_calls(trace), (std::vector<std::string>{"seek 8192", "write 512", "seek 4096", "write 512"}));
  EXPECT_EQ(db_->slots[2].dirty + db_->slots[7].dirty, 0);
  EXPECT_EQ(db_->slots[7].entry_cache.entry_index, -1);
  const std::vector<uint8_t> f = file();
  ASSERT_EQ(f.size(), 8192u + 512u);
  EXPECT_EQ(f[4096], 0x22);
  EXPECT_EQ(f[4096 + 511], 0x22);
  EXPECT_EQ(f[8192], 0x77);
}

TEST_F(EndUpdate, BucketMarkStaysWithoutACurrentSlot) {
  platform::reset();
  db_->cur_slot = nullptr;
  db_->bucket_dirty = 1;
  db_->others_dirty = 1;  // no slot is dirty: nothing to write, mark cleared
  end_update(db_);
  EXPECT_EQ(platform::calls(call::write), 0);
  EXPECT_EQ(db_->bucket_dirty, 1);
  EXPECT_EQ(db_->others_dirty, 0);
}

struct io_fault {
  call what;
  long nth;
  fault_kind kind;
  const char* message;
  bool dir_reaches_file;  // (a short write still moves all but the last byte)
};

// Directory and header marked: the 1st seek/write is the directory's, the
// 2nd the header's. A fault stops everything after it; what came before is
// in the file.
TEST_F(EndUpdate, EachFailedSeekOrWriteIsFatalAndLaterPiecesAreNotWritten) {
  const std::vector<io_fault> faults = {
      {call::lseek, 1, fault_kind::fail, "vorn fatal: lseek error\n", false},
      {call::lseek, 1, fault_kind::short_, "vorn fatal: lseek error\n", false},
      {call::write, 1, fault_kind::fail, "vorn fatal: write error\n", false},
      {call::write, 1, fault_kind::short_, "vorn fatal: write error\n", true},
      {call::lseek, 2, fault_kind::short_, "vorn fatal: lseek error\n", true},
      {call::write, 2, fault_kind::fail, "vorn fatal: write error\n", true},
  };
  for (const io_fault& fault : faults) {
    SCOPED_TRACE(std::to_string(static_cast<int>(fault.what)) + " #" + std::to_string(fault.nth));
    std::vector<uint8_t> original = file();
    set_dir_entry(db_, 0, 0x12345678);
    header().set_eof_offset(0x7000);
    db_->dir_dirty = 1;
    db_->header_dirty = 1;
    db_->defer_sync = 0;
    platform::reset();
    platform::fail_nth(fault.what, fault.nth, fault.kind);
    EXPECT_EXIT(end_update(db_), ::testing::ExitedWithCode(1), fault.message);
    platform::reset();
    std::vector<uint8_t> f = file();
    EXPECT_EQ(get32(f.data() + 512) == 0x12345678, fault.dir_reaches_file);
    EXPECT_NE(db_header(f.data()).eof_offset(), 0x7000);
    write_file(path_, original);
  }
}

// A directory offset of -1 (only a damaged header can hold one) must not
// count as landing when the failed positioning also returns -1: the
// directory would be written wherever the file happened to stand.
TEST_F(EndUpdate, ADirectoryAtOffsetMinusOneIsAFatalSeekAndWritesNothing) {
  const std::vector<uint8_t> before = file();
  set_dir_entry(db_, 0, 0x12345678);
  header().set_dir_offset(-1);
  db_->dir_dirty = 1;
  db_->header_dirty = 1;
  platform::reset();
  EXPECT_EXIT(end_update(db_), ::testing::ExitedWithCode(1), "vorn fatal: lseek error\n");
  EXPECT_EQ(file(), before);
}

}  // namespace
}  // namespace vorn::test
