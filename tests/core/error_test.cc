// Error messages, the version text and what a fatal condition does.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "tests/support/fatal.h"
#include "tests/support/temp_dir.h"
#include "vorn/core/db.h"
#include "vorn/core/error.h"
#include "vorn/core/platform.h"
#include "vorn/vorn.h"

namespace vorn::test {
namespace {

TEST(ErrorMessages, EveryCodeHasItsMessage) {
  struct row {
    int32_t code;
    const char* message;
  };
  const row rows[] = {
      {0, "No error"},
      {1, "Malloc error"},
      {2, "Block size error"},
      {3, "File open error"},
      {4, "File write error"},
      {5, "File seek error"},
      {6, "File read error"},
      {7, "Bad magic number"},
      {8, "Empty database"},
      {9, "Can't be reader"},
      {10, "Can't be writer"},
      {11, "Reader can't delete"},
      {12, "Reader can't store"},
      {13, "Reader can't reorganize"},
      {14, "Unknown update"},
      {15, "Item not found"},
      {16, "Reorganize failed"},
      {17, "Cannot replace"},
      {18, "Illegal data"},
      {19, "Option already set"},
      {20, "Illegal option"},
      {21, "Unknown error"},
      {22, "Unknown error"},
      {23, "Unknown error"},
      {24, "File too large"},
      {25, "Directory too large"},
      {26, "Handle failed earlier; close and reopen the database"},
      {27, "Key the dump's target cannot hold"},
      {28, "Unknown error"},
      {1000, "Unknown error"},
      {-1, "Unknown error"},
      {INT32_MIN, "Unknown error"},
  };
  for (const row& r : rows) EXPECT_STREQ(vorn_strerror(r.code), r.message) << "code " << r.code;
  // The constants of the public header carry the same numbers.
  EXPECT_STREQ(vorn_strerror(VORN_E_ILLEGAL_OPT), "Illegal option");
  EXPECT_STREQ(vorn_strerror(VORN_E_BAD_MODE), "Unknown error");
  EXPECT_STREQ(vorn_strerror(VORN_E_FAILED_HANDLE), "Handle failed earlier; close and reopen the database");
}

TEST(Version, IsTheExactText) {
  EXPECT_STREQ(vorn_version,
               "VORN version 1.8.3. 10/15/2002 (DJGPP port 2015-09-06 (r3)) "
               "(built Sep  6 2015 16:01:52)");
  EXPECT_EQ(std::strlen(vorn_version), 88u);
}

TEST(Version, MacrosSpellTheVersionString) {
  EXPECT_EQ(std::string(VORN_VERSION_STRING), std::to_string(VORN_VERSION_MAJOR) + "." +
                                                  std::to_string(VORN_VERSION_MINOR) + "." +
                                                  std::to_string(VORN_VERSION_PATCH));
}

// A fatal condition ends the call, never the process: vorn_fatal reports and
// throws the code its message stands for, and the caller's frames unwind.
struct fatal_row {
  const char* message;  // may be null
  int32_t code;
};
const fatal_row fatal_rows[] = {
    {"read error", VORN_E_READ},
    {"write error", VORN_E_WRITE},
    {"lseek error", VORN_E_SEEK},
    {"malloc error", VORN_E_NOMEM},
    {"malloc failed", VORN_E_NOMEM},
    {"couldn't init cache", VORN_E_NOMEM},
    {"file too large", VORN_E_TOO_LARGE},
    {"directory too large", VORN_E_DIR_TOO_LARGE},
    {"illegal data", VORN_E_ILLEGAL_DATA},
    {"bad record size", VORN_E_ILLEGAL_DATA},
    {"read error ", VORN_E_ILLEGAL_DATA},  // only the exact message counts
    {"", VORN_E_ILLEGAL_DATA},
    {nullptr, VORN_E_ILLEGAL_DATA},
};

// The code vorn_fatal(db, message) threw; -1 when it threw nothing.
int32_t thrown_code(vorn_db* db, const char* message) {
  try {
    vorn_fatal(db, message);
  } catch (const fatal_error& e) {
    return e.code;
  }
  return -1;
}

// Without a callback the report is one unbuffered line on descriptor 2,
// matched whole; a handle without a callback writes the same line.
TEST(Fatal, WithoutACallbackWritesPrefixMessageAndNewlineAndThrowsTheCode) {
  for (const fatal_row& r : fatal_rows) {
    SCOPED_TRACE(r.message != nullptr ? r.message : "null");
    const std::string line = std::string("vorn fatal: ") + (r.message != nullptr ? r.message : "") + "\n";
    vorn_db db{};
    for (vorn_db* handle : {static_cast<vorn_db*>(nullptr), &db}) {
      platform::reset();
      ::testing::internal::CaptureStderr();
      const int32_t code = thrown_code(handle, r.message);
      EXPECT_EQ(::testing::internal::GetCapturedStderr(), line);
      EXPECT_EQ(code, r.code);
    }
  }
}

TEST(Fatal, CallbackGetsTheMessageAndTheLibraryWritesNothing) {
  vorn_db db{};
  for (const fatal_row& r : fatal_rows) {
    SCOPED_TRACE(r.message != nullptr ? r.message : "null");
    ::testing::internal::CaptureStderr();
    const fatal_outcome o = catch_fatal(&db, [&] { vorn_fatal(&db, r.message); });
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(ended_with(o, r.message != nullptr ? r.message : "(null)", r.code, true));
  }
}

// The library leaves the caller's streams alone: a fully buffered stream
// keeps its bytes in its buffer (nothing is flushed on the way), and takes
// more after the fatal condition. (No stderr capture here: capturing flushes
// every stream.)
TEST(Fatal, BufferedStreamsAreLeftAsTheyWere) {
  temp_dir dir;
  const std::string path = dir.path("partial.out");
  std::FILE* out = std::fopen(path.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  static char buffer[4096];
  std::setvbuf(out, buffer, _IOFBF, sizeof buffer);
  std::fputs("half a dump", out);
  vorn_db db{};
  db.on_fatal = keep_fatal_message;
  EXPECT_EQ(thrown_code(&db, "write error"), VORN_E_WRITE);
  EXPECT_EQ(take_fatal_messages(), std::vector<std::string>{"write error"});
  EXPECT_TRUE(read_file(path).empty());
  std::fputs(", then the rest", out);
  ASSERT_EQ(std::fclose(out), 0);
  const std::vector<uint8_t> written = read_file(path);
  EXPECT_EQ(std::string(written.begin(), written.end()), "half a dump, then the rest");
}

// A public entry point's body: what a fatal condition, or anything else
// thrown inside the library, turns into. A change that failed leaves a
// writer's handle refusing; a read that failed does not, nor does anything
// on a reader's handle.
TEST(Fatal, GuardedCallReturnsTheFailureValueAndMarksOnlyAFailedChange) {
  struct row {
    int32_t mode;
    bool changes_file;
    bool bad_alloc;  // the body throws std::bad_alloc, not a fatal_error
    const char* message;
    int32_t code;
    bool failed;
  };
  const row rows[] = {
      {VORN_OPEN_WRITE, true, false, "write error", VORN_E_WRITE, true},
      {VORN_OPEN_WRITE, false, false, "read error", VORN_E_READ, false},
      {VORN_OPEN_READ, true, false, "read error", VORN_E_READ, false},
      {VORN_OPEN_WRITE, true, true, "malloc error", VORN_E_NOMEM, true},
      {VORN_OPEN_READ, false, true, "malloc error", VORN_E_NOMEM, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.message) + (r.changes_file ? ", a change" : ", a read"));
    vorn_db db{};
    db.open_mode = r.mode;
    db.probe_bounded = 1;
    db.header_dirty = db.dir_dirty = db.bucket_dirty = db.others_dirty = 1;
    int result = 0;
    const fatal_outcome o = catch_fatal(&db, [&] {
      result = guarded_call(&db, r.changes_file, -7, [&]() -> int {
        if (r.bad_alloc) throw std::bad_alloc();
        vorn_fatal(&db, r.message);
      });
    });
    EXPECT_EQ(result, -7);
    EXPECT_TRUE(ended_with(o, r.message, r.code, false));
    EXPECT_EQ(db.failed, r.failed ? 1 : 0);
    EXPECT_EQ(db.probe_bounded + db.header_dirty + db.dir_dirty + db.bucket_dirty + db.others_dirty, 0);
    EXPECT_EQ(usable(&db), !r.failed);
    if (r.failed) {
      EXPECT_EQ(vorn_errno, VORN_E_FAILED_HANDLE);
    }
  }
}

}  // namespace
}  // namespace vorn::test
