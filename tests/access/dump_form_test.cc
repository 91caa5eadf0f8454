// vorn_dump_form on a writer's handle: the exact bytes of the forms, the
// pairs of a batch not yet on disk, and a stream that takes nothing.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/items.h"
#include "tests/support/temp_dir.h"
#include "vorn/vorn.h"

namespace vorn::test {
namespace {

using namespace std::string_literals;

// Dumps the handle's three pairs in one form to a temporary file and returns exactly the bytes
// written. The call must report 3, the count the test stores. The file position after writing
// gives the byte count to read back.
std::string dumped(vorn_db* db, int form, int flags) {
  std::FILE* out = std::tmpfile();
  EXPECT_NE(out, nullptr);
  if (out == nullptr) return "";
  const int64_t written = vorn_dump_form(db, out, form, flags, nullptr);
  EXPECT_EQ(written, 3) << "form " << form << ": error " << vorn_errno;
  std::string bytes(static_cast<size_t>(std::ftell(out)), '\0');
  std::rewind(out);
  EXPECT_EQ(std::fread(bytes.data(), 1, bytes.size(), out), bytes.size());
  std::fclose(out);
  return bytes;
}

TEST(DumpForm, SortedFormsOfABatchStillInMemoryAreByteForByte) {
  temp_dir dir;
  vorn_db* db = vorn_open(dir.path("db").c_str(), 512, VORN_OPEN_NEW, 0600, nullptr);
  ASSERT_NE(db, nullptr);
  // The three pairs go into an open batch and are dumped before vorn_batch_end.
  ASSERT_EQ(vorn_batch_begin(db), 0);
  ASSERT_TRUE(store_new(db, "b\\", "\"2\"\n"));
  ASSERT_TRUE(store_new(db, "a", "\xFF\0"s));
  ASSERT_TRUE(store_new(db, "", ""));
  struct form_case {
    int form, flags;
    std::string bytes;
  };
  const std::string header = "VERSION=3\nformat=bytevalue\ntype=hash\nHEADER=END\n";
  // Sorted order is "", "a", "b\\". The byte form writes each key and value in hex on its own line
  // after a space. The print form doubles a backslash and escapes other bytes as \xx. JSONL writes
  // "\xFF\0", which is not text, as base64.
  const form_case cases[] = {
      {VORN_FORM_BDB, VORN_FORM_SORTED, header + " \n \n 61\n ff00\n 625c\n 2232220a\nDATA=END\n"},
      {VORN_FORM_BDB, VORN_FORM_SORTED | VORN_FORM_PRINT,
       "VERSION=3\nformat=print\ntype=hash\nHEADER=END\n \n \n a\n \\ff\\00\n b\\\\\n \"2\"\\0a\nDATA=END\n"},
      {VORN_FORM_JSONL, VORN_FORM_SORTED,
       "{\"key\": \"\", \"value\": \"\"}\n{\"key\": \"a\", \"value\": {\"base64\": \"/wA=\"}}\n"
       "{\"key\": \"b\\\\\", \"value\": \"\\\"2\\\"\\n\"}\n"},
  };
  for (const form_case& c : cases) EXPECT_EQ(dumped(db, c.form, c.flags), c.bytes) << c.form;
  EXPECT_EQ(vorn_batch_end(db), 0);
  vorn_close(db);
}

TEST(DumpForm, AStreamThatTakesNothingIsAWriteError) {
  temp_dir dir;
  vorn_db* db = vorn_open(dir.path("db").c_str(), 512, VORN_OPEN_NEW, 0600, nullptr);
  ASSERT_NE(db, nullptr);
  // A 3 MiB value, so the dump writes far more than a stdio buffer holds and the failure comes
  // inside the call.
  ASSERT_TRUE(store_new(db, "key", std::string(3 << 20, 'v')));
  std::FILE* read_only = std::fopen(dir.path("db").c_str(), "rb");
  ASSERT_NE(read_only, nullptr);
  for (int form : {VORN_FORM_BINARY, VORN_FORM_LMDB, VORN_FORM_BDB, VORN_FORM_JSONL}) {
    // Both the unsorted and the sorted path must report the failed write as -1 with VORN_E_WRITE.
    for (int flags : {0, VORN_FORM_SORTED}) {
      EXPECT_EQ(vorn_dump_form(db, read_only, form, flags, nullptr), -1) << form;
      EXPECT_EQ(vorn_errno, VORN_E_WRITE) << form;
    }
  }
  std::fclose(read_only);
  vorn_close(db);
}

}  // namespace
}  // namespace vorn::test
