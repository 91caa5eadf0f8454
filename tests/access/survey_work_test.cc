// The survey behind check, stat and rebuild on hostile files whose size
// would otherwise set its work growing with the square of the file: one
// large bucket whose entries probing reaches only after a long walk, and
// many entries that name one large record. The work is counted (slots
// examined, bytes read), never timed.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "tests/support/built_db.h"
#include "tests/support/checked.h"
#include "tests/support/db_builder.h"
#include "tests/support/temp_dir.h"
#include "vorn/access/survey.h"
#include "vorn/core/platform.h"

namespace vorn::test {
namespace {

constexpr int32_t B = 512;
constexpr int32_t only = 2 * B;  // the bucket every directory entry names

int32_t bucket_bytes_for(int32_t capacity) {
  return VORN_BUCKET_FIXED_BYTES + VORN_ENTRY_BYTES * (capacity - 1);
}
int32_t entry_at(int32_t slot) { return only + 60 + 20 * slot; }

using problem = check_problem;

std::vector<problem> check(vorn_db* db) {
  std::vector<problem> found;
  EXPECT_GE(vorn_check(db, collect_problem, &found), 0) << vorn_strerror(vorn_errno);
  return found;
}

std::vector<problem> containing(const std::vector<problem>& found, const std::string& part) {
  std::vector<problem> kept;
  for (const problem& p : found) {
    if (p.text.find(part) != std::string::npos) kept.push_back(p);
  }
  return kept;
}

// A file whose one bucket has `capacity` slots; eof_offset covers the image.
db_builder with_bucket_of(int32_t capacity) {
  db_builder b(B);
  b.header().set_bucket_bytes(bucket_bytes_for(capacity));
  b.header().set_bucket_capacity(capacity);
  b.bucket_at(only, 0);
  return b;
}

void end_at_image(db_builder& b) {
  const int64_t blocks = (b.length() + B - 1) / B;
  b.cut(blocks * B);
  b.header().set_eof_offset(static_cast<int32_t>(blocks * B));
}

class SurveyWorkTest : public built_db_test {
 protected:
  // Problems vorn_check reports on the file `b` lays out, and the slots the
  // survey examined to find the entries probing does not reach.
  std::vector<problem> check_counting(const db_builder& b, int64_t* steps) {
    open(b);
    const int64_t before = survey_probe_steps();
    std::vector<problem> found = check(db_);
    *steps = survey_probe_steps() - before;
    vorn_close(db_);
    db_ = nullptr;
    return found;
  }
};

// Every entry homed at the slot after its own: probing walks almost the
// whole bucket for each. With one slot left empty the walk stops there, and
// every entry is reported.
TEST_F(SurveyWorkTest, ProbingReachCostsSlotsLinearInTheBucket) {
  struct layout {
    const char* what;
    bool last_slot_empty;
  };
  for (const layout& l : {layout{"full bucket", false}, layout{"last slot empty", true}}) {
    for (int32_t capacity : {1000, 4000}) {
      SCOPED_TRACE(std::string(l.what) + ", " + std::to_string(capacity) + " slots");
      db_builder b = with_bucket_of(capacity);
      const int32_t filled = l.last_slot_empty ? capacity - 1 : capacity;
      for (int32_t i = 0; i < filled; ++i) b.entry(only, i, {(i + 1) % capacity, "", 0, 0, 0});
      b.set_entry_count(only, filled);
      end_at_image(b);

      int64_t steps = 0;
      const std::vector<problem> found = check_counting(b, &steps);
      EXPECT_LE(steps, 2 * int64_t{capacity});
      const std::vector<problem> unreached = containing(found, "probing from its home slot");
      ASSERT_EQ(unreached.size(), static_cast<size_t>(l.last_slot_empty ? filled : 0));
      if (l.last_slot_empty) {
        const problem& first = unreached.front();
        EXPECT_EQ(first.offset, entry_at(0));
        EXPECT_EQ(first.repairable, 1);
        EXPECT_EQ(first.text, "entry 0 of the bucket at 1024: probing from its home slot 1 stops "
                              "at the empty slot " + std::to_string(capacity - 1));
      }
    }
  }
}

// The plain rule, kept here as the reference: walk from the home slot to the
// entry's own and report the first empty slot met.
std::vector<problem> walked_reference(const std::vector<int32_t>& hashes) {
  const auto capacity = static_cast<int32_t>(hashes.size());
  std::vector<problem> expected;
  for (int32_t i = 0; i < capacity; ++i) {
    if (hashes[i] == -1) continue;
    const int32_t home = hashes[i] % capacity;
    for (int32_t j = home; j != i; j = (j + 1) % capacity) {
      if (hashes[j] != -1) continue;
      expected.push_back({entry_at(i), 1,
                          "entry " + std::to_string(i) + " of the bucket at " +
                              std::to_string(only) + ": probing from its home slot " +
                              std::to_string(home) + " stops at the empty slot " +
                              std::to_string(j)});
      break;
    }
  }
  return expected;
}

// Random small buckets, homes anywhere (so also across the wrap-around),
// from nearly empty to full: the same problems as the walk, in slot order.
TEST_F(SurveyWorkTest, UnreachedEntriesAreThoseTheWalkFinds) {
  std::mt19937 rng(7);
  size_t unreached = 0;
  for (int round = 0; round < 400; ++round) {
    const int32_t capacity = 1 + static_cast<int32_t>(rng() % 30);
    const uint32_t fill_percent = rng() % 101;
    db_builder b = with_bucket_of(capacity);
    std::vector<int32_t> hashes(static_cast<size_t>(capacity), -1);
    int32_t filled = 0;
    for (int32_t i = 0; i < capacity; ++i) {
      if (rng() % 100 >= fill_percent) continue;
      hashes[i] = static_cast<int32_t>(rng() % capacity + capacity * (rng() % 1000));
      b.entry(only, i, {hashes[i], "", 0, 0, 0});
      ++filled;
    }
    b.set_entry_count(only, filled);
    end_at_image(b);

    int64_t steps = 0;
    const std::vector<problem> found =
        containing(check_counting(b, &steps), "probing from its home slot");
    const std::vector<problem> expected = walked_reference(hashes);
    EXPECT_LE(steps, 2 * int64_t{capacity});
    SCOPED_TRACE("round " + std::to_string(round) + ", capacity " + std::to_string(capacity));
    ASSERT_EQ(found.size(), expected.size());
    unreached += found.size();
    for (size_t k = 0; k < found.size(); ++k) {
      EXPECT_EQ(found[k].offset, expected[k].offset);
      EXPECT_EQ(found[k].repairable, expected[k].repairable);
      EXPECT_EQ(found[k].text, expected[k].text);
    }
  }
  EXPECT_GT(unreached, 100u) << "the random buckets hold entries probing does not reach";
}

// Bytes that pread was asked for while `run` ran.
int64_t bytes_read_by(const std::function<void()>& run) {
  std::vector<platform::trace_record> trace;
  platform::reset();
  platform::trace_into(&trace);
  run();
  platform::reset();
  int64_t total = 0;
  for (const platform::trace_record& r : trace) {
    if (r.what == platform::call::pread || r.what == platform::call::read) total += r.arg;
  }
  return total;
}

// Every slot of a bucket names one record whose key is about as long as the
// bucket: reading that record once per entry would read the square of the
// file. Check and rebuild read the records no further than the file's length
// and say so once, as damage a rebuild cannot repair.
TEST_F(SurveyWorkTest, RecordsNamedManyTimesAreNotReadOverAndOver) {
  for (int32_t capacity : {200, 800}) {
    SCOPED_TRACE(std::to_string(capacity) + " entries");
    db_builder b = with_bucket_of(capacity);
    const int32_t record_at = only + bucket_bytes_for(capacity);
    const std::string key(static_cast<size_t>(bucket_bytes_for(capacity)), 'k');
    for (int32_t i = 0; i < capacity; ++i) b.put(only, key, "v", placement().record_at(record_at));
    end_at_image(b);
    const std::string path = dir_.path("shared.db");
    b.write(path);
    const int64_t length = b.length();

    std::vector<problem> found;
    const int64_t checked = bytes_read_by([&] {
      vorn_db* db = vorn_open(path.c_str(), 0, VORN_OPEN_READ, 0600, nullptr);
      ASSERT_NE(db, nullptr) << vorn_strerror(vorn_errno);
      found = check(db);
      vorn_close(db);
    });
    // The bucket, the records up to the file's length, and the keys of
    // entries found equal compared once more.
    EXPECT_LE(checked, 4 * length);
    const std::vector<problem> stopped = containing(found, "records named more than once");
    ASSERT_EQ(stopped.size(), 1u);
    // The header's block and directory, the bucket and two readings of the
    // record fit in the file; the third entry's would not.
    EXPECT_EQ(stopped[0].offset, entry_at(2));
    EXPECT_EQ(stopped[0].repairable, 0);

    int result = 0;
    const int64_t rebuilt = bytes_read_by([&] {
      vorn_rebuild_info info{};
      result = vorn_rebuild(path.c_str(), VORN_OPEN_WRITE, &info);
    });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(vorn_errno, VORN_E_ILLEGAL_DATA);
    EXPECT_LE(rebuilt, 5 * length);
    EXPECT_EQ(read_file(path), b.image()) << "a failed rebuild leaves the file alone";

    // The salvage: the survey's reading, once more each key it writes, and
    // its search of the space left (here the record's end).
    int64_t written = 0;
    const int64_t salvaged = bytes_read_by([&] {
      vorn_db* db = vorn_open(path.c_str(), 0, VORN_OPEN_READ, 0600, nullptr);
      ASSERT_NE(db, nullptr);
      std::string out;
      vorn_dump_info info{};
      EXPECT_EQ(dump_to_memory(db, &out, VORN_DUMP_SALVAGE, &info), 1);
      written = info.written;
      vorn_close(db);
    });
    EXPECT_EQ(written, 1);
    EXPECT_LE(salvaged, 5 * length);
  }
}

}  // namespace
}  // namespace vorn::test
