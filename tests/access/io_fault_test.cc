// Failures of allocation and I/O once a database is open end the process
// with the fatal message of the step that failed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "tests/support/built_db.h"
#include "tests/support/db_builder.h"
#include "vorn/access/cache.h"
#include "vorn/core/platform.h"

namespace vorn::test {
namespace {

using platform::call;
using platform::fault_kind;

constexpr int32_t B = 512;
constexpr int32_t only = 2 * B;  // the one bucket of a fresh layout

std::string key_bytes = "key";
const vorn_item key{key_bytes.data(), 3};

struct fault_case {
  const char* name;
  int32_t flags;
  std::function<void(vorn_db*)> action;  // runs with the fault planned
  call what;
  long nth;  // counted from the start of the action; the bucket is cached
  fault_kind kind;
  const char* message;
};

void fetch(vorn_db* db) { std::free(vorn_fetch(db, key).bytes); }
void first_key(vorn_db* db) { std::free(vorn_first_key(db).bytes); }
void write_current_bucket(vorn_db* db) { write_bucket(db, db->cur_slot); }

const fault_case fault_cases[] = {
    {"record buffer of a lookup", VORN_OPEN_READ, fetch, call::alloc, 1, fault_kind::fail,
     "malloc error"},
    {"copy of a fetched value", VORN_OPEN_READ, fetch, call::alloc, 2, fault_kind::fail,
     "malloc error"},
    {"copy of a traversed key", VORN_OPEN_READ, first_key, call::alloc, 2, fault_kind::fail,
     "malloc error"},
    {"positioning for a record", VORN_OPEN_READ, fetch, call::lseek, 1, fault_kind::short_,
     "lseek error"},
    {"record read", VORN_OPEN_READ, fetch, call::read, 1, fault_kind::short_, "read error"},
    {"positioning for a bucket write", VORN_OPEN_WRITE, write_current_bucket, call::lseek, 1,
     fault_kind::fail, "lseek error"},
    {"positioning for a bucket write lands elsewhere", VORN_OPEN_WRITE, write_current_bucket,
     call::lseek, 1, fault_kind::short_, "lseek error"},
    {"bucket write", VORN_OPEN_WRITE, write_current_bucket, call::write, 1, fault_kind::short_,
     "write error"},
};

class IoFaultDeathTest : public built_db_test {};

TEST_F(IoFaultDeathTest, EachFailedStepEndsWithItsMessage) {
  db_builder b(B);
  b.put(only, "key", "value");
  for (const fault_case& c : fault_cases) {
    SCOPED_TRACE(c.name);
    open(b, c.flags);
    load_bucket(db_, 0);
    // Without the fault the action succeeds and reaches the planned call.
    platform::reset();
    c.action(db_);
    ASSERT_GE(platform::calls(c.what), c.nth) << "the action never makes that call";
    db_->cur_slot->entry_cache.entry_index = -1;  // the record is read again
    EXPECT_EXIT(
        {
          platform::reset();
          platform::fail_nth(c.what, c.nth, c.kind);
          c.action(db_);
        },
        ::testing::ExitedWithCode(1), "^vorn fatal: " + std::string(c.message) + "\n$");
    vorn_close(db_);
    db_ = nullptr;
  }
}

}  // namespace
}  // namespace vorn::test
