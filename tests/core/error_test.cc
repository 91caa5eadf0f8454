// Error messages, the version text and the fatal exit.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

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
      {23, "Unknown error"},
      {1000, "Unknown error"},
      {-1, "Unknown error"},
      {INT32_MIN, "Unknown error"},
  };
  for (const row& r : rows) EXPECT_STREQ(vorn_strerror(r.code), r.message) << "code " << r.code;
  // The constants of the public header carry the same numbers.
  EXPECT_STREQ(vorn_strerror(VORN_E_ILLEGAL_OPT), "Illegal option");
  EXPECT_STREQ(vorn_strerror(VORN_E_BAD_MODE), "Unknown error");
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

// Fatal exits run in a child process. The expected stderr of the child is
// matched whole (anchored at both ends).
TEST(FatalDeathTest, WritesPrefixMessageAndNewlineToStderr) {
  struct row {
    const char* message;
    const char* stderr_text;
  };
  const row rows[] = {
      {"read error", "^vorn fatal: read error\n$"},
      {nullptr, "^vorn fatal: \n$"},
      {"", "^vorn fatal: \n$"},
  };
  for (const row& r : rows) {
    platform::reset();
    EXPECT_EXIT(vorn_fatal(nullptr, r.message), ::testing::ExitedWithCode(1), r.stderr_text);
    // A handle without a callback writes the same line.
    vorn_db db{};
    EXPECT_EXIT(vorn_fatal(&db, r.message), ::testing::ExitedWithCode(1), r.stderr_text);
  }
}

void report_to_stderr(const char* message) {
  std::fprintf(stderr, "callback got <%s>", message != nullptr ? message : "null");
}

TEST(FatalDeathTest, CallbackGetsTheMessageAndTheProcessStillExits) {
  vorn_db db{};
  db.on_fatal = report_to_stderr;
  // The callback returns; the exit status is 1 all the same, and the
  // library writes nothing of its own.
  EXPECT_EXIT(vorn_fatal(&db, "lseek error"), ::testing::ExitedWithCode(1),
              "^callback got <lseek error>$");
  EXPECT_EXIT(vorn_fatal(&db, nullptr), ::testing::ExitedWithCode(1), "^callback got <null>$");
}

TEST(FatalDeathTest, BufferedStreamsAreFlushedOnTheWayOut) {
  // The child must share this test's temporary directory, so it is forked
  // where it stands rather than started afresh; the other death tests keep
  // the style the binary was started with.
  struct style_guard {
    std::string saved = GTEST_FLAG_GET(death_test_style);
    style_guard() { GTEST_FLAG_SET(death_test_style, "fast"); }
    ~style_guard() { GTEST_FLAG_SET(death_test_style, saved); }
  } fast_style;
  temp_dir dir;
  const std::string path = dir.path("partial.out");
  EXPECT_EXIT(
      {
        std::FILE* out = std::fopen(path.c_str(), "wb");
        static char buffer[4096];
        std::setvbuf(out, buffer, _IOFBF, sizeof buffer);
        std::fputs("half a dump", out);
        vorn_fatal(nullptr, "write error");
      },
      ::testing::ExitedWithCode(1), "vorn fatal: write error");
  const std::vector<uint8_t> written = read_file(path);
  EXPECT_EQ(std::string(written.begin(), written.end()), "half a dump");
}

}  // namespace
}  // namespace vorn::test
