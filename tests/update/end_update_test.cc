#include "vorn/update/end_update.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/fatal.h"
#include "tests/update/update_fixture.h"
#include "vorn/update/alloc.h"

namespace vorn::test {
namespace {

using platform::call;
using platform::fault_kind;

// One traced file call of end_update: "seek 512", "write 512", "sync".
std::vector<std::string> file_calls(const std::vector<platform::trace_record>& trace) {
  std::vector<std::string> out;
  for (const auto& t : trace) {
    if (t.what == call::lseek) out.push_back("seek " + std::to_string(t.arg));
    if (t.what == call::write) out.push_back("write " + std::to_string(t.arg));
    if (t.what == call::fsync || t.what == call::fdatasync) out.push_back("sync");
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
// at 0; each piece reaches the file only when marked. Every case moves
// eof_offset (space taken) and nothing else of the header, so the header is
// written once, before what may point into that space; a changed directory
// means a split, whose buckets are new space and go first. In sync mode a
// sync follows each step that a later one depends on, and the last.
TEST_F(EndUpdate, WritesEachMarkedPieceOnceInAnOrderACutCannotBreak) {
  const std::vector<marks_case> cases = {
      {"nothing marked", 0, 0, 0, 0, 0, {}},
      {"bucket only, sync on", 1, 0, 0, 0, 0, {"seek 1024", "write 512", "sync"}},
      {"bucket only, sync deferred", 1, 0, 0, 0, 1, {"seek 1024", "write 512"}},
      {"bucket and header, sync on", 1, 0, 0, 1, 0,
       {"seek 0", "write 512", "sync", "seek 1024", "write 512", "sync"}},
      {"directory and header, sync on", 0, 0, 1, 1, 0,
       {"seek 0", "write 512", "sync", "seek 512", "write 512", "sync"}},
      {"directory only, sync on", 0, 0, 1, 0, 0, {"seek 512", "write 512", "sync"}},
      {"directory only, sync deferred", 0, 0, 1, 0, 1, {"seek 512", "write 512"}},
      {"header only, sync deferred", 0, 0, 0, 1, 1, {"seek 0", "write 512"}},
      {"everything, sync on", 1, 1, 1, 1, 0,
       {"seek 1024", "write 512", "seek 0", "write 512", "sync", "seek 512", "write 512", "sync"}},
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
  int32_t code;
  bool header_reaches_file;
  bool dir_reaches_file;  // (a short write still moves all but the last byte)
};

// Directory and header marked, eof_offset moved: the header takes space and
// gives none back, so it is written first (1st seek/write), then the
// directory (2nd). A fault ends the call; what came before is in the file,
// nothing after it is.
TEST_F(EndUpdate, EachFailedSeekOrWriteEndsTheCallAndLaterPiecesAreNotWritten) {
  const std::vector<io_fault> faults = {
      {call::lseek, 1, fault_kind::fail, "lseek error", VORN_E_SEEK, false, false},
      {call::lseek, 1, fault_kind::short_, "lseek error", VORN_E_SEEK, false, false},
      {call::write, 1, fault_kind::fail, "write error", VORN_E_WRITE, false, false},
      {call::lseek, 2, fault_kind::short_, "lseek error", VORN_E_SEEK, true, false},
      {call::write, 2, fault_kind::fail, "write error", VORN_E_WRITE, true, false},
      {call::write, 2, fault_kind::short_, "write error", VORN_E_WRITE, true, true},
      {call::fdatasync, 1, fault_kind::fail, "write error", VORN_E_WRITE, true, false},
      {call::fdatasync, 2, fault_kind::fail, "write error", VORN_E_WRITE, true, true},
  };
  // What the handle holds of the file on disk, put back with the file after
  // each case.
  const std::vector<uint8_t> disk_header(db_->disk_header, db_->disk_header + 512);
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
    EXPECT_TRUE(ended_with(catch_fatal(db_, [this] { end_update(db_); }), fault.message, fault.code, true));
    platform::reset();
    std::vector<uint8_t> f = file();
    EXPECT_EQ(get32(f.data() + 512) == 0x12345678, fault.dir_reaches_file);
    EXPECT_EQ(db_header(f.data()).eof_offset() == 0x7000, fault.header_reaches_file);
    write_file(path_, original);
    std::copy(disk_header.begin(), disk_header.end(), db_->disk_header);
  }
}

// A call that both takes space from the header (eof_offset, a span of its
// table) and gives some back (a replaced record's extent): the header is
// written twice around the bucket that switches to the new record. A cut
// before the last write finds a header that lists neither the taken span
// nor the given one, with eof_offset already moved.
TEST_F(EndUpdate, AHeaderThatTakesAndGivesIsWrittenBeforeAndAfterTheSwitch) {
  const db_header h = header();
  int32_t count = 0;
  insert_span(100, 3000, h.spans(), count, 0);
  insert_span(200, 4000, h.spans(), count, 0);
  h.set_count(count);
  db_->header_dirty = 1;
  end_update(db_);
  const std::vector<uint8_t> before = file();

  count = h.count();
  (void)take_span(150, h.spans(), count);         // taken: {200, 4000}
  insert_span(60, 5000, h.spans(), count, 0);     // given: {60, 5000}
  h.set_count(count);
  h.set_eof_offset(h.eof_offset() + 512);
  bucket(cur()).set_local_bits(bucket(cur()).local_bits() + 1);
  db_->header_dirty = 1;
  db_->bucket_dirty = 1;

  std::vector<platform::trace_record> trace;
  platform::reset();
  platform::trace_into(&trace);
  const std::vector<uint8_t> mem_header(db_->header, db_->header + 512);
  const std::vector<uint8_t> mem_disk_header(db_->disk_header, db_->disk_header + 512);
  const std::vector<uint8_t> mem_bucket(cur(), cur() + 512);
  // The cut comes at the last write.
  platform::fail_nth(call::write, 3);
  EXPECT_TRUE(ended_with(catch_fatal(db_, [this] { end_update(db_); }), "write error", VORN_E_WRITE, true));
  // The same end of update again, from the handle as it was before the cut.
  std::copy(mem_disk_header.begin(), mem_disk_header.end(), db_->disk_header);
  std::copy(mem_bucket.begin(), mem_bucket.end(), cur());
  db_->header_dirty = 1;
  db_->bucket_dirty = 1;
  trace.clear();
  const std::vector<uint8_t> cut = file();
  const db_header on_disk(const_cast<uint8_t*>(cut.data()));
  EXPECT_EQ(on_disk.eof_offset(), h.eof_offset());
  ASSERT_EQ(on_disk.count(), 1);
  EXPECT_EQ(span_at(on_disk.spans(), 0).offset, 3000);
  EXPECT_EQ(bucket(const_cast<uint8_t*>(cut.data()) + 1024).local_bits(), bucket(cur()).local_bits());

  platform::reset();
  platform::trace_into(&trace);
  end_update(db_);
  platform::trace_into(nullptr);
  EXPECT_EQ(file_calls(trace), (std::vector<std::string>{"seek 0", "write 512", "seek 1024", "write 512", "seek 0",
                                                          "write 512"}));
  const std::vector<uint8_t> after = file();
  EXPECT_EQ(std::vector<uint8_t>(after.begin(), after.begin() + 512), mem_header);
  EXPECT_NE(after, before);
}

// A directory offset of -1 (only a damaged header can hold one) must not
// count as landing when the failed positioning also returns -1: the
// directory would be written wherever the file happened to stand.
TEST_F(EndUpdate, ADirectoryAtOffsetMinusOneEndsTheCallWithASeekErrorAndWritesNothing) {
  const std::vector<uint8_t> before = file();
  set_dir_entry(db_, 0, 0x12345678);
  header().set_dir_offset(-1);
  db_->dir_dirty = 1;
  db_->header_dirty = 1;
  platform::reset();
  EXPECT_TRUE(ended_with(catch_fatal(db_, [this] { end_update(db_); }), "lseek error", VORN_E_SEEK, true));
  EXPECT_EQ(file(), before);
}

}  // namespace
}  // namespace vorn::test
