// Failures of allocation and I/O once a database is open end the call with
// the fatal message and the code of the step that failed; the process, the
// file and (for a read) the handle go on.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "tests/support/built_db.h"
#include "tests/support/db_builder.h"
#include "tests/support/fatal.h"
#include "tests/support/temp_dir.h"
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
  int32_t code;
  bool internal;  // an internal function, which throws; else a public call
};

void fetch(vorn_db* db) { std::free(vorn_fetch(db, key).bytes); }
void first_key(vorn_db* db) { std::free(vorn_first_key(db).bytes); }
void write_current_bucket(vorn_db* db) { write_bucket(db, db->cur_slot); }

const fault_case fault_cases[] = {
    {"record buffer of a lookup", VORN_OPEN_READ, fetch, call::alloc, 1, fault_kind::fail,
     "malloc error", VORN_E_NOMEM, false},
    {"copy of a fetched value", VORN_OPEN_READ, fetch, call::alloc, 2, fault_kind::fail,
     "malloc error", VORN_E_NOMEM, false},
    {"copy of a traversed key", VORN_OPEN_READ, first_key, call::alloc, 2, fault_kind::fail,
     "malloc error", VORN_E_NOMEM, false},
    {"positioning for a record", VORN_OPEN_READ, fetch, call::lseek, 1, fault_kind::short_,
     "lseek error", VORN_E_SEEK, false},
    {"record read", VORN_OPEN_READ, fetch, call::read, 1, fault_kind::short_, "read error",
     VORN_E_READ, false},
    {"positioning for a bucket write", VORN_OPEN_WRITE, write_current_bucket, call::lseek, 1,
     fault_kind::fail, "lseek error", VORN_E_SEEK, true},
    {"positioning for a bucket write lands elsewhere", VORN_OPEN_WRITE, write_current_bucket,
     call::lseek, 1, fault_kind::short_, "lseek error", VORN_E_SEEK, true},
    {"bucket write", VORN_OPEN_WRITE, write_current_bucket, call::write, 1, fault_kind::short_,
     "write error", VORN_E_WRITE, true},
};

class IoFault : public built_db_test {};

TEST_F(IoFault, EachFailedStepEndsTheCallWithItsMessageAndCode) {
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
    const long blocks = platform::live_allocations();
    platform::reset();
    platform::fail_nth(c.what, c.nth, c.kind);
    const fatal_outcome o = catch_fatal(db_, [&] { c.action(db_); });
    platform::reset();
    EXPECT_TRUE(ended_with(o, c.message, c.code, c.internal));
    EXPECT_LE(platform::live_allocations(), blocks) << "a buffer of the failed call stayed";
    EXPECT_EQ(read_file(dir_.path("t.db")), b.image()) << "the failed step wrote elsewhere";
    if (!c.internal) {
      // The reader's handle goes on: the same call succeeds now.
      vorn_item value = vorn_fetch(db_, key);
      ASSERT_NE(value.bytes, nullptr) << vorn_strerror(vorn_errno);
      EXPECT_EQ(std::string(value.bytes, static_cast<size_t>(value.size)), "value");
      std::free(value.bytes);
    }
    vorn_close(db_);
    db_ = nullptr;
  }
}

}  // namespace
}  // namespace vorn::test
