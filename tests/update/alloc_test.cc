/*
 * Tests the free-space allocator, first through the span-array primitives take_span and
 * insert_span on plain byte arrays, then through alloc_space, free_space, push_free_table,
 * pop_free_table and rebalance_spans on a fresh 512-byte database from writer_test. Free spans
 * live in three places: the current bucket's list, the header's table and a chain of free-table
 * blocks linked from the header's next_table_offset. The cases steer between them through
 * db_->header_dirty, bucket_dirty, free_to_header and merge_free. Results are read both in memory
 * and, after to_file ends the update, from the file. Failures are injected with platform::fail_nth
 * and caught with catch_fatal, and the tests also check that the file, the header and the live
 * allocations stay unchanged.
 */
#include "vorn/update/alloc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/fatal.h"
#include "tests/update/update_fixture.h"
#include "vorn/update/end_update.h"

namespace vorn::test {
namespace {

using platform::call;
using platform::fault_kind;

// ---- The span-array operations, on plain byte arrays ----

struct array {
  // Zeroed room well beyond the four spans that the largest list here holds, so no primitive
  // writes past it.
  uint8_t bytes[8 * 64] = {};
  // Kept apart from the bytes because the primitives take the count by reference and update it as
  // they remove or insert.
  int32_t count = 0;
  explicit array(const spans& list) {
    write_spans(bytes, list);
    count = static_cast<int32_t>(list.size());
  }
  // Reads only `count` entries, so stale bytes that a removal leaves behind the last entry are not
  // seen.
  spans list() const { return read_spans(bytes, count); }
};

// The list is kept in ascending size order, so first fit in array order is the smallest span large
// enough. Want 15 skips {10, 100} and takes {20, 200}, leaving the equal {20, 300} in place, and
// the later spans shift down to close the gap.
TEST(TakeSpan, RemovesTheFirstSpanThatIsLargeEnough) {
  const spans start = {{10, 100}, {20, 200}, {20, 300}, {40, 400}};
  struct take_case {
    int32_t want;
    std::pair<int32_t, int32_t> taken;
    spans left;
  };
  // Want 41 is more than the largest size, 40, so {0, 0} comes back and the list is untouched.
  const std::vector<take_case> cases = {
      {15, {20, 200}, {{10, 100}, {20, 300}, {40, 400}}},
      {0, {10, 100}, {{20, 200}, {20, 300}, {40, 400}}},  // want 0: the smallest
      {40, {40, 400}, {{10, 100}, {20, 200}, {20, 300}}},
      {41, {0, 0}, start},  // nothing large enough
  };
  for (const take_case& c : cases) {
    SCOPED_TRACE(c.want);
    array a(start);
    const free_span s = take_span(c.want, a.bytes, a.count);
    EXPECT_EQ(std::make_pair(s.size, s.offset), c.taken);
    EXPECT_EQ(a.list(), c.left);
  }
  // A count of zero or a negative count is treated as an empty list: nothing is read, {0, 0} is
  // returned and the count stays as it was.
  for (int32_t count : {0, -1}) {
    array a(start);
    a.count = count;
    const free_span s = take_span(1, a.bytes, a.count);
    EXPECT_EQ(std::make_pair(s.size, s.offset), std::make_pair(0, 0));
    EXPECT_EQ(a.count, count);
  }
}

TEST(InsertSpan, KeepsSizeOrderOrJoinsTheFirstNeighbour) {
  // Extents 100..110 and 200..220.
  const spans start = {{10, 100}, {20, 200}};
  struct insert_case {
    const char* name;
    int32_t size, offset, merge;
    int result;
    spans after;
  };
  const std::vector<insert_case> cases = {
      {"4 bytes are dropped", 4, 500, 0, 0, start},
      {"5 bytes are kept", 5, 500, 0, 1, {{5, 500}, {10, 100}, {20, 200}}},
      {"equal size goes first", 20, 600, 0, 1, {{10, 100}, {20, 600}, {20, 200}}},
      {"largest goes last", 30, 700, 0, 1, {{10, 100}, {20, 200}, {30, 700}}},
      {"no joining without merge", 5, 110, 0, 1, {{5, 110}, {10, 100}, {20, 200}}},
      {"joins the span it follows", 5, 110, 1, 1, {{15, 100}, {20, 200}}},
      {"joins the span it precedes", 5, 195, 1, 1, {{10, 100}, {25, 195}}},
      {"between two: the first in array order only", 90, 110, 1, 1, {{100, 100}, {20, 200}}},
      {"no neighbour: inserted by size", 15, 900, 1, 1, {{10, 100}, {15, 900}, {20, 200}}},
  };
  for (const insert_case& c : cases) {
    SCOPED_TRACE(c.name);
    array a(start);
    EXPECT_EQ(insert_span(c.size, c.offset, a.bytes, a.count, c.merge), c.result);
    EXPECT_EQ(a.list(), c.after);
  }
}

// Because an equal size goes in front, the 64-byte spans end up ordered 3000, 2000, 1000, with the
// 8-byte span before them. take_span(64) skips the 8 and takes 3000, so the most recently freed of
// equal sizes is reused first.
TEST(InsertSpan, AmongEqualSizesTheLastInsertedIsTakenFirst) {
  array a({});
  for (int32_t offset : {1000, 2000, 3000}) insert_span(64, offset, a.bytes, a.count, 0);
  insert_span(8, 4000, a.bytes, a.count, 0);
  const free_span s = take_span(64, a.bytes, a.count);
  EXPECT_EQ(s.offset, 3000);
  EXPECT_EQ(a.list(), (spans{{8, 4000}, {64, 2000}, {64, 1000}}));
}

// ---- The allocator on a fresh 512-byte database ----
// Fresh layout: current bucket at 1024 with the span {512, 1536}, header
// table empty, no chain, eof_offset 2048.

class Alloc : public writer_test {
 protected:
  // Ends the update with the bucket marked too (the allocator leaves that
  // to its caller) and returns the header and bucket as the file holds them.
  std::vector<uint8_t> to_file() {
    db_->bucket_dirty = 1;
    end_update(db_);
    return file();
  }
  // In the fresh layout the current bucket sits at file offset 1024 and the header at offset 0.
  static spans file_bucket_spans(std::vector<uint8_t>& f) { return bucket_spans(f.data() + 1024); }
  static spans file_header_spans(std::vector<uint8_t>& f) { return header_spans(f.data()); }

  // Fills the header's table (capacity 58) with spans of the given sizes,
  // 100 bytes apart from `base` on, so that none touches another.
  void fill_header(const std::vector<int32_t>& sizes, int32_t base) {
    spans list;
    for (size_t i = 0; i < sizes.size(); ++i) list.emplace_back(sizes[i], base + 100 * static_cast<int32_t>(i));
    set_header_spans(db_->header, list);
  }
  // Writes a free-table block into the file at `offset`.
  void write_block(int32_t offset, int32_t count, int32_t next, const spans& list) {
    std::vector<uint8_t> block(free_table::table_bytes(58), 0);
    const free_table t(block.data());
    t.set_capacity(58);
    t.set_count(count);
    t.set_next_table_offset(next);
    write_spans(t.spans(), list);
    // Each call is checked, so a short seek or write fails the test instead of leaving a partial
    // block for later cases.
    ASSERT_EQ(platform::lseek(db_->fd, offset), offset);
    ASSERT_EQ(platform::write(db_->fd, block.data(), block.size()), static_cast<long>(block.size()));
  }
};

// Taking 100 bytes from 104 leaves 4, which is dropped. Taking them from 105 leaves 5 at 1536 +
// 100 = 1636. A bucket fit changes neither the header flag nor eof_offset.
TEST_F(Alloc, LeftoverOfFiveBytesIsKeptAndFourAreDropped) {
  struct leftover_case {
    int32_t span_size;
    spans left;
  };
  for (const leftover_case& c : {leftover_case{104, {}}, leftover_case{105, {{5, 1636}}}}) {
    SCOPED_TRACE(c.span_size);
    set_bucket_spans(cur(), {{c.span_size, 1536}});
    db_->header_dirty = 0;
    EXPECT_EQ(alloc_space(db_, 100), 1536);
    EXPECT_EQ(db_->header_dirty, 0);
    std::vector<uint8_t> f = to_file();
    EXPECT_EQ(file_bucket_spans(f), c.left);
    EXPECT_EQ(db_header(f.data()).eof_offset(), 2048);
  }
}

// The file grows in 512-byte blocks, and the old eof_offset, 2048, is always what is handed out.
// Want 600 takes two blocks: eof becomes 3072 and 1024 - 600 = 424 bytes at 2648 go to the bucket.
// Want 512 takes exactly one block with nothing left over. Want 1025 takes three blocks: 1536 -
// 1025 = 511 bytes at 3073.
TEST_F(Alloc, GrowsTheFileInWholeBlocksAndGivesTheRestBack) {
  struct grow_case {
    int32_t want;
    spans bucket_before, bucket_after;
    int32_t eof_after;
  };
  const std::vector<grow_case> cases = {
      {600, {}, {{424, 2648}}, 3072},
      {512, {}, {}, 2560},
      {1025, {}, {{511, 3073}}, 3584},  // three blocks for just over two
      {600, {{100, 1900}}, {{100, 1900}, {424, 2648}}, 3072},  // the bucket's span is too small
  };
  for (const grow_case& c : cases) {
    SCOPED_TRACE(c.want);
    header().set_eof_offset(2048);
    set_bucket_spans(cur(), c.bucket_before);
    // The existing 100-byte span in the last case is too small, so this allocation also comes from
    // the end of the file.
    EXPECT_EQ(alloc_space(db_, c.want), 2048);
    EXPECT_EQ(db_->header_dirty, 1);
    std::vector<uint8_t> f = to_file();
    EXPECT_EQ(db_header(f.data()).eof_offset(), c.eof_after);
    EXPECT_EQ(file_bucket_spans(f), c.bucket_after);
  }
}

TEST_F(Alloc, LeftoverOfABlockOrMoreTakesTheHeaderRouteAndComesBack) {
  // 1024 bytes from a 2048-byte header span leave exactly one block.
  set_bucket_spans(cur(), {});
  header().set_eof_offset(8192);
  set_header_spans(db_->header, {{2048, 4096}});
  EXPECT_EQ(alloc_space(db_, 1024), 4096);
  // {1024, 5120} went to the header's table, and rebalance_spans moved it
  // straight back to the bucket, whose list was empty.
  EXPECT_EQ(bucket_spans(cur()), (spans{{1024, 5120}}));
  EXPECT_EQ(header_spans(db_->header), spans{});
  // Set because rebalance_spans changed the bucket's list, not because the allocation took from
  // it.
  EXPECT_EQ(db_->bucket_dirty, 1);
}

// The cases trace each route through free_space. Under 5 bytes nothing changes. A block-sized
// extent goes to the header's table and comes back only when the bucket's list is empty. A sixth
// span stays in the bucket unless the header is already marked, in which case the two smallest
// move up. A seventh goes to the header.
TEST_F(Alloc, FreeSpaceRoutes) {
  header().set_eof_offset(16384);
  struct route_case {
    const char* name;
    spans bucket_before;
    uint8_t header_dirty_before;
    int32_t free_to_header;
    int32_t size;
    spans bucket_after, header_after;
    uint8_t bucket_dirty_after;
  };
  const spans five = {{10, 5000}, {11, 5100}, {12, 5200}, {13, 5300}, {14, 5400}};
  const spans six = {{9, 4000}, {10, 5000}, {11, 5100}, {12, 5200}, {13, 5300}, {14, 5400}};
  const std::vector<route_case> cases = {
      {"4 bytes change nothing", {}, 0, 0, 4, {}, {}, 0},
      {"5 bytes are stored", {}, 0, 0, 5, {{5, 4000}}, {}, 0},
      {"a block into an empty bucket list: header, then back", {}, 0, 0, 512, {{512, 4000}}, {}, 1},
      {"a block stays in the header beside two spans", {{30, 6000}, {40, 6100}}, 0, 0, 512,
       {{30, 6000}, {40, 6100}}, {{512, 4000}}, 0},
      {"free_to_header: the header, then back to an empty list", {}, 0, 1, 9, {{9, 4000}}, {}, 1},
      {"sixth span, header not marked: the bucket keeps six", five, 0, 0, 9, six, {}, 0},
      {"sixth span, header marked: the two smallest move up", five, 1, 0, 9,
       {{11, 5100}, {12, 5200}, {13, 5300}, {14, 5400}}, {{9, 4000}, {10, 5000}}, 1},
      {"full bucket list: the header takes it", six, 0, 0, 20,
       {{11, 5100}, {12, 5200}, {13, 5300}, {14, 5400}}, {{9, 4000}, {10, 5000}, {20, 4000}}, 1},
  };
  for (const route_case& c : cases) {
    SCOPED_TRACE(c.name);
    set_bucket_spans(cur(), c.bucket_before);
    // Cleared every round, so spans from an earlier case cannot shift where rebalance_spans moves
    // things.
    set_header_spans(db_->header, {});
    // The two six-span cases differ only in this flag, which decides whether rebalancing may move
    // spans up into the header.
    db_->header_dirty = c.header_dirty_before;
    db_->bucket_dirty = 0;
    // With free_to_header, even 9 bytes take the header route and are then pulled back into the
    // empty bucket list.
    db_->free_to_header = c.free_to_header;
    free_space(db_, 4000, c.size);
    EXPECT_EQ(bucket_spans(cur()), c.bucket_after);
    EXPECT_EQ(header_spans(db_->header), c.header_after);
    EXPECT_EQ(db_->bucket_dirty, c.bucket_dirty_after);
  }
}

TEST_F(Alloc, RebalanceMovesTheHighestIndexNotTheLargestSpan) {
  header().set_eof_offset(16384);
  db_->merge_free = 1;
  set_bucket_spans(cur(), {});
  set_header_spans(db_->header, {{10, 4000}, {20, 5000}});
  // A block-sized extent right after {10, 4000}: the header route joins it
  // there, so the table reads {610, 4000}, {20, 5000}, out of size order.
  free_space(db_, 4010, 600);
  // The empty bucket list takes the span at the table's highest index, {20, 5000}, although {610,
  // 4000} is larger.
  EXPECT_EQ(bucket_spans(cur()), (spans{{20, 5000}}));
  EXPECT_EQ(header_spans(db_->header), (spans{{610, 4000}}));
  std::vector<uint8_t> f = to_file();
  EXPECT_EQ(file_bucket_spans(f), (spans{{20, 5000}}));
  EXPECT_EQ(file_header_spans(f), (spans{{610, 4000}}));
}

// The header's table is full with sizes 10..67, and neither it nor the bucket has a span big
// enough for the block. The block is therefore written at the old eof, 16384, and eof grows by one
// whole block to 16896. The 512 - 252 = 260 bytes left over at 16636 go to the bucket.
TEST_F(Alloc, PushWithoutAFittingSpanTakesABlockAtTheEndOfTheFile) {
  header().set_eof_offset(16384);
  set_bucket_spans(cur(), {{30, 10000}, {40, 10100}});
  std::vector<int32_t> sizes;
  for (int32_t i = 0; i < 58; ++i) sizes.push_back(10 + i);
  fill_header(sizes, 4096);
  db_->header_dirty = 0;
  std::vector<platform::trace_record> trace;
  platform::reset();
  platform::trace_into(&trace);
  push_free_table(db_);
  platform::trace_into(nullptr);

  // The block was written at once, at the old end of the file.
  ASSERT_EQ(trace.size(), 3u);  // the buffer, the seek, the write
  EXPECT_EQ(trace[1].what, call::lseek);
  EXPECT_EQ(trace[1].arg, 16384);
  EXPECT_EQ(trace[2].what, call::write);
  // 252 bytes: the block's size, less than the 512-byte block of file it occupies.
  EXPECT_EQ(trace[2].arg, 252);
  std::vector<uint8_t> f = file();
  // The file ends at the block's end, not at the new eof_offset, because only the block was
  // written.
  ASSERT_EQ(f.size(), 16384u + 252u);
  const free_table block(f.data() + 16384);
  EXPECT_EQ(block.capacity(), 58);
  EXPECT_EQ(block.count(), 29);
  // The chain was empty, so the new block is its only entry.
  EXPECT_EQ(block.next_table_offset(), 0);
  spans odd;
  spans even;
  for (int32_t i = 0; i < 58; ++i) (i % 2 ? odd : even).emplace_back(10 + i, 4096 + 100 * i);
  EXPECT_EQ(read_spans(block.spans(), 29), odd);

  // The header keeps the even positions; the rest of the block (260 bytes)
  // went to the bucket.
  EXPECT_EQ(db_->header_dirty, 1);
  f = to_file();
  const db_header h(f.data());
  EXPECT_EQ(h.eof_offset(), 16896);
  // The header now points to the new block, which makes it the first in the chain.
  EXPECT_EQ(h.next_table_offset(), 16384);
  EXPECT_EQ(file_header_spans(f), even);
  EXPECT_EQ(file_bucket_spans(f), (spans{{30, 10000}, {40, 10100}, {260, 16636}}));
}

// The 300-byte span at 9796 is the only one that can hold the 252-byte block, so it is used and
// eof_offset stays 16384. The 300 - 252 = 48 bytes left at 10048 go to the bucket. The new block
// links to the older block at 2048, ahead of it in the chain.
TEST_F(Alloc, PushWithAFittingSpanUsesItAndDoesNotMarkTheHeader) {
  header().set_eof_offset(16384);
  set_bucket_spans(cur(), {{30, 10000}, {40, 10100}});
  std::vector<int32_t> sizes;
  for (int32_t i = 0; i < 57; ++i) sizes.push_back(10 + i);
  sizes.push_back(300);
  fill_header(sizes, 4096);  // the 300-byte span lies at 4096 + 5700 = 9796
  header().set_next_table_offset(2048);  // an older block, now second in the chain
  db_->header_dirty = 0;
  push_free_table(db_);

  EXPECT_EQ(db_->header_dirty, 0);  // the caller marks it
  EXPECT_EQ(header().eof_offset(), 16384);
  EXPECT_EQ(header().next_table_offset(), 9796);
  spans odd;
  spans even;
  for (int32_t i = 0; i < 57; ++i) (i % 2 ? odd : even).emplace_back(10 + i, 4096 + 100 * i);
  EXPECT_EQ(header_spans(db_->header), even);  // 29 spans, the largest of them last
  EXPECT_EQ(bucket_spans(cur()), (spans{{30, 10000}, {40, 10100}, {48, 10048}}));
  std::vector<uint8_t> f = file();
  const free_table block(f.data() + 9796);
  EXPECT_EQ(block.count(), 28);
  EXPECT_EQ(block.next_table_offset(), 2048);
  EXPECT_EQ(read_spans(block.spans(), 28), odd);
}

// All 58 spans are 20 bytes and the bucket's spans are 30 and 40, so the push has to grow the
// file. Its block lands at 16384 and takes 29 spans, and the 600 is then stored as the 30th, last
// because it is the largest.
TEST_F(Alloc, FreeSpaceIntoAFullHeaderTablePushesFirstThenStores) {
  header().set_eof_offset(16384);
  set_bucket_spans(cur(), {{30, 10000}, {40, 10100}});
  fill_header(std::vector<int32_t>(58, 20), 4096);
  db_->header_dirty = 0;
  free_space(db_, 12000, 600);
  EXPECT_EQ(db_->header_dirty, 1);
  const spans h = header_spans(db_->header);
  ASSERT_EQ(h.size(), 30u);
  EXPECT_EQ(h.back(), std::make_pair(600, 12000));
  EXPECT_EQ(header().next_table_offset(), 16384);
}

TEST_F(Alloc, AnAllocationThatFindsNoFitPopsTheNewestBlockAndCoalesces) {
  header().set_eof_offset(8192);
  set_bucket_spans(cur(), {});
  // Extents: block 4748..5000, header {20, 5000} up to 5020, the block's
  // span {10, 5020} right after it.
  set_header_spans(db_->header, {{20, 5000}, {30, 6000}});
  header().set_next_table_offset(4748);
  write_block(4748, 2, 0, {{10, 5020}, {40, 7000}});
  platform::reset();

  // The pop joins {10, 5020} to {20, 5000} and the block's own extent in
  // front of that: {282, 4748} now comes first, so take_span (first fit in
  // array order) hands it out for 35 bytes. The 247 left over go to the
  // empty bucket list, which then takes the header's last span.
  EXPECT_EQ(alloc_space(db_, 35), 4748);
  // One read, the popped block. Its 252-byte extent, 4748..5000, ends where {20, 5000} starts,
  // which is what lets the three extents join into 252 + 20 + 10 = 282 bytes.
  EXPECT_EQ(platform::calls(call::read), 1);
  std::vector<uint8_t> f = to_file();
  const db_header h(f.data());
  // The popped block's next offset was 0, so the chain is empty afterwards.
  EXPECT_EQ(h.next_table_offset(), 0);
  EXPECT_EQ(file_header_spans(f), (spans{{30, 6000}}));
  EXPECT_EQ(file_bucket_spans(f), (spans{{40, 7000}, {247, 4783}}));
}

// A pop needs three conditions together: no bucket fit, a header table at most half of its 58
// spans full, and a non-empty chain. Twenty-nine spans allow it and thirty do not.
TEST_F(Alloc, PopsOnlyWithoutABucketFitWithAHalfEmptyTableAndAChain) {
  struct pop_case {
    const char* name;
    spans bucket;
    int32_t header_count;
    int32_t chain;
    long reads;
  };
  const std::vector<pop_case> cases = {
      {"bucket fits", {{100, 3000}}, 0, 4096, 0},
      {"table more than half full", {}, 30, 4096, 0},
      {"table exactly half full", {}, 29, 4096, 1},
      {"no chain: the file grows", {}, 0, 0, 0},
  };
  for (const pop_case& c : cases) {
    SCOPED_TRACE(c.name);
    header().set_eof_offset(8192);
    header().set_next_table_offset(c.chain);
    set_bucket_spans(cur(), c.bucket);
    fill_header(std::vector<int32_t>(static_cast<size_t>(c.header_count), 10), 5000);
    if (c.chain != 0) write_block(c.chain, 0, 0, {});
    platform::reset();
    const int32_t got = alloc_space(db_, 50);
    EXPECT_EQ(platform::calls(call::read), c.reads);
    // After a pop of the empty block at 4096, its own extent is what is handed out. Without a pop,
    // the file grows from 8192.
    EXPECT_EQ(got, c.bucket.empty() ? (c.reads ? 4096 : 8192) : 3000);
  }
}

// The header holds 29 spans and the block holds 30. Moving them in fills the table at the 30th, so
// a push happens during the pop. The new block's 252 bytes need the end of the file, because no
// span is that large.
TEST_F(Alloc, PopIntoAFullTablePushesOnTheWayAndLosesNoSpan) {
  header().set_eof_offset(16384);
  set_bucket_spans(cur(), {{30, 15000}, {40, 15100}});
  std::vector<int32_t> sizes;
  for (int32_t i = 0; i < 29; ++i) sizes.push_back(10 + i);
  fill_header(sizes, 5000);
  spans in_block;
  for (int32_t i = 0; i < 30; ++i) in_block.emplace_back(10 + i, 9000 + 100 * i);
  header().set_next_table_offset(4096);
  write_block(4096, 30, 0, in_block);  // 30 spans: the block's full room
  pop_free_table(db_);

  // The 30th span found the table full: a new block took half of it.
  const int32_t pushed = header().next_table_offset();
  EXPECT_EQ(pushed, 16384);
  std::vector<uint8_t> f = file();
  const free_table block(f.data() + pushed);
  // The popped block was the only one in the chain, so the chain was empty when the push linked
  // its block.
  EXPECT_EQ(block.next_table_offset(), 0);
  spans all = header_spans(db_->header);
  const spans moved = read_spans(block.spans(), block.count());
  all.insert(all.end(), moved.begin(), moved.end());
  const spans now_in_bucket = bucket_spans(cur());
  all.insert(all.end(), now_in_bucket.begin(), now_in_bucket.end());
  spans expected = in_block;
  for (int32_t i = 0; i < 29; ++i) expected.emplace_back(10 + i, 5000 + 100 * i);
  expected.emplace_back(252, 4096);    // the popped block's extent
  expected.emplace_back(260, 16636);   // the rest of the new block's room
  expected.emplace_back(30, 15000);
  expected.emplace_back(40, 15100);
  // Sorted on both sides, because this test fixes only that no span is lost or duplicated across
  // header, block and bucket, not where each ends up.
  std::sort(all.begin(), all.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(all, expected);
}

// ---- Failures and damaged files ----
//
// Each ends the call with its message and code, and leaves the structures the
// file on disk uses as they were; a free-table block being pushed may have
// reached space past them.

struct fault_case {
  const char* name;
  call what;  // call::count_: no platform fault
  // Which call of that kind fails, counting from 1 after platform::reset.
  long nth;
  fault_kind kind;
  const char* message;
  int32_t code;
};

// The file's first `n` bytes.
std::vector<uint8_t> head(const std::vector<uint8_t>& f, size_t n) {
  // Clamped to the file's size so that a shorter file compares as a whole instead of reading past
  // its end.
  return std::vector<uint8_t>(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(std::min(n, f.size())));
}

TEST_F(Alloc, PushFailuresEndTheCall) {
  const std::vector<fault_case> cases = {
      {"buffer", call::alloc, 1, fault_kind::fail, "malloc error", VORN_E_NOMEM},
      {"seek", call::lseek, 1, fault_kind::short_, "lseek error", VORN_E_SEEK},
      {"write", call::write, 1, fault_kind::fail, "write error", VORN_E_WRITE},
      {"short write", call::write, 1, fault_kind::short_, "write error", VORN_E_WRITE},
  };
  header().set_eof_offset(16384);
  // A full table of 20-byte spans with no fit for the block, so every push must grow the file and
  // reach the faulted calls.
  fill_header(std::vector<int32_t>(58, 20), 4096);
  const std::vector<uint8_t> before = file();
  const std::vector<uint8_t> header_before(db_->header, db_->header + 512);
  for (const fault_case& c : cases) {
    SCOPED_TRACE(c.name);
    const long blocks = platform::live_allocations();
    platform::reset();
    platform::fail_nth(c.what, c.nth, c.kind);
    EXPECT_TRUE(ended_with(catch_fatal(db_, [&] { push_free_table(db_); }), c.message, c.code, true));
    platform::reset();
    EXPECT_EQ(platform::live_allocations(), blocks) << "the block's buffer stayed";
    // Only the first bytes are compared, because a failed write may have reached space past the
    // old file end.
    EXPECT_EQ(head(file(), before.size()), before);
    // Restored every round so that each case starts from the same full table.
    std::copy(header_before.begin(), header_before.end(), db_->header);
  }
}

// The first six cases must be refused before any read. Counts outside 0..30 (30 being the block's
// room), an offset of 100 inside the 512-byte header, and -1 are all rejected. 8100 lies below
// eof_offset 8192, so it is rejected because the block reaching past eof_offset fails the check.
// Offset 6000 passes those checks, but the file is shorter, so the read comes up short.
TEST_F(Alloc, PopFailuresAndDamagedBlocksEndTheCall) {
  struct pop_case {
    const char* name;
    int32_t block_offset;
    int32_t count;
    call what;
    fault_kind kind;
    const char* message;
    int32_t code;
  };
  const std::vector<pop_case> cases = {
      {"count beyond the block's room", 4096, 31, call::count_, fault_kind::fail, "illegal free table", VORN_E_ILLEGAL_DATA},
      {"negative count", 4096, -1, call::count_, fault_kind::fail, "illegal free table", VORN_E_ILLEGAL_DATA},
      {"huge count", 4096, INT32_MAX, call::count_, fault_kind::fail, "illegal free table", VORN_E_ILLEGAL_DATA},
      {"block inside the header", 100, 1, call::count_, fault_kind::fail, "illegal free table", VORN_E_ILLEGAL_DATA},
      {"block at -1", -1, 1, call::count_, fault_kind::fail, "illegal free table", VORN_E_ILLEGAL_DATA},
      {"block past eof_offset", 8100, 1, call::count_, fault_kind::fail, "illegal free table", VORN_E_ILLEGAL_DATA},
      {"block past the end of the file", 6000, 1, call::count_, fault_kind::fail, "read error", VORN_E_READ},
      {"buffer", 4096, 1, call::alloc, fault_kind::fail, "malloc failed", VORN_E_NOMEM},
      {"seek", 4096, 1, call::lseek, fault_kind::fail, "lseek error", VORN_E_SEEK},
      {"short read", 4096, 1, call::read, fault_kind::short_, "read error", VORN_E_READ},
  };
  header().set_eof_offset(8192);
  for (const pop_case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::reset();
    // Only the cases at 4096 write a block; the others point the chain at offsets where no block
    // was written.
    if (c.block_offset == 4096) write_block(4096, c.count, 0, {{10, 7000}});
    header().set_next_table_offset(c.block_offset);
    const std::vector<uint8_t> before = file();
    const std::vector<uint8_t> header_before(db_->header, db_->header + 512);
    const long blocks = platform::live_allocations();
    platform::reset();
    if (c.what != call::count_) platform::fail_nth(c.what, 1, c.kind);
    EXPECT_TRUE(ended_with(catch_fatal(db_, [&] { pop_free_table(db_); }), c.message, c.code, true));
    platform::reset();
    EXPECT_EQ(platform::live_allocations(), blocks) << "the block's buffer stayed";
    EXPECT_EQ(file(), before);
    // The header is compared byte for byte, so even a change that the check could later undo would
    // show.
    EXPECT_EQ(std::vector<uint8_t>(db_->header, db_->header + 512), header_before) << "changed before the check";
  }
}

// INT32_MAX - 512 plus one 512-byte block ends exactly at INT32_MAX, which is still allowed. From
// INT32_MAX - 511 on, no further block fits, so allocating 600 bytes, allocating INT32_MAX bytes
// and pushing a block all end with "file too large". In each case eof_offset is left unchanged.
TEST_F(Alloc, TheFileNeverGrowsPast2GiBMinusOne) {
  set_bucket_spans(cur(), {});
  header().set_eof_offset(INT32_MAX - 512);
  EXPECT_EQ(alloc_space(db_, 512), INT32_MAX - 512);
  EXPECT_EQ(header().eof_offset(), INT32_MAX);  // the last byte allowed

  const std::vector<uint8_t> before = file();
  auto too_large = [this](const std::function<void()>& statement) {
    return ended_with(catch_fatal(db_, statement), "file too large", VORN_E_TOO_LARGE, true);
  };
  for (int32_t eof : {INT32_MAX - 511, INT32_MAX - 100, INT32_MAX}) {
    SCOPED_TRACE(eof);
    header().set_eof_offset(eof);
    EXPECT_TRUE(too_large([this] { alloc_space(db_, 600); }));
    EXPECT_TRUE(too_large([this] { alloc_space(db_, INT32_MAX); }));
    fill_header(std::vector<int32_t>(58, 20), 4096);
    EXPECT_TRUE(too_large([this] { push_free_table(db_); }));
    EXPECT_EQ(header().eof_offset(), eof);
    // Cleared so that the next round's allocations again meet an empty table.
    set_header_spans(db_->header, {});
  }
  EXPECT_EQ(file(), before);  // nothing was written
}

// A free_count of 7 is more than the six spans the bucket list holds in FreeSpaceRoutes. A span of
// 600 at INT32_MAX - 100 reaches past eof_offset, and offset 8 lies inside the header. Each ends
// the call with illegal data.
TEST_F(Alloc, DamagedSpanListsEndTheCall) {
  header().set_eof_offset(8192);
  struct damage {
    const char* name;
    int32_t free_count;
    spans bucket;
  };
  const std::vector<damage> cases = {
      {"free_count 7", 7, {}},
      {"free_count -1", -1, {}},
      {"free_count huge", INT32_MAX, {}},
      {"span past eof_offset", 1, {{600, INT32_MAX - 100}}},
      {"span inside the header", 1, {{600, 8}}},
  };
  auto illegal = [this](const std::function<void()>& statement) {
    return ended_with(catch_fatal(db_, statement), "illegal data", VORN_E_ILLEGAL_DATA, true);
  };
  const std::vector<uint8_t> before = file();
  for (const damage& c : cases) {
    SCOPED_TRACE(c.name);
    set_bucket_spans(cur(), c.bucket);
    bucket(cur()).set_free_count(c.free_count);
    EXPECT_TRUE(illegal([this] { alloc_space(db_, 100); }));
    if (c.bucket.empty()) {
      EXPECT_TRUE(illegal([this] { free_space(db_, 4000, 100); }));
    }
  }
  // Five spans of negative size: nothing for rebalance_spans to move.
  set_bucket_spans(cur(), {{-9, 4000}, {-8, 4100}, {-7, 4200}, {-6, 4300}, {-5, 4400}});
  // Marked so that rebalance_spans treats the five spans as candidates to move up, as in the
  // marked sixth-span case, and so reads the damaged list.
  db_->header_dirty = 1;
  EXPECT_TRUE(illegal([this] { rebalance_spans(db_); }));
  EXPECT_EQ(file(), before);
}

}  // namespace
}  // namespace vorn::test
