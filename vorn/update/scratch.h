// A new file beside a database that takes its place in one step: the
// rebuild's "<path>.rebuild-XXXXXX" and the load's "<path>.load-XXXXXX".
//
// Write order. The new file is only ever created (O_EXCL), under a name
// with six random letters and digits: a file or a link already at that
// name, planted by someone else or left by a cut-off run, is neither
// followed nor truncated, and another name is tried. It is filled, synced
// and only then renamed over the database, and the directory is synced after
// that. A process cut off before the rename leaves the database as it was
// and a stale new file that nothing reads; cut off after it, the path names
// the complete, synced new file.
#ifndef VORN_UPDATE_SCRATCH_H
#define VORN_UPDATE_SCRATCH_H

#include <cstdint>
#include <memory>
#include <string>

#include "vorn/core/platform.h"
#include "vorn/vorn.h"

namespace vorn {

// Closes a handle however a scope is left.
struct handle_closer {
  void operator()(vorn_db* db) const { vorn_close(db); }
};
using owned_handle = std::unique_ptr<vorn_db, handle_closer>;

// A descriptor closed however a scope is left.
struct descriptor {
  int fd = -1;
  descriptor() = default;
  explicit descriptor(int d) : fd(d) {}
  descriptor(const descriptor&) = delete;
  descriptor& operator=(const descriptor&) = delete;
  ~descriptor() {
    if (fd >= 0) (void)platform::close(fd);
  }
};

// The directory that holds `path` ("." for a bare name).
std::string directory_of(const std::string& path);

// The file that `given` names once every symbolic link is followed: that
// file is replaced, beside itself, and a link to it still leads to it.
// `given` itself when it cannot be resolved (opening it then fails, or
// creates it, as it would).
std::string replaced_path(const char* given);

// Creates a fresh empty database "<path>.<kind>-XXXXXX" with vorn_open's
// block_size, flags (mode VORN_OPEN_NEW is applied) and perm. Null with
// vorn_errno set when no name could be created; a failure after the creation
// removes the file it made.
vorn_db* create_scratch_database(const std::string& path, const char* kind, int32_t block_size, int32_t flags,
                                 int32_t perm, vorn_fatal_fn on_fatal, std::string* name);

// Creates the empty file "<path>.<kind>-XXXXXX" for reading and writing and
// returns its descriptor, or -1 with errno set when no name could be created.
int create_scratch_file(const std::string& path, const char* kind, int32_t perm, std::string* name);

// Gives the new file the original's owner, group and permission bits: its
// creation applied the umask, and a run by another user (root, say) would
// otherwise leave a file that its owner can no longer write. Best effort: a
// user who may not give a file away keeps it.
void keep_owner_and_mode(int fd, const platform::file_status& original);

// Puts `scratch` in the place of `path` in one step, then syncs the
// directory. With `replace` false, `path` must not exist: a file that
// appeared there meanwhile is kept and the call fails (errno EEXIST).
// False with errno set when the move fails; `scratch` is then still there.
bool take_place(const std::string& scratch, const std::string& path, bool replace);

}  // namespace vorn

#endif  // VORN_UPDATE_SCRATCH_H
