// vorn_check and vorn_stat: every rule of the file format broken once in a
// small built file, each reported at its offset and with the right verdict
// on whether a rebuild repairs it, and nothing reported for sound files
// written through the write side.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/support/built_db.h"
#include "tests/support/checked.h"
#include "tests/support/db_builder.h"
#include "tests/support/items.h"
#include "tests/support/temp_dir.h"
#include "vorn/core/db.h"
#include "vorn/core/platform.h"

namespace vorn::test {
namespace {

using platform::call;

// The block size of every built file here. With it a bucket holds 22 entries, as StatOfAFreshFile
// shows.
constexpr int32_t B = 512;
// These are the offsets in a default built file: the header block, the directory block and the one
// bucket. `after` is the first byte past those three blocks, still under their eof_offset of 4 *
// B, and the cases place records, spans and chain blocks there.
constexpr int32_t header_at = 0, dir_at = B, only = 2 * B, after = 3 * B;

// Probing starts from this slot, the key's hash modulo the bucket capacity; a hash of 45 gives
// slot 1 of 22.
int32_t home_of(const std::string& key) { return hash_of(key) % capacity_for_bucket_bytes(B); }
// Entries start 60 bytes into a bucket and take 20 bytes each, so slot 3 of the bucket at 1024 is
// at 1144.
int32_t entry_at(int32_t bucket_offset, int32_t slot) { return bucket_offset + 60 + 20 * slot; }

using problem = check_problem;

// Runs vorn_check, gathering what it reports through collect_problem; `returned` gets its result.
std::vector<problem> check(vorn_db* db, int64_t* returned = nullptr) {
  std::vector<problem> found;
  const int64_t n = vorn_check(db, collect_problem, &found);
  if (returned != nullptr) *returned = n;
  // A nonnegative result must equal the number of problems reported. On -1 the list holds only
  // what came before the error and is not compared.
  if (n >= 0) {
    EXPECT_EQ(n, static_cast<int64_t>(found.size()));
  }
  return found;
}

std::string describe(const std::vector<problem>& found) {
  std::string s;
  for (const problem& p : found) {
    // Builds one line per problem, for failure messages.
    s += "  " + std::to_string(p.offset) + (p.repairable ? " (repairable) " : " ") + p.text + "\n";
  }
  return s;
}

// Two buckets with local_bits 1: the low half of the directory names the one
// at `only`, the high half the one at `after`.
void split_in_two(db_builder& b) {
  // local_bits 1 asks for aligned runs of 64 of the 128 directory entries.
  b.bucket_at(only, 1);
  b.bucket_at(after, 1);
  b.dir_run(0, 63, only);
  b.dir_run(64, 127, after);
}

// Buckets with the given local_bits at the given offsets, each named by the
// directory entries first..last; eof_offset 6 blocks.
struct laid_run {
  int32_t first, last, offset, local_bits;
};
void lay_runs(db_builder& b, const std::vector<laid_run>& runs) {
  // Six blocks of room, so buckets at 3 * B and 4 * B end inside eof_offset.
  b.header().set_eof_offset(6 * B);
  for (const laid_run& r : runs) {
    b.bucket_at(r.offset, r.local_bits);
    b.dir_run(r.first, r.last, r.offset);
  }
}

// A free-table block (252 bytes for B 512) at `offset`.
void chain_block(db_builder& b, int32_t offset, int32_t capacity, int32_t count, int32_t next) {
  // The block has its capacity at +0, its count at +4 and the next block at +8. Spans of 8 bytes
  // each, size then offset, begin at +12, so 12 + 30 * 8 gives the 252 bytes.
  b.put32_at(offset, capacity);
  b.put32_at(offset + 4, count);
  b.put32_at(offset + 8, next);
  // Writing the last four bytes makes the built image reach the block's end.
  b.put32_at(offset + 248, 0);  // the block's last byte is in the file
}

struct damage {
  const char* what;
  std::function<void(db_builder&)> plant;
  std::vector<problem> expected;  // offset, repairable, a part of the text
};

const std::string key = "damaged";

// Each case starts from a fresh db_builder(B), plants one fault and lists every problem the check
// must report, and no more; repairable 1 means a rebuild repairs it.
const damage cases[] = {
    // The header.
    {"bucket_capacity that bucket_bytes does not give",
     [](db_builder& b) { b.header().set_bucket_capacity(21); },
     {{24, 0, "bucket_capacity 21"}}},
    {"eof_offset not a whole number of blocks",
     [](db_builder& b) { b.header().set_eof_offset(2000); },
     {{28, 1, "eof_offset 2000"}}},
    {"free-table capacity the block size does not give",
     [](db_builder& b) { b.header().set_capacity(10); },
     {{32, 1, "capacity 10"}}},
    {"free-table count over the capacity", [](db_builder& b) { b.header().set_count(59); },
     {{36, 1, "count 59"}}},
    {"header span under 5 bytes",
     [](db_builder& b) {
       // count 1 makes the check read the first span of the header's table, given as {size,
       // offset}.
       b.header().set_count(1);
       // 4 bytes at 1536 is one under the least span size.
       set_span_at(b.header().spans(), 0, {4, after});
     },
     {{44, 1, "size 4"}}},
    {"header span past eof_offset",
     [](db_builder& b) {
       b.header().set_count(1);
       // 512 bytes at 1792 end at 2304, past eof_offset 2048.
       set_span_at(b.header().spans(), 0, {B, after + 256});
     },
     {{44, 1, "outside the file's space"}}},
    {"header span over the directory",
     [](db_builder& b) {
       b.header().set_count(1);
       // 16 bytes at 600 lie inside the directory block at 512.
       set_span_at(b.header().spans(), 0, {16, dir_at + 88});
     },
     {{dir_at + 88, 1, "free span of the header at 600 (16 bytes) overlaps the directory at 512"}}},
    // The directory against the buckets' local_bits.
    {"run longer than local_bits allows", [](db_builder& b) { b.bucket_at(only, 1); },
     {{dir_at, 0, "entries 0..127 name the bucket at 1024, whose local_bits 1 ask for an aligned "
                  "run of 64"}}},
    {"run off its alignment",
     [](db_builder& b) {
       // local_bits 2 gives runs of 32, and local_bits 1 gives runs of 64 that must start at a
       // multiple of 64. The run 32..95 starts at 32 and is reported at its first entry, 512 + 4 *
       // 32.
       lay_runs(b, {{0, 31, after, 2}, {32, 95, only, 1}, {96, 127, 4 * B, 2}});
     },
     {{dir_at + 4 * 32, 0, "entries 32..95 name the bucket at 1024, whose local_bits 1"}}},
    {"bucket named by two runs",
     [](db_builder& b) {
       // The bucket at 1024 is named by entries 0..31 and again by 64..95; the second run is the
       // one reported.
       lay_runs(b, {{0, 31, only, 2}, {32, 63, after, 2}, {64, 95, only, 2}, {96, 127, 4 * B, 2}});
     },
     {{dir_at + 4 * 64, 0, "entries 64..95 name the bucket at 1024, which entries 0..31 name"}}},
    {"directory entry naming a bucket outside the file",
     [](db_builder& b) { b.dir_run(127, 127, 8 * B); },
     {{dir_at, 0, "entries 0..126 name the bucket at 1024"},
      {dir_at + 4 * 127, 0, "name a bucket at 4096 outside the file"}}},
    {"more buckets than eof_offset holds",
     [](db_builder& b) {
       // Eight buckets of local_bits 3, each named by an aligned run of 16 entries, sit at 1024 up
       // to 4608; eof_offset 2048 / 512 gives the 4 blocks the report counts.
       for (int32_t k = 0; k < 8; ++k) {
         b.bucket_at(only + k * B, 3);
         b.dir_run(16 * k, 16 * k + 15, only + k * B);
       }
     },
     {{dir_at, 0, "names 8 buckets, more than eof_offset 2048 holds (4)"},
      {4 * B, 1, "the bucket at 2048 ends past eof_offset"},
      {5 * B, 1, "the bucket at 2560 ends past eof_offset"}}},
    // Buckets.
    {"bucket past eof_offset",
     [](db_builder& b) {
       // The second bucket, at 2048, ends at 2560, past the default eof_offset.
       b.bucket_at(only, 1);
       b.bucket_at(4 * B, 1);
       b.dir_run(0, 63, only);
       b.dir_run(64, 127, 4 * B);
     },
     {{4 * B, 1, "the bucket at 2048 ends past eof_offset 2048"}}},
    {"local_bits beyond dir_bits", [](db_builder& b) { b.bucket_at(only, 8); },
     {{only + 52, 1, "local_bits 8 outside 0..7"}}},
    {"free_count over 6", [](db_builder& b) { b.put32_at(only, 7); },
     {{only, 1, "free_count 7 outside 0..6"}}},
    {"bucket span under 5 bytes",
     [](db_builder& b) {
       // A bucket has its free_count at +0, and its first span's size at +4 and offset at +8.
       b.put32_at(only, 1);
       b.put32_at(only + 4, 3);
       b.put32_at(only + 8, after);
     },
     {{only + 4, 1, "size 3"}}},
    {"entry_count that the entries do not give",
     [](db_builder& b) { b.set_entry_count(only, 2); },
     {{only + 56, 1, "entry_count 2, but 0 slots are occupied"}}},
    // Entries and records.
    {"hash neither 31 bits nor -1",
     [](db_builder& b) {
       // The entry fields are hash, key_prefix, record offset, key_size and value_size.
       // entry_count is set to match, so the hash is the only fault.
       b.entry(only, 3, {-5, "", after, 0, 0});
       b.set_entry_count(only, 1);
     },
     {{entry_at(only, 3), 0, "hash -5"}}},
    {"hash selecting another bucket's run",
     [](db_builder& b) {
       split_in_two(b);
       // Makes room for the record placed at 4 * B.
       b.header().set_eof_offset(5 * B);
       // h >> 30 == 1 puts the directory index h >> 24 in 64..127, the high bucket's run, while
       // the key is stored in the low bucket.
       const std::string high = key_where("h", [](int32_t h) { return h >> 30 == 1; });
       b.put(only, high, "v", placement().record_at(4 * B).in_slot(home_of(high)));
     },
     {{0, 1, "outside the bucket's run 0..63"}}},
    {"entry that probing from its home slot does not reach",
     [](db_builder& b) {
       // The entry sits two slots past its home slot, modulo 22, in an otherwise empty bucket; the
       // slot between them is empty, so probing never reaches it.
       b.put(only, key, "v", placement().in_slot((home_of(key) + 2) % 22));
     },
     {{entry_at(only, (home_of(key) + 2) % 22), 1, "probing from its home slot"}}},
    {"negative key_size",
     [](db_builder& b) {
       // key_size -1 with value_size 3 describes no record.
       b.entry(only, home_of(key), {hash_of(key), key, after, -1, 3});
       b.set_entry_count(only, 1);
     },
     {{entry_at(only, home_of(key)), 0, "key_size -1 and value_size 3 make no record"}}},
    {"record outside the file",
     [](db_builder& b) {
       // A record of 7 + 1 bytes at 4096 lies past the end of the file.
       b.entry(only, home_of(key), {hash_of(key), key, 8 * B, 7, 1});
       b.set_entry_count(only, 1);
     },
     {{entry_at(only, home_of(key)), 0, "the record at 4096 (8 bytes) lies outside the file"}}},
    {"record past eof_offset", [](db_builder& b) { b.put(only, key, "v", placement().record_at(4 * B)); },
     {{entry_at(only, home_of(key)), 1, "the record at 2048 ends past eof_offset"}}},
    {"stored hash that the key does not give",
     [](db_builder& b) { b.put(only, key, "v", placement().forced_hash(hash_of(key) ^ 1)); },
     {{0, 0, "but the record's key hashes to"}}},
    {"key_prefix unlike the key",
     [](db_builder& b) {
       // put writes the record at `after` and returns the slot. The entry is then rewritten with a
       // prefix unlike "damaged", and its sizes stay 7 and 1.
       const int32_t slot = b.put(only, key, "v", placement().record_at(after));
       b.entry(only, slot, {hash_of(key), "dXmX", after, 7, 1});
     },
     {{entry_at(only, home_of(key)), 1, "key_prefix differs"}}},
    {"one key stored twice",
     [](db_builder& b) {
       // The second store of the same key takes the next slot, with its own record 16 bytes on, so
       // the duplicate key is the only fault.
       b.put(only, key, "first", placement().record_at(after));
       b.put(only, key, "second", placement().record_at(after + 16));
     },
     {{entry_at(only, (home_of(key) + 1) % 22), 0, "hold the same key"}}},
    // Overlaps.
    {"record inside its bucket's unused tail",
     [](db_builder& b) { b.put(only, "k", "v", placement().record_at(only + 500)); },
     {{only + 500, 0, "the record at 1524 (2 bytes) overlaps the bucket at 1024"}}},
    {"two entries sharing a record",
     [](db_builder& b) {
       // "ab" with an empty value and "a" with "b" both make 2-byte records at `after`.
       b.put(only, "ab", "", placement().record_at(after));
       b.put(only, "a", "b", placement().record_at(after));
     },
     {{after, 0, "the record at 1536 (2 bytes) overlaps the record at 1536"}}},
    {"free span over a live record",
     [](db_builder& b) {
       // A bucket free span of 64 bytes at `after` covers the 12-byte record of key and value.
       b.put(only, key, "value", placement().record_at(after));
       b.put32_at(only, 1);
       b.put32_at(only + 4, 64);
       b.put32_at(only + 8, after);
     },
     {{after, 1, "overlaps"}}},
    // The free-table chain.
    {"chain block outside the file", [](db_builder& b) { b.header().set_next_table_offset(8 * B); },
     {{40, 1, "block at 4096 outside the file"}}},
    {"chain that comes round",
     [](db_builder& b) {
       // The blocks at 1536 and 1792 each name the other as next. The walk meets 1536 a second
       // time, which is also reported as that block overlapping itself.
       b.header().set_next_table_offset(after);
       chain_block(b, after, 58, 0, after + 256);
       chain_block(b, after + 256, 58, 0, after);
     },
     {{after + 8, 1, "comes round again to the block at 1792"},
      {after, 1, "the free-table block at 1536 (252 bytes) overlaps the free-table block at 1536"}}},
    {"chain block count over its room",
     [](db_builder& b) {
       b.header().set_next_table_offset(after);
       // count 31 is one more than the 30 spans a 252-byte block holds.
       chain_block(b, after, 58, 31, 0);
     },
     {{after + 4, 1, "count 31 outside 0..30"}}},
    {"chain block capacity unlike the header's",
     [](db_builder& b) {
       b.header().set_next_table_offset(after);
       // This block's capacity is 10, against the header's 58.
       chain_block(b, after, 10, 0, 0);
     },
     {{after, 1, "capacity 10, the header's is 58"}}},
    {"chain block past eof_offset",
     [](db_builder& b) {
       b.header().set_next_table_offset(after + 400);
       // The block at 1936 ends at 2188, past eof_offset 2048.
       chain_block(b, after + 400, 58, 0, 0);
     },
     {{after + 400, 1, "ends past eof_offset"}}},
    {"chain span over the header",
     [](db_builder& b) {
       b.header().set_next_table_offset(after);
       chain_block(b, after, 58, 1, 0);
       // The block's first span is 8 bytes at 100, inside the header block.
       b.put32_at(after + 12, 8);
       b.put32_at(after + 16, 100);
     },
     {{100, 1, "free span of a free-table block at 100 (8 bytes) overlaps the header block"}}},
};

class CheckTest : public built_db_test {};

TEST_F(CheckTest, ReportsEachPlantedDamageAtItsOffset) {
  for (const damage& d : cases) {
    SCOPED_TRACE(d.what);
    db_builder b(B);
    d.plant(b);
    // Every case writes its own image to the same path before opening it.
    db_ = open_built(b, dir_.path(std::string("t.db")));
    ASSERT_NE(db_, nullptr) << vorn_strerror(vorn_errno);
    const std::vector<problem> found = check(db_);
    vorn_close(db_);
    db_ = nullptr;

    // The count must match exactly, so a fault that also raises an unlisted problem fails the
    // case.
    EXPECT_EQ(found.size(), d.expected.size()) << describe(found);
    for (const problem& want : d.expected) {
      bool seen = false;
      for (const problem& p : found) {
        // Offset 0 in the table: the entry's slot depends on the hash.
        seen = seen || ((want.offset == 0 || p.offset == want.offset) &&
                        p.repairable == want.repairable && p.text.find(want.text) != std::string::npos);
      }
      EXPECT_TRUE(seen) << "missing: " << want.offset << " " << want.text << "\nfound:\n"
                        << describe(found);
    }
  }
}

// Files written through the write side, from fresh through several
// directory doublings, with replaces and deletes that fill every tier of free
// space: no problem at any stage, and the figures agree with what is stored.
TEST_F(CheckTest, FilesTheWriteSideMakesAreClean) {
  // Both block sizes go through the same 8000 seeded calls.
  for (int32_t block : {512, 4096}) {
    SCOPED_TRACE(block);
    const std::string path = dir_.path("w" + std::to_string(block) + ".db");
    vorn_db* db = vorn_open(path.c_str(), block, VORN_OPEN_NEW, 0600, nullptr);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(check(db).size(), 0u) << "fresh";

    // Seeded by the block size, so each run makes the same calls.
    std::mt19937 rng(block);
    std::map<std::string, std::string> model;
    int64_t most_chain_blocks = 0;
    for (int i = 1; i <= 8000; ++i) {
      // Keys come from 6000 names, so stores often replace a key and deletes often find one.
      const std::string k = "key" + std::to_string(rng() % 6000);
      // Most values are under 40 bytes; every 50th call may store one up to three blocks long.
      const std::string v(rng() % (i % 50 == 0 ? 3 * block : 40), 'v');
      if (rng() % 3 == 0) {
        // The model says whether the key is stored, so a delete must return 0 exactly then and -1
        // otherwise.
        const bool stored = model.erase(k) == 1;
        EXPECT_EQ(vorn_delete(db, item(k)), stored ? 0 : -1);
      } else {
        ASSERT_EQ(vorn_store(db, item(k), item(v), VORN_REPLACE), 0);
        model[k] = v;
      }
      // Every 500 calls the file is checked, and the largest chain block count seen at any stage
      // is kept for the assertion after the loop.
      if (i % 500 == 0) {
        const std::vector<problem> found = check(db);
        ASSERT_TRUE(found.empty()) << "after " << i << " calls:\n" << describe(found);
        vorn_stat_info s{};
        ASSERT_EQ(vorn_stat(db, &s), 0);
        most_chain_blocks = std::max(most_chain_blocks, s.chain_blocks);
      }
    }

    vorn_stat_info s{};
    ASSERT_EQ(vorn_stat(db, &s), 0);
    int64_t key_bytes = 0, value_bytes = 0;
    for (const auto& [k, v] : model) {
      key_bytes += static_cast<int64_t>(k.size());
      value_bytes += static_cast<int64_t>(v.size());
    }
    EXPECT_EQ(s.pairs, static_cast<int64_t>(model.size()));
    EXPECT_EQ(s.key_bytes, key_bytes);
    EXPECT_EQ(s.value_bytes, value_bytes);
    std::set<int32_t> buckets;
    // The distinct offsets the directory names are the buckets.
    for (int32_t i = 0; i < dir_entry_count(db); ++i) buckets.insert(dir_entry(db, i));
    EXPECT_EQ(s.buckets, static_cast<int64_t>(buckets.size()));
    EXPECT_GT(s.buckets, 1);
    // Only the 512-byte run is held to a doubled directory and to a header table that overflowed
    // into the chain.
    if (block == 512) {
      EXPECT_GT(s.dir_bits, 7) << "the directory has doubled";
      EXPECT_GT(most_chain_blocks, 0) << "the header's table has overflowed into the chain";
    }
    EXPECT_GT(s.header_free_spans, 0);
    EXPECT_GT(s.bucket_free_spans, 0);
    EXPECT_GE(s.lost_bytes, 0);
    vorn_close(db);
  }
}

TEST(Check, BundledExampleIsClean) {
  // The example file under the source tree's examples directory must check clean.
  const std::string path = std::string(VORN_SOURCE_DIR) + "/examples/example.vorn";
  vorn_db* db = vorn_open(path.c_str(), 0, VORN_OPEN_READ, 0600, nullptr);
  ASSERT_NE(db, nullptr);
  const std::vector<problem> found = check(db);
  EXPECT_TRUE(found.empty()) << describe(found);
  vorn_close(db);
}

TEST_F(CheckTest, StatOfAFreshFile) {
  const std::string path = dir_.path("fresh.db");
  vorn_db* db = vorn_open(path.c_str(), B, VORN_OPEN_NEW, 0600, nullptr);
  ASSERT_NE(db, nullptr);
  vorn_stat_info s{};
  ASSERT_EQ(vorn_stat(db, &s), 0);
  vorn_close(db);
  // A fresh file is three blocks long, though its eof_offset is four blocks.
  EXPECT_EQ(s.file_size, 3 * B);
  EXPECT_EQ(s.eof_offset, 4 * B);
  EXPECT_EQ(s.block_size, B);
  EXPECT_EQ(s.dir_bits, 7);
  EXPECT_EQ(s.dir_bytes, B);
  EXPECT_EQ(s.bucket_capacity, 22);
  EXPECT_EQ(s.buckets, 1);
  EXPECT_EQ(s.pairs, 0);
  EXPECT_EQ(s.bucket_free_spans, 1);
  EXPECT_EQ(s.bucket_free_bytes, B);
  EXPECT_EQ(s.header_free_spans + s.chain_blocks + s.chain_free_spans, 0);
  EXPECT_EQ(s.lost_bytes, 0);
}

// The check reads through its own buffers: a refused read or allocation ends
// it with an error code, never with a fatal exit or a false verdict.
TEST_F(CheckTest, FailedReadOrAllocationIsAnError) {
  db_builder b(B);
  b.put(only, key, "value");
  open(b);
  // Each call kind is refused once, at its first use.
  for (call what : {call::pread, call::alloc, call::fstat}) {
    platform::reset();
    platform::fail_nth(what, 1);
    int64_t returned = 0;
    EXPECT_TRUE(check(db_, &returned).empty());
    EXPECT_EQ(returned, -1);
    // A refused allocation gives VORN_E_NOMEM; a refused pread or fstat gives VORN_E_READ.
    EXPECT_EQ(vorn_errno, what == call::alloc ? VORN_E_NOMEM : VORN_E_READ);
  }
  platform::reset();
  // With nothing refused, the same handle checks clean again, even with no callback.
  EXPECT_EQ(vorn_check(db_, nullptr, nullptr), 0);
}

}  // namespace
}  // namespace vorn::test
