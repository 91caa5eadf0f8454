// vorn_load: a flat dump into a database, all or nothing.
//
// Write order. The database at the path is never written. Its pairs and the
// dump's go into a new file beside it, "<path>.load-XXXXXX" (scratch.h): a
// fresh database when the path holds none, else a byte copy of the database
// taken under its writer's lock, which stays held until the end. Only when
// the whole dump was read and stored, and the new file is synced, is it
// renamed over the path (or, where nothing was there, linked to it without
// replacing what may have appeared meanwhile). A process cut off before
// that leaves the path as it was and a stale "<path>.load-XXXXXX" that
// nothing reads; cut off after it, the path names the complete, synced new
// database.
#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "vorn/core/db.h"
#include "vorn/core/error.h"
#include "vorn/core/lock.h"
#include "vorn/core/platform.h"
#include "vorn/update/load.h"
#include "vorn/update/scratch.h"
#include "vorn/vorn.h"

#ifndef O_BINARY
#define O_BINARY 0
#endif

namespace vorn {
namespace {

// A scratch file removed unless it took the database's place.
struct scratch_name {
  std::string path;
  bool keep = false;
  ~scratch_name() {
    if (!path.empty() && !keep) (void)platform::unlink(path.c_str());
  }
};

// Copies the first `length` bytes of `from` into `to`. False with errno set
// when a read or write fails or the file ends sooner.
bool copy_bytes(int from, int to, int64_t length) {
  constexpr size_t chunk = size_t{1} << 20;
  auto* buf = static_cast<char*>(platform::alloc(chunk));
  if (buf == nullptr) return false;
  bool ok = true;
  for (int64_t at = 0; ok && at < length;) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(length - at, chunk));
    const long got = platform::pread(from, buf, want, at);
    ok = got > 0 && platform::write(to, buf, static_cast<size_t>(got)) == got;
    if (got == 0) errno = EIO;  // the file was cut under the lock's holder
    at += got > 0 ? got : 0;
  }
  platform::release(buf);
  return ok;
}

// Keeps vorn_errno and errno of a failure across the clean-up after it.
int64_t failed(int32_t code, int saved_errno) {
  vorn_errno = code;
  errno = saved_errno;
  return -1;
}

int64_t load_file(const char* given, int32_t block_size, int32_t flags, int32_t perm, vorn_fatal_fn on_fatal,
                  std::FILE* stream, int store_flags, int form, vorn_load_info* info, int64_t* line) {
  const int32_t mode = flags & 7;
  if (mode == VORN_OPEN_READ) return failed(VORN_E_READER_STORE, 0);
  const std::string path = replaced_path(given);
  const bool lock = (flags & VORN_FLAG_NO_LOCK) == 0;
  const int32_t scratch_flags = lock ? 0 : VORN_FLAG_NO_LOCK;

  // The database as it is, open for writing (a load needs write permission
  // on the file it replaces) and locked until the new file has its place.
  descriptor original(platform::open(path.c_str(), O_RDWR | O_BINARY, 0));
  if (original.fd < 0 && (errno != ENOENT || mode == VORN_OPEN_WRITE)) return failed(VORN_E_OPEN, errno);
  platform::file_status before{};
  if (original.fd >= 0) {
    if (lock && lock_file(original.fd, LOCK_EX) != 0) return failed(VORN_E_CANT_WRITE, errno);
    if (platform::fstat(original.fd, &before) != 0) return failed(VORN_E_OPEN, errno);
  }
  const bool fresh = original.fd < 0 || before.length == 0 || mode == VORN_OPEN_NEW;

  scratch_name scratch;
  // The copy of an existing database is locked from its creation on this
  // descriptor, so that vorn_leftovers never takes it for a leftover.
  descriptor copy;
  owned_handle target;
  if (fresh) {
    target.reset(create_scratch_database(path, "load", block_size, scratch_flags,
                                         original.fd >= 0 ? before.mode : perm, on_fatal, &scratch.path));
    if (target == nullptr) return failed(vorn_errno, errno);
  } else {
    copy.fd = create_scratch_file(path, "load", before.mode, &scratch.path);
    if (copy.fd < 0) {
      scratch.path.clear();  // nothing of ours was made
      return failed(VORN_E_OPEN, errno);
    }
    if (lock && lock_file(copy.fd, LOCK_EX) != 0) return failed(VORN_E_CANT_WRITE, errno);
    keep_owner_and_mode(copy.fd, before);
    if (!copy_bytes(original.fd, copy.fd, before.length)) return failed(VORN_E_WRITE, errno);
  }
  if (target != nullptr && original.fd >= 0) {
    keep_owner_and_mode(target->fd, before);
  } else if (target == nullptr) {
    target.reset(vorn_open(scratch.path.c_str(), 0, VORN_OPEN_WRITE | VORN_FLAG_NO_LOCK, 0, on_fatal));
    if (target == nullptr) return failed(vorn_errno, errno);
  }

  load_failure where{};
  const int64_t stored = load_dump(target.get(), stream, store_flags, &where, form);
  *line = stored < 0 ? where.line : 0;
  info->pairs = stored;
  if (stored < 0) {
    *info = {0, where.at.offset, where.at.reason, where.key, where.in_dump ? 1 : 0, 0};
    const int32_t code = vorn_errno;
    const int saved = errno;
    target.reset();
    return failed(code, saved);
  }
  if (vorn_sync(target.get()) != 0) return failed(VORN_E_WRITE, errno);
  // Moved while the new file is locked, so that a process that opens the
  // path after the move could not have used the file before it was whole.
  if (!take_place(scratch.path, path, original.fd >= 0)) return failed(VORN_E_OPEN, errno);
  scratch.keep = true;
  info->created = fresh ? 1 : 0;
  vorn_errno = VORN_OK;
  return stored;
}

}  // namespace
}  // namespace vorn

extern "C" int64_t vorn_load_form(const char* path, int32_t block_size, int32_t flags, int32_t perm,
                                  vorn_fatal_fn on_fatal, std::FILE* stream, int store_flags, int form,
                                  vorn_load_info* info, int64_t* line) {
  vorn_errno = VORN_OK;
  int64_t ignored_line = 0;
  int64_t* line_into = line != nullptr ? line : &ignored_line;
  *line_into = 0;
  vorn_load_info ignored{};
  vorn_load_info* into = info != nullptr ? info : &ignored;
  *into = {0, 0, nullptr, {nullptr, 0}, 0, 0};
  const int64_t result = vorn::guarded_call(nullptr, false, int64_t{-1}, [&] {
    return vorn::load_file(path, block_size, flags, perm, on_fatal, stream, store_flags, form, into, line_into);
  });
  if (info == nullptr) std::free(ignored.key.bytes);
  return result;
}

extern "C" int64_t vorn_load(const char* path, int32_t block_size, int32_t flags, int32_t perm,
                             vorn_fatal_fn on_fatal, std::FILE* stream, int store_flags, vorn_load_info* info) {
  return vorn_load_form(path, block_size, flags, perm, on_fatal, stream, store_flags, VORN_FORM_BINARY, info,
                        nullptr);
}
