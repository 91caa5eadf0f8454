// Database files written out by hand, byte by byte, from the format's
// tables: one the library must read, one its write side must produce.
// Everything else in the tests lays files out through format.h, so a wrong
// field offset there would go unnoticed by them; these files do not.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/items.h"
#include "tests/support/temp_dir.h"
#include "vorn/access/lookup.h"
#include "vorn/core/db.h"
#include "vorn/core/platform.h"
#include "vorn/update/alloc.h"
#include "vorn/vorn.h"

namespace vorn::test {
namespace {

// Bytes written as hexadecimal pairs; spaces and line breaks are ignored.
std::vector<uint8_t> hex(const std::string& text) {
  std::vector<uint8_t> out;
  std::string digits;
  for (char c : text) {
    if (c == ' ' || c == '\n') continue;
    digits.push_back(c);
    if (digits.size() == 2) {
      out.push_back(static_cast<uint8_t>(std::stoi(digits, nullptr, 16)));
      digits.clear();
    }
  }
  if (!digits.empty()) ADD_FAILURE() << "odd number of hex digits";
  return out;
}

struct piece {
  int32_t offset;
  std::string bytes;  // hex
};

// Block size 128: header at 0, a 32-entry directory at 128 naming the one
// bucket at 256 (3 entry slots), two records after it. Hashes: "abc"
// 1109765619 (home slot 0 of 3), "a" 155874025 (home slot 1).
const piece directory_entries_records[] = {
    // the directory: 32 entries of 256
    {128,
     "00 01 00 00  00 01 00 00  00 01 00 00  00 01 00 00  00 01 00 00  00 01 00 00"
     "00 01 00 00  00 01 00 00  00 01 00 00  00 01 00 00  00 01 00 00  00 01 00 00"
     "00 01 00 00  00 01 00 00  00 01 00 00  00 01 00 00  00 01 00 00  00 01 00 00"
     "00 01 00 00  00 01 00 00  00 01 00 00  00 01 00 00  00 01 00 00  00 01 00 00"
     "00 01 00 00  00 01 00 00  00 01 00 00  00 01 00 00  00 01 00 00  00 01 00 00"
     "00 01 00 00  00 01 00 00"},
    // slot 0: hash 1109765619, prefix "abc", record 384, key 3, value 5
    {316, "F3 AD 25 42  61 62 63 00  80 01 00 00  03 00 00 00  05 00 00 00"},
    // slot 1: hash 155874025, prefix "a", record 392, key 1, value 2
    {336, "E9 72 4A 09  61 00 00 00  88 01 00 00  01 00 00 00  02 00 00 00"},
    // slot 2: empty
    {356, "FF FF FF FF"},
    // the records: "abc" + "hello" at 384, "a" + "xy" at 392
    {384, "61 62 63 68 65 6C 6C 6F  61 78 79"},
};

// The file above with free space in each of the three lists: two spans in
// the bucket, one in the header, one in a free-table block at 448. The file
// ends with that block at 508.
//
//   395..402  bucket span {7, 395}         448..508  free-table block
//   402..420  bucket span {18, 402}        508..512  remnant no list records
//   420..448  header span {28, 420}        512..640  block span {128, 512}
const piece hand_written_free_space[] = {
    // magic, block_size 128, dir_offset 128, dir_bytes 128, dir_bits 5,
    // bucket_bytes 128, bucket_capacity 3, eof_offset 640, capacity 10,
    // count 1, next_table_offset 448, spans[0] {28, 420}
    {0,
     "CE 9A 57 13  80 00 00 00  80 00 00 00  80 00 00 00  05 00 00 00"
     "80 00 00 00  03 00 00 00  80 02 00 00  0A 00 00 00  01 00 00 00"
     "C0 01 00 00  1C 00 00 00  A4 01 00 00"},
    // the bucket: free_count 2, spans {7, 395} {18, 402}, four unused span
    // slots, local_bits 0, entry_count 2
    {256,
     "02 00 00 00  07 00 00 00  8B 01 00 00  12 00 00 00  92 01 00 00"
     "00 00 00 00  00 00 00 00  00 00 00 00  00 00 00 00  00 00 00 00"
     "00 00 00 00  00 00 00 00  00 00 00 00  00 00 00 00"
     "02 00 00 00"},
    // free-table block: capacity 10, count 1, next 0, spans[0] {128, 512}
    {448, "0A 00 00 00  01 00 00 00  00 00 00 00  80 00 00 00  00 02 00 00"},
};

// The same pairs as a fresh database of block size 128 holds them after
// storing "abc" then "a": each record is cut from the front of the bucket's
// one span, which began as the block at 384. The header is the fresh one.
const piece stored_free_space[] = {
    // magic, block_size 128, dir_offset 128, dir_bytes 128, dir_bits 5,
    // bucket_bytes 128, bucket_capacity 3, eof_offset 512, capacity 10,
    // count 0, next_table_offset 0
    {0,
     "CE 9A 57 13  80 00 00 00  80 00 00 00  80 00 00 00  05 00 00 00"
     "80 00 00 00  03 00 00 00  00 02 00 00  0A 00 00 00  00 00 00 00"
     "00 00 00 00"},
    // the bucket: free_count 1, spans {117, 395}, five unused span slots,
    // local_bits 0, entry_count 2
    {256,
     "01 00 00 00  75 00 00 00  8B 01 00 00  00 00 00 00  00 00 00 00"
     "00 00 00 00  00 00 00 00  00 00 00 00  00 00 00 00  00 00 00 00"
     "00 00 00 00  00 00 00 00  00 00 00 00  00 00 00 00"
     "02 00 00 00"},
};

template <size_t N>
std::vector<uint8_t> image(size_t length, const piece (&free_space)[N]) {
  std::vector<uint8_t> out(length, 0);
  auto place = [&out](const piece& p) {
    const std::vector<uint8_t> bytes = hex(p.bytes);
    std::copy(bytes.begin(), bytes.end(), out.begin() + p.offset);
  };
  for (const piece& p : directory_entries_records) place(p);
  for (const piece& p : free_space) place(p);
  return out;
}

std::vector<uint8_t> hand_written_image() { return image(508, hand_written_free_space); }

std::string take(vorn_item item) {
  std::string s = item.bytes != nullptr ? std::string(item.bytes, static_cast<size_t>(item.size))
                                        : std::string("<null>");
  std::free(item.bytes);
  return s;
}

class HandWrittenFile : public ::testing::Test {
 protected:
  void SetUp() override { write_file(path_, hand_written_image()); }
  temp_dir dir_;
  const std::string path_ = dir_.path("hand.vorn");
};

TEST_F(HandWrittenFile, ReaderFetchesAndTraversesBothPairs) {
  vorn_db* db = vorn_open(path_.c_str(), 0, VORN_OPEN_READ, 0, nullptr);
  ASSERT_NE(db, nullptr) << vorn_strerror(vorn_errno);
  EXPECT_EQ(take(vorn_fetch(db, item("abc"))), "hello");
  EXPECT_EQ(take(vorn_fetch(db, item("a"))), "xy");
  EXPECT_EQ(take(vorn_fetch(db, item("ab"))), "<null>");

  // Slot order: "abc" in slot 0, then "a" in slot 1.
  std::vector<std::string> keys;
  for (std::string k = take(vorn_first_key(db)); k != "<null>";
       k = take(vorn_next_key(db, item(k)))) {
    keys.push_back(k);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"abc", "a"}));
  vorn_close(db);
}

// The allocator hands out each free extent the file records, and only the
// extent of the right size, so every span, count and table field must be
// read from its own place.
TEST_F(HandWrittenFile, WriterFindsEveryFreeSpan) {
  vorn_db* db = vorn_open(path_.c_str(), 0, VORN_OPEN_WRITE, 0, nullptr);
  ASSERT_NE(db, nullptr) << vorn_strerror(vorn_errno);
  std::string key = "abc";
  const char* value = nullptr;
  int32_t hash = 0;
  ASSERT_EQ(find_key(db, item(key), &value, &hash), 0);  // makes the bucket current

  EXPECT_EQ(alloc_space(db, 7), 395);    // bucket span 0
  EXPECT_EQ(alloc_space(db, 18), 402);   // bucket span 1
  // The header's table is at most half full, so the free-table block comes
  // back into it first; only the block's span is 128 bytes long.
  EXPECT_EQ(alloc_space(db, 128), 512);
  EXPECT_EQ(header_of(db).next_table_offset(), 0);
  // The block's own 60 bytes at 448 were freed and joined the header's span
  // {28, 420} that ends there.
  EXPECT_EQ(alloc_space(db, 88), 420);
  vorn_close(db);
}

// Where the bytes differ first, rather than two images side by side.
void expect_same_bytes(const std::vector<uint8_t>& actual, const std::vector<uint8_t>& expected) {
  EXPECT_EQ(actual.size(), expected.size());
  const size_t n = std::min(actual.size(), expected.size());
  for (size_t i = 0; i < n; ++i) {
    if (actual[i] != expected[i]) {
      ADD_FAILURE() << "first difference at offset " << i << ": " << int{actual[i]} << " in place of "
                    << int{expected[i]};
      return;
    }
  }
}

TEST(StoredFile, TwoStoresIntoAFreshDatabaseWriteTheseBytes) {
  temp_dir dir;
  const std::string path = dir.path("stored.vorn");
  platform::reset();
  platform::fake_block_size(128);  // a new file takes the preferred block size
  vorn_db* db = vorn_open(path.c_str(), 0, VORN_OPEN_NEW, 0600, nullptr);
  platform::reset();
  ASSERT_NE(db, nullptr) << vorn_strerror(vorn_errno);
  EXPECT_TRUE(store_new(db, "abc", "hello"));
  EXPECT_TRUE(store_new(db, "a", "xy"));
  vorn_close(db);
  expect_same_bytes(read_file(path), image(395, stored_free_space));
}

}  // namespace
}  // namespace vorn::test
