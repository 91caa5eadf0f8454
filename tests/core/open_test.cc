// Opening and closing: access modes, flags, block sizes, locks, and every
// failure path run through the platform layer's fault injection.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "tests/core/core_fixture.h"
#include "vorn/core/db.h"
#include "vorn/core/platform.h"

namespace vorn::test {
namespace {

using platform::call;
using platform::fault_kind;

void on_fatal_stub(const char*) {}

size_t file_length(const std::string& path) { return read_file(path).size(); }

// The umask can only be read by setting it, so this sets 0 and puts the old mask straight back;
// the result predicts a new file's permissions, e.g. asked 0640 under umask 077 gives 0640 & ~077
// = 0600.
mode_t current_umask() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// Each test starts and ends with the platform layer reset, so call counts, planned faults and fake
// block sizes never carry from one test into the next.
class Open : public ::testing::Test {
 protected:
  void SetUp() override { platform::reset(); }
  void TearDown() override { platform::reset(); }
  temp_dir dir;
};

// What every successful open leaves in the handle, whatever the mode.
void expect_fresh_handle(const vorn_db* db, const std::string& path) {
  // Callers set vorn_errno to 99 before opening, so a 0 here shows that the successful open
  // cleared it itself.
  EXPECT_EQ(vorn_errno, 0);
  EXPECT_STREQ(db->file_name, path.c_str());
  // The handle holds its own copy of the name: equal text, but not the caller's pointer.
  EXPECT_NE(db->file_name, path.c_str());
  // With no flag bits in the mode, an open defers syncs and uses locks;
  // FlagWordSetsSyncAndLockOptions covers the flags that turn these off.
  EXPECT_EQ(db->defer_sync, 1);
  EXPECT_EQ(db->use_locks, 1);
  EXPECT_EQ(db->free_to_header, 0);
  EXPECT_EQ(db->merge_free, 0);
  EXPECT_EQ(db->on_fatal, &on_fatal_stub);
  EXPECT_NE(db->header, nullptr);
  EXPECT_NE(db->dir, nullptr);
  // An open allocates no slot array; last_slot starts at -1 and the cursor fields start empty.
  EXPECT_EQ(db->slots, nullptr);
  EXPECT_EQ(db->slot_count, 0);
  EXPECT_EQ(db->last_slot, -1);
  EXPECT_EQ(db->cur_bucket, nullptr);
  EXPECT_EQ(db->cur_slot, nullptr);
  EXPECT_EQ(db->cur_dir_index, 0);
  // Summing the four dirty flags checks that all are zero at once, given that none is negative.
  EXPECT_EQ(db->header_dirty + db->dir_dirty + db->bucket_dirty + db->others_dirty, 0);
}

// Each refused open must leave no allocation, no lock and no change to the file, and must not
// create a missing one.
TEST_F(Open, RefusedFilesLeaveNothingOpenOrAllocated) {
  std::vector<uint8_t> bad_magic = make_database(dir.path("source"), 512);
  // Overwriting byte 3 of a valid database is enough for both bad-magic rows to be refused with
  // VORN_E_MAGIC rather than read further.
  bad_magic[3] = 0x14;
  struct row {
    const char* name;
    bool exists;
    std::vector<uint8_t> content;
    int32_t mode;
    int32_t code;
  };
  // Ten bytes are too few for the header's fixed part, so reader and writer alike fail on the
  // read; an empty file is refused as VORN_E_EMPTY before any read.
  const row rows[] = {
      {"missing, reader", false, {}, VORN_OPEN_READ, VORN_E_OPEN},
      {"missing, mode 1 does not create", false, {}, VORN_OPEN_WRITE, VORN_E_OPEN},
      {"empty", true, {}, VORN_OPEN_READ, VORN_E_EMPTY},
      {"ten bytes", true, std::vector<uint8_t>(10, 0xCE), VORN_OPEN_READ, VORN_E_READ},
      {"ten bytes, writer", true, std::vector<uint8_t>(10, 0xCE), VORN_OPEN_WRITE, VORN_E_READ},
      {"bad magic", true, bad_magic, VORN_OPEN_READ, VORN_E_MAGIC},
      {"bad magic, writer", true, bad_magic, VORN_OPEN_CREATE, VORN_E_MAGIC},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string path = dir.path(r.name);
    if (r.exists) write_file(path, r.content);
    leak_check leaks;
    // A value no open sets, so the code compared below can only come from this call.
    vorn_errno = 99;
    EXPECT_EQ(vorn_open(path.c_str(), 512, r.mode, 0600, nullptr), nullptr);
    EXPECT_EQ(vorn_errno, r.code);
    leaks.expect_clean();
    EXPECT_EQ(file_exists(path), r.exists);
    if (r.exists) {
      EXPECT_EQ(read_file(path), r.content) << "the file was changed";
      // The refused open gave up any lock it had taken, so another descriptor can lock the file.
      EXPECT_TRUE(lock_is_free(path));
    }
  }
}

// Eight modes times five ignored bit patterns times three file states give 120 opens, each on a
// path of its own.
TEST_F(Open, EveryModeOnMissingEmptyAndExistingFiles) {
  const std::vector<uint8_t> existing = make_database(dir.path("source"), 1024);
  const mode_t perm = 0640;
  int n = 0;
  for (int32_t mode = 0; mode <= 7; ++mode) {
    // Bits outside the mode and the two flags change nothing.
    for (int32_t ignored : {0, 0x08, 0x10, 0x80, INT32_MIN}) {
      for (const char* state : {"missing", "empty", "existing"}) {
        SCOPED_TRACE(testing::Message() << "mode " << mode << " | " << ignored << ", " << state);
        // n keeps counting across all three loops, so no combination reuses a file an earlier one
        // changed.
        const std::string path = dir.path("m" + std::to_string(n++));
        const std::string s = state;
        if (s == "empty") write_file(path, {});
        if (s == "existing") write_file(path, existing);
        leak_check leaks;

        vorn_errno = 99;
        vorn_db* db = vorn_open(path.c_str(), 512, mode | ignored, perm, on_fatal_stub);
        // Only these cases fail: modes 0 and 1 never create a missing file, and only a reader
        // refuses an empty one, since the writer modes lay a fresh database into it.
        const bool refused = (s == "missing" && mode <= VORN_OPEN_WRITE) ||
                             (s == "empty" && mode == VORN_OPEN_READ);
        if (refused) {
          EXPECT_EQ(db, nullptr);
          EXPECT_EQ(vorn_errno, s == "missing" ? VORN_E_OPEN : VORN_E_EMPTY);
          EXPECT_EQ(file_exists(path), s == "empty");
          if (s == "empty") {
            EXPECT_EQ(file_length(path), 0u);
          }
          leaks.expect_clean();
          continue;
        }
        ASSERT_NE(db, nullptr) << vorn_strerror(vorn_errno);
        expect_fresh_handle(db, path);
        EXPECT_EQ(db->open_mode, mode);
        // An existing file keeps its own 1024-byte blocks under every mode except VORN_OPEN_NEW,
        // which truncates it; every other case gets a fresh database with the asked 512.
        const bool loads = s == "existing" && mode != VORN_OPEN_NEW;
        EXPECT_EQ(header_of(db).block_size(), loads ? 1024 : 512);
        vorn_close(db);
        leaks.expect_clean();
        EXPECT_TRUE(lock_is_free(path));
        if (loads) {
          EXPECT_EQ(read_file(path), existing) << "an existing database was changed";
        } else {
          expect_fresh_layout(read_file(path), fresh_512);
        }
        // A created file gets perm with the umask's bits removed, e.g. 0640 under umask 022 stays
        // 0640.
        if (s == "missing") {
          struct stat st {};
          ASSERT_EQ(::stat(path.c_str(), &st), 0);
          EXPECT_EQ(st.st_mode & 0777, perm & ~current_umask());
        }
      }
    }
  }
}

// Asked sizes below 512, including 0 and negatives, fall back to the file system's st_blksize, and
// the new file is three such blocks long, e.g. 12288 bytes for 4096.
TEST_F(Open, SmallCallerBlockSizesUseTheFileSystemsPreferredSize) {
  for (int32_t asked : {0, 511, -1, INT32_MIN}) {
    SCOPED_TRACE(asked);
    const std::string path = dir.path("b" + std::to_string(asked));
    vorn_db* db = vorn_open(path.c_str(), asked, VORN_OPEN_CREATE, 0600, nullptr);
    ASSERT_NE(db, nullptr) << vorn_strerror(vorn_errno);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(header_of(db).block_size(), st.st_blksize);
    vorn_close(db);
    EXPECT_EQ(file_length(path), 3u * static_cast<size_t>(st.st_blksize));
  }
  // Sizes above 511 are taken as given, whatever the file system prefers.
  platform::fake_block_size(4096);
  // With a preferred size of 4096 faked, an asked 1024 still yields the fresh 1024 layout.
  expect_fresh_layout(make_database(dir.path("given"), 1024), fresh_1024);
}

TEST_F(Open, SmallestPreferredBlockSizeIsAccepted) {
  platform::fake_block_size(128);
  // With no size asked, a preferred size of 128 is used as the block size.
  expect_fresh_layout(make_database(dir.path("a"), 0), {128, 5, 32, 3, 10, 384, 512});
}

// The rows cover asked sizes that are not powers of two (600, 513, 1000, 3072), powers of two from
// 1 << 29 upward, preferred sizes below 128 or not a power of two, and preferred sizes far past 32
// bits.
TEST_F(Open, UnusableBlockSizesAreRefusedBeforeAnyBufferOfThatSize) {
  struct row {
    int32_t asked;
    int64_t preferred;  // what fstat reports; 0: the real preferred size
  };
  const row rows[] = {
      {600, 0},          {513, 0},     {1000, 0},     {3 << 10, 0},   {1 << 29, 0},
      {1 << 30, 0},      {(1 << 30) + 1, 0},          {INT32_MAX, 0},
      {0, 32},           {0, 64},      {0, 100},      {0, 127},       {-1, 96},
      {0, 3 << 12},      {0, 1 << 29}, {0, int64_t{1} << 31},         {0, int64_t{1} << 40},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << "asked " << r.asked << ", preferred " << r.preferred);
    platform::reset();
    platform::fake_block_size(r.preferred);
    std::vector<platform::trace_record> trace;
    platform::trace_into(&trace);
    const std::string path = dir.path("b" + std::to_string(r.asked) + "-" + std::to_string(r.preferred));
    leak_check leaks;
    // The file is created before the size is checked, so a refused open leaves it in place but
    // empty.
    EXPECT_EQ(vorn_open(path.c_str(), r.asked, VORN_OPEN_CREATE, 0600, nullptr), nullptr);
    EXPECT_EQ(vorn_errno, VORN_E_BLOCK_SIZE);
    // The size is rejected before anything is written to the file.
    EXPECT_EQ(platform::calls(call::write), 0);
    // Only the handle and the path copy were allocated.
    EXPECT_LE(largest_alloc(trace),
              std::max<int64_t>(sizeof(vorn_db), static_cast<int64_t>(path.size()) + 1));
    leaks.expect_clean();
    ASSERT_TRUE(file_exists(path));
    EXPECT_EQ(file_length(path), 0u);
    EXPECT_TRUE(lock_is_free(path));
  }
}

// VORN_FLAG_SYNC clears defer_sync and VORN_FLAG_NO_LOCK clears use_locks, and each works
// independently of the access mode.
TEST_F(Open, FlagWordSetsSyncAndLockOptions) {
  const std::string path = dir.path("a.db");
  make_database(path, 512);
  struct row {
    int32_t flags;
    int32_t defer_sync;
    int32_t use_locks;
  };
  for (row r : {row{VORN_OPEN_READ, 1, 1}, row{VORN_OPEN_READ | VORN_FLAG_SYNC, 0, 1},
                row{VORN_OPEN_WRITE | VORN_FLAG_SYNC, 0, 1},
                row{VORN_OPEN_READ | VORN_FLAG_NO_LOCK, 1, 0},
                row{VORN_OPEN_CREATE | VORN_FLAG_NO_LOCK | VORN_FLAG_SYNC, 0, 0}}) {
    SCOPED_TRACE(r.flags);
    platform::reset();
    vorn_db* db = vorn_open(path.c_str(), 0, r.flags, 0600, nullptr);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(db->defer_sync, r.defer_sync);
    EXPECT_EQ(db->use_locks, r.use_locks);
    if (r.use_locks == 0) {
      // Nothing protects the file: another descriptor locks it at will.
      EXPECT_TRUE(lock_is_free(path));
    }
    vorn_close(db);
    // With locks, one flock at open and one unlock at close make two calls; with VORN_FLAG_NO_LOCK
    // there are none at all.
    EXPECT_EQ(platform::calls(call::flock), r.use_locks ? 2 : 0);
  }
}

// Because VORN_FLAG_NO_LOCK skips flock entirely, an exclusive lock held elsewhere refuses neither
// a reader nor a writer.
TEST_F(Open, NoLockOpensAFileSomeoneElseHoldsExclusively) {
  const std::string path = dir.path("a.db");
  make_database(path, 512);
  foreign_lock other(path, LOCK_EX);
  ASSERT_TRUE(other.locked());
  for (int32_t mode : {VORN_OPEN_READ, VORN_OPEN_WRITE}) {
    platform::reset();
    vorn_db* db = vorn_open(path.c_str(), 0, mode | VORN_FLAG_NO_LOCK, 0600, nullptr);
    ASSERT_NE(db, nullptr) << vorn_strerror(vorn_errno);
    vorn_close(db);
    EXPECT_EQ(platform::calls(call::flock), 0);
  }
}

TEST_F(Open, LocksAreSharedForReadersAndExclusiveForWriters) {
  const std::string path = dir.path("a.db");
  const std::vector<uint8_t> original = make_database(path, 1024);
  std::vector<platform::trace_record> trace;
  platform::trace_into(&trace);

  vorn_db* reader1 = vorn_open(path.c_str(), 0, VORN_OPEN_READ, 0, nullptr);
  vorn_db* reader2 = vorn_open(path.c_str(), 0, VORN_OPEN_READ, 0, nullptr);
  ASSERT_NE(reader1, nullptr);
  ASSERT_NE(reader2, nullptr);
  // Every writer mode, including mode 7, is refused while the two readers hold shared locks.
  for (int32_t mode : {VORN_OPEN_WRITE, VORN_OPEN_CREATE, VORN_OPEN_NEW, 7}) {
    leak_check leaks;
    EXPECT_EQ(vorn_open(path.c_str(), 512, mode, 0600, nullptr), nullptr);
    EXPECT_EQ(vorn_errno, VORN_E_CANT_WRITE) << "mode " << mode;
    leaks.expect_clean();
  }
  // Mode 3 truncates only once it holds the lock.
  EXPECT_EQ(read_file(path), original);
  vorn_close(reader1);
  vorn_close(reader2);

  vorn_db* writer = vorn_open(path.c_str(), 0, VORN_OPEN_WRITE, 0, nullptr);
  ASSERT_NE(writer, nullptr);
  leak_check leaks;
  EXPECT_EQ(vorn_open(path.c_str(), 0, VORN_OPEN_READ, 0, nullptr), nullptr);
  EXPECT_EQ(vorn_errno, VORN_E_CANT_READ);
  EXPECT_EQ(vorn_open(path.c_str(), 0, VORN_OPEN_WRITE, 0, nullptr), nullptr);
  EXPECT_EQ(vorn_errno, VORN_E_CANT_WRITE);
  leaks.expect_clean();
  vorn_close(writer);
  EXPECT_TRUE(lock_is_free(path));

  // The lock calls were non-blocking and of the right kind.
  std::vector<int64_t> ops;
  for (const auto& t : trace) {
    if (t.what == call::flock) ops.push_back(t.arg);
  }
  const int64_t sh = LOCK_SH | LOCK_NB, ex = LOCK_EX | LOCK_NB, un = LOCK_UN;
  // Read in order: the two readers' shared locks, four refused exclusive tries, the two readers'
  // unlocks, the writer's exclusive lock, a refused reader, a refused writer, and the writer's
  // unlock at close.
  EXPECT_EQ(ops, (std::vector<int64_t>{sh, sh, ex, ex, ex, ex, un, un, ex, sh, ex, un}));
}

// Each open makes exactly one open call; mode 3 on an existing file asks for no O_TRUNC, because
// it truncates only after it holds the lock.
TEST_F(Open, DescriptorFlagsFollowTheMode) {
  const int rw_create = O_RDWR | O_CREAT;
  struct row {
    int32_t mode;
    bool exists;
    int flags;  // binary mode, where a platform has it, is in every one
  };
  const row rows[] = {
      {VORN_OPEN_READ, true, O_RDONLY},  {VORN_OPEN_WRITE, true, O_RDWR},
      {VORN_OPEN_CREATE, true, rw_create}, {VORN_OPEN_CREATE, false, rw_create},
      {VORN_OPEN_NEW, true, rw_create},  {7, false, rw_create},
  };
  const std::vector<uint8_t> existing = make_database(dir.path("source"), 512);
  int n = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << "mode " << r.mode << (r.exists ? ", existing" : ", missing"));
    const std::string path = dir.path("d" + std::to_string(n++));
    if (r.exists) write_file(path, existing);
    std::vector<platform::trace_record> trace;
    platform::reset();
    platform::trace_into(&trace);
    vorn_db* db = vorn_open(path.c_str(), 512, r.mode, 0600, nullptr);
    platform::reset();
    ASSERT_NE(db, nullptr) << vorn_strerror(vorn_errno);
    vorn_close(db);
    std::vector<int64_t> opened;
    for (const auto& t : trace) {
      if (t.what == call::open) opened.push_back(t.arg);
    }
    EXPECT_EQ(opened, std::vector<int64_t>{r.flags});
  }
}

// An open that fails once the handle holds a writer's descriptor (after a
// truncation or a partly written new database) still puts the file on disk;
// a reader's never syncs.
TEST_F(Open, FailedWriterOpensSyncBeforeClosing) {
  // nth picks which occurrence of the call fails; syncs is the number of fsync calls the failed
  // open must make before it gives up.
  const std::vector<uint8_t> db512 = make_database(dir.path("source"), 512);
  struct row {
    const char* name;
    int32_t mode;
    bool exists;
    call what;
    long nth;
    long syncs;
  };
  const row rows[] = {
      {"new file, first block not written", VORN_OPEN_CREATE, false, call::write, 1, 1},
      {"new file, header buffer", VORN_OPEN_CREATE, false, call::alloc, 3, 1},
      {"writer, directory seek", VORN_OPEN_WRITE, true, call::lseek, 1, 1},
      {"truncated, status query", VORN_OPEN_NEW, true, call::fstat, 2, 1},
      {"reader, directory seek", VORN_OPEN_READ, true, call::lseek, 1, 0},
  };
  int n = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string path = dir.path("s" + std::to_string(n++));
    if (r.exists) write_file(path, db512);
    platform::reset();
    platform::fail_nth(r.what, r.nth);
    EXPECT_EQ(vorn_open(path.c_str(), 512, r.mode, 0600, nullptr), nullptr);
    // Writer rows sync exactly once on the way out; the reader row never syncs.
    EXPECT_EQ(platform::calls(call::fsync), r.syncs);
    platform::reset();
  }
}

// The emptiness check comes before the lock, so the reader learns VORN_E_EMPTY rather than
// VORN_E_CANT_READ.
TEST_F(Open, EmptyFileIsReportedEvenWhileSomeoneHoldsItExclusively) {
  const std::string path = dir.path("empty");
  write_file(path, {});
  foreign_lock other(path, LOCK_EX);
  ASSERT_TRUE(other.locked());
  EXPECT_EQ(vorn_open(path.c_str(), 0, VORN_OPEN_READ, 0, nullptr), nullptr);
  EXPECT_EQ(vorn_errno, VORN_E_EMPTY);
}

// Modes 1 to 7 each sync once at close and mode 0 never does; a successful close leaves whatever
// vorn_errno held before it.
TEST_F(Open, CloseSyncsOnlyWritersAndKeepsTheErrorCode) {
  const std::string path = dir.path("a.db");
  make_database(path, 512);
  for (int32_t mode = 0; mode <= 7; ++mode) {
    SCOPED_TRACE(mode);
    leak_check leaks;
    vorn_db* db = vorn_open(path.c_str(), 512, mode, 0600, nullptr);
    ASSERT_NE(db, nullptr);
    // Reset after the open, so the fsync count covers only the close.
    platform::reset();
    vorn_errno = 42;
    vorn_close(db);
    EXPECT_EQ(platform::calls(call::fsync), mode == 0 ? 0 : 1);
    EXPECT_EQ(vorn_errno, 42);
    leaks.expect_clean();
  }
}

// The two blocks from offset 1024 go first and the header at offset 0 last, all on the handle's
// descriptor, then one fsync.
TEST_F(Open, NewDatabaseIsWrittenHeaderLastThenSynced) {
  std::vector<platform::trace_record> trace;
  platform::trace_into(&trace);
  vorn_db* db = vorn_open(dir.path("a.db").c_str(), 1024, VORN_OPEN_CREATE, 0600, nullptr);
  ASSERT_NE(db, nullptr);
  std::vector<std::pair<call, int64_t>> io;
  for (const auto& t : trace) {
    if (t.what == call::write || t.what == call::fsync || t.what == call::lseek) {
      EXPECT_EQ(t.fd, db->fd);
      io.emplace_back(t.what, t.arg);
    }
  }
  EXPECT_EQ(io, (std::vector<std::pair<call, int64_t>>{{call::lseek, 1024},
                                                       {call::write, 1024},
                                                       {call::write, 1024},
                                                       {call::lseek, 0},
                                                       {call::write, 1024},
                                                       {call::fsync, 0}}));
  vorn_close(db);
}

// One planned fault per row, in one of four open scenarios.
enum class scenario {
  create,           // mode 2 on a missing file, block size 512
  read_existing,    // mode 0 on a 512-byte-block database
  write_existing,   // mode 1 on a 512-byte-block database
  replace_existing  // mode 3 on a 1024-byte-block database, block size 512
};

// nth counts calls of that kind from 1, starting at this open's reset.
struct fault_row {
  scenario where;
  call what;
  long nth;
  fault_kind kind;
  int32_t code;          // 0: the fault is not examined and the open succeeds
  long length_after;     // file length afterwards; -1: no file
};

constexpr fault_kind fail = fault_kind::fail;
constexpr fault_kind short_ = fault_kind::short_;

// Lengths follow the write order at block size 512: a short write returns one byte less, so a
// short first write at offset 512 leaves 512 + 511 = 1023 bytes, a failed second write leaves
// 1024, and once the header write is reached both blocks are there, leaving 1536. The mode-3 rows
// start from a 3072-byte database (three 1024-byte blocks), which stays whole until the
// truncation.
const fault_row fault_rows[] = {
    {scenario::create, call::alloc, 1, fail, VORN_E_NOMEM, -1},  // handle
    {scenario::create, call::alloc, 2, fail, VORN_E_NOMEM, -1},  // path copy
    {scenario::create, call::open, 1, fail, VORN_E_OPEN, -1},
    {scenario::create, call::fstat, 1, fail, VORN_E_OPEN, 0},
    {scenario::create, call::flock, 1, fail, VORN_E_CANT_WRITE, 0},
    {scenario::create, call::alloc, 3, fail, VORN_E_NOMEM, 0},  // header
    {scenario::create, call::alloc, 4, fail, VORN_E_NOMEM, 0},  // directory
    {scenario::create, call::alloc, 5, fail, VORN_E_NOMEM, 0},  // first bucket
    // The directory and the bucket first, the header last: a cut leaves no
    // header naming what is not there.
    {scenario::create, call::lseek, 1, fail, VORN_E_SEEK, 0},
    {scenario::create, call::write, 1, fail, VORN_E_WRITE, 0},
    {scenario::create, call::write, 1, short_, VORN_E_WRITE, 1023},
    {scenario::create, call::write, 2, fail, VORN_E_WRITE, 1024},
    {scenario::create, call::write, 2, short_, VORN_E_WRITE, 1535},
    {scenario::create, call::lseek, 2, fail, VORN_E_SEEK, 1536},
    {scenario::create, call::write, 3, fail, VORN_E_WRITE, 1536},
    {scenario::create, call::write, 3, short_, VORN_E_WRITE, 1536},
    {scenario::create, call::fsync, 1, fail, VORN_E_WRITE, 1536},
    {scenario::read_existing, call::alloc, 1, fail, VORN_E_NOMEM, 1536},
    {scenario::read_existing, call::alloc, 2, fail, VORN_E_NOMEM, 1536},
    {scenario::read_existing, call::open, 1, fail, VORN_E_OPEN, 1536},
    {scenario::read_existing, call::fstat, 1, fail, VORN_E_OPEN, 1536},
    {scenario::read_existing, call::flock, 1, fail, VORN_E_CANT_READ, 1536},
    {scenario::read_existing, call::read, 1, fail, VORN_E_READ, 1536},  // fixed part
    {scenario::read_existing, call::read, 1, short_, VORN_E_READ, 1536},
    {scenario::read_existing, call::alloc, 3, fail, VORN_E_NOMEM, 1536},  // header
    {scenario::read_existing, call::read, 2, fail, VORN_E_READ, 1536},    // rest of header
    {scenario::read_existing, call::read, 2, short_, VORN_E_READ, 1536},
    {scenario::read_existing, call::alloc, 4, fail, VORN_E_NOMEM, 1536},  // directory
    {scenario::read_existing, call::lseek, 1, fail, VORN_E_SEEK, 1536},
    {scenario::read_existing, call::lseek, 1, short_, VORN_E_SEEK, 1536},
    {scenario::read_existing, call::read, 3, fail, VORN_E_READ, 1536},  // directory
    {scenario::read_existing, call::read, 3, short_, VORN_E_READ, 1536},
    {scenario::write_existing, call::flock, 1, fail, VORN_E_CANT_WRITE, 1536},
    {scenario::write_existing, call::read, 2, short_, VORN_E_READ, 1536},
    {scenario::write_existing, call::lseek, 1, fail, VORN_E_SEEK, 1536},
    {scenario::replace_existing, call::flock, 1, fail, VORN_E_CANT_WRITE, 3072},
    // The truncation's result is not examined; the second status query still
    // sees the old length, so the old database is loaded.
    {scenario::replace_existing, call::ftruncate, 1, fail, VORN_OK, 3072},
    {scenario::replace_existing, call::fstat, 2, fail, VORN_E_OPEN, 0},
    {scenario::replace_existing, call::write, 1, fail, VORN_E_WRITE, 0},
};

// The names are indexed by the call's enumerator value, so their order must follow the enumerators
// of call.
const char* call_name(call c) {
  static const char* const names[] = {"open",  "read",      "write", "lseek", "fstat",
                                      "fsync", "ftruncate", "flock", "close", "alloc"};
  return names[static_cast<int>(c)];
}

TEST_F(Open, EveryFailurePathCleansUp) {
  const std::vector<uint8_t> db512 = make_database(dir.path("src512"), 512);
  const std::vector<uint8_t> db1024 = make_database(dir.path("src1024"), 1024);
  int n = 0;
  for (const fault_row& r : fault_rows) {
    SCOPED_TRACE(testing::Message() << "scenario " << static_cast<int>(r.where) << ", "
                                    << call_name(r.what) << " #" << r.nth
                                    << (r.kind == fail ? " fails" : " comes back short"));
    const std::string path = dir.path("f" + std::to_string(n++));
    // VORN_OPEN_CREATE is kept only by the create scenario; the other scenarios set their own mode
    // below.
    int32_t flags = VORN_OPEN_CREATE;
    switch (r.where) {
      case scenario::create:
        break;
      case scenario::read_existing:
        write_file(path, db512);
        flags = VORN_OPEN_READ;
        break;
      case scenario::write_existing:
        write_file(path, db512);
        flags = VORN_OPEN_WRITE;
        break;
      case scenario::replace_existing:
        write_file(path, db1024);
        flags = VORN_OPEN_NEW;
        break;
    }
    leak_check leaks;
    platform::reset();
    // Set after the reset, so nth counts only this open's calls.
    platform::fail_nth(r.what, r.nth, r.kind);
    vorn_db* db = vorn_open(path.c_str(), 512, flags, 0600, nullptr);
    EXPECT_EQ(vorn_errno, r.code);
    // A code of VORN_OK marks the one row whose fault the open ignores; its handle must still
    // close cleanly.
    if (r.code == VORN_OK) {
      ASSERT_NE(db, nullptr);
      vorn_close(db);
    } else {
      EXPECT_EQ(db, nullptr);
    }
    // This makes sure the planned fault was actually reached, so a row cannot pass because its
    // fault never fired.
    EXPECT_GE(platform::calls(r.what), r.nth) << "the planned fault was never reached";
    // Clears the planned fault before the leak, lock and length checks run.
    platform::reset();
    leaks.expect_clean();
    EXPECT_TRUE(lock_is_free(path));
    // -1 marks failures that come before the file is created.
    if (r.length_after < 0) {
      EXPECT_FALSE(file_exists(path));
    } else {
      EXPECT_EQ(file_length(path), static_cast<size_t>(r.length_after));
    }
  }
}

// Holds the last message passed to the open's fatal handler, so the close test can tell whether a
// report was made.
std::string close_report;
void record_close_report(const char* message) { close_report = message; }

// Each of fsync, flock and close fails once during close; the close still frees everything and
// leaves the lock free.
TEST_F(Open, CloseFinishesWhenItsCallsFail) {
  const std::string path = dir.path("a.db");
  make_database(path, 512);
  for (call what : {call::fsync, call::flock, call::close}) {
    SCOPED_TRACE(call_name(what));
    leak_check leaks;
    close_report.clear();
    vorn_db* db = vorn_open(path.c_str(), 0, VORN_OPEN_WRITE, 0, record_close_report);
    ASSERT_NE(db, nullptr);
    // Reset after the open, so the planned fault and the count of one apply to the close alone.
    platform::reset();
    platform::fail_nth(what, 1);
    vorn_errno = 7;
    vorn_close(db);
    EXPECT_EQ(platform::calls(what), 1);
    // A failed last sync may have cost data: it is reported, and the close
    // still completes.
    EXPECT_EQ(vorn_errno, what == call::fsync ? VORN_E_WRITE : 7);
    EXPECT_EQ(close_report, what == call::fsync ? "write error" : "");
    platform::reset();
    leaks.expect_clean();
    EXPECT_TRUE(lock_is_free(path));
  }
}

}  // namespace
}  // namespace vorn::test
