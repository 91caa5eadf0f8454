// vorn_rebuild: every pair of a database into a new file beside it, which
// then replaces it in one step; vorn_rebuild_salvage: every pair the
// salvage saves from a damaged one.
//
// Write order. The original is opened read-only and is never written. The
// new file "<path>.rebuild-XXXXXX" (scratch.h) is filled through vorn_store
// under its own exclusive lock, checked and synced, and only then renamed
// over the original. A process cut off before the rename leaves the
// original as it was and a partial or complete "<path>.rebuild-XXXXXX" that
// nothing reads; cut off after it, the path names the complete, synced new
// file. Either way the path names a whole database.
#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <string>

#include "vorn/access/salvage.h"
#include "vorn/access/survey.h"
#include "vorn/core/db.h"
#include "vorn/core/error.h"
#include "vorn/core/lock.h"
#include "vorn/core/open.h"
#include "vorn/core/platform.h"
#include "vorn/update/scratch.h"

#ifndef O_BINARY
#define O_BINARY 0
#endif

namespace vorn {
namespace {

// Copies the pairs the survey of the original hands over into the new file,
// and remembers whether the original holds a pair it cannot copy faithfully.
class copying_sink : public survey_sink {
 public:
  explicit copying_sink(vorn_db* target) : target_(target) {}
  void problem(int64_t, bool repairable, problem_kind, const char*) override {
    damaged_ = damaged_ || !repairable;
    ++problems_;
  }
  bool pair(const entry_place& at, const char* key, const char* value) override {
    const vorn_item k{const_cast<char*>(key), at.entry.key_size()};
    const vorn_item v{const_cast<char*>(value), at.entry.value_size()};
    // A key the new file has already: the original held it twice.
    if (vorn_store(target_, k, v, VORN_INSERT) != 0) {
      damaged_ = true;
      vorn_errno = VORN_E_REORG_FAILED;
      return false;
    }
    ++pairs_;
    return true;
  }
  bool damaged() const { return damaged_; }
  int64_t problems() const { return problems_; }
  int64_t pairs() const { return pairs_; }

 private:
  vorn_db* target_;
  bool damaged_ = false;
  int64_t problems_ = 0;
  int64_t pairs_ = 0;
};

// Stores the salvage's pairs in the new file.
class storing_out : public pair_out {
 public:
  explicit storing_out(vorn_db* target) : target_(target) {}
  int32_t put(const char* key, int32_t key_size, const char* value, int32_t value_size) override {
    const vorn_item k{const_cast<char*>(key), key_size};
    const vorn_item v{const_cast<char*>(value), value_size};
    return vorn_store(target_, k, v, VORN_INSERT) == 0 ? VORN_OK : VORN_E_REORG_FAILED;
  }

 private:
  vorn_db* target_;
};

// What filling the new file came to.
struct filled {
  bool done;      // every pair that was to go in went in
  bool problems;  // the original showed problems (it is replaced even if not smaller)
  bool damaged;   // the original holds a pair that cannot be copied faithfully
  int64_t pairs;
};

filled copy_pairs(vorn_db* original, vorn_db* target) {
  copying_sink sink(target);
  vorn_stat_info figures{};
  const bool done = survey_file(original, survey_options{record_reading::whole, true}, sink, &figures) == 0;
  return {done, sink.problems() > 0, sink.damaged(), sink.pairs()};
}

filled salvage_pairs(vorn_db* original, vorn_db* target, vorn_dump_info* lost) {
  storing_out out(target);
  const bool done = salvage_into(original, out, lost) == 0;
  bool problems = lost->unreadable > 0;
  for (const int64_t n : lost->damage) problems = problems || n > 0;
  return {done, problems, false, lost->written};
}

void count_problem(void* arg, int64_t, int, const char*) { ++*static_cast<int64_t*>(arg); }

bool same_file(const platform::file_status& a, const platform::file_status& b) {
  return a.device == b.device && a.inode == b.inode;
}

// Opens the original for writing, which a rebuild needs on the file itself
// (it replaces the file, not only a name in its directory), and takes the
// writer's lock on that descriptor; then opens the handle that reads it.
// The header and directory are read once the lock is held (a writer that
// closed in between may have changed them), from the same file.
vorn_db* open_original(const char* path, bool lock, descriptor* locked) {
  locked->fd = platform::open(path, O_RDWR | O_BINARY, 0);
  if (locked->fd < 0) {
    vorn_errno = VORN_E_OPEN;
    return nullptr;
  }
  if (lock && lock_file(locked->fd, LOCK_EX) != 0) {
    vorn_errno = VORN_E_CANT_WRITE;
    return nullptr;
  }
  vorn_db* db = vorn_open(path, 0, VORN_OPEN_READ | VORN_FLAG_NO_LOCK, 0, nullptr);
  platform::file_status a{}, b{};
  if (db != nullptr && (platform::fstat(locked->fd, &a) != 0 || platform::fstat(db->fd, &b) != 0 || !same_file(a, b))) {
    // Another process has put a new file at the path meanwhile.
    vorn_close(db);
    db = nullptr;
    vorn_errno = VORN_E_CANT_WRITE;
  }
  return db;
}

}  // namespace
}  // namespace vorn

using namespace vorn;

namespace vorn {
namespace {

// vorn_rebuild, and with `lost` vorn_rebuild_salvage.
int rebuild_file(const char* given_path, int32_t flags, vorn_rebuild_info* info, vorn_dump_info* lost) {
  if ((flags & 7) == VORN_OPEN_READ) {
    vorn_errno = VORN_E_READER_REORG;
    return -1;
  }
  const std::string resolved = replaced_path(given_path);
  const char* path = resolved.c_str();
  const bool lock = (flags & VORN_FLAG_NO_LOCK) == 0;
  // Closed last (declared first): the writer's lock on the original.
  descriptor locked;
  owned_handle original(open_original(path, lock, &locked));
  if (original == nullptr) return -1;

  platform::file_status before{};
  const bool known = platform::fstat(original->fd, &before) == 0;
  std::string target_path;
  // vorn_open asks for the file system's block size below 512.
  const int32_t block_size = std::max(header_of(original.get()).block_size(), 512);
  owned_handle target(create_scratch_database(path, "rebuild", block_size, lock ? 0 : VORN_FLAG_NO_LOCK,
                                              before.mode != 0 ? before.mode : 0600, nullptr, &target_path));
  bool done = false;
  bool damaged = false;
  vorn_rebuild_info result{};
  if (target != nullptr) {
    if (known) keep_owner_and_mode(target->fd, before);
    const filled f = lost != nullptr ? salvage_pairs(original.get(), target.get(), lost)
                                     : copy_pairs(original.get(), target.get());
    damaged = f.damaged;
    int64_t new_problems = 0;
    platform::file_status after{};
    done = f.done && !f.damaged && vorn_check(target.get(), count_problem, &new_problems) == 0 &&
           vorn_sync(target.get()) == 0 && platform::fstat(target->fd, &after) == 0;
    // A sound original is worth replacing only by a smaller file.
    const bool replace = f.problems || after.length < before.length;
    result = {f.pairs, before.length, after.length, replace ? 1 : 0};
    if (done && replace) done = take_place(target_path, path, true);
    if (!done || !replace) (void)platform::unlink(target_path.c_str());
    // The new file stays locked until now: a process that opened the path
    // after the rename could not have used it before it was complete.
    target.reset();
  }
  original.reset();
  (void)platform::close(locked.fd);
  locked.fd = -1;
  if (!done) {
    vorn_errno = damaged ? VORN_E_ILLEGAL_DATA : VORN_E_REORG_FAILED;
    return -1;
  }
  if (info != nullptr) *info = result;
  vorn_errno = VORN_OK;
  return 0;
}

}  // namespace
}  // namespace vorn

extern "C" int vorn_rebuild(const char* path, int32_t flags, vorn_rebuild_info* info) {
  vorn_errno = VORN_OK;
  // The stores into the new file end their own failures; only the standard
  // library (a path copy, the random device) can throw up to here, and the
  // handles open by then are closed on the way.
  return guarded_call(nullptr, false, -1, [&] { return rebuild_file(path, flags, info, nullptr); });
}

extern "C" int vorn_rebuild_salvage(const char* path, int32_t flags, vorn_rebuild_info* info,
                                    vorn_dump_info* lost) {
  vorn_errno = VORN_OK;
  vorn_dump_info figures{};
  vorn_dump_info* into = lost != nullptr ? lost : &figures;
  return guarded_call(nullptr, false, -1, [&] { return rebuild_file(path, flags, info, into); });
}
