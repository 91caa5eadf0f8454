// vorn_leftovers: the new files of rebuilds and loads cut off before their
// rename, "<path>.rebuild-XXXXXX" and "<path>.load-XXXXXX" (scratch.h),
// named, and removed where they are provably nobody's: no process holds a
// lock on them (a rebuild or load at work locks its new file from its
// creation to its end) and they were last changed before the call began (a
// file made in the instant between its creation and its lock is newer).
#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <string>
#include <vector>

#include "vorn/core/error.h"
#include "vorn/core/platform.h"
#include "vorn/update/scratch.h"
#include "vorn/vorn.h"

#ifndef O_BINARY
#define O_BINARY 0
#endif

namespace vorn {
namespace {

// Whether `name` is "<base>.<kind>-" and six letters and digits, for one of
// the kinds of new file.
bool scratch_name_of(const std::string& name, const std::string& base) {
  for (const char* kind : {"rebuild", "load"}) {
    const std::string prefix = base + "." + kind + "-";
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) continue;
    bool random = true;
    for (size_t i = prefix.size(); i < name.size(); ++i) {
      const char c = name[i];
      random = random && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'));
    }
    if (random) return true;
  }
  return false;
}

// What one file beside the database is.
int leftover_state(const std::string& path, int64_t began_ns, bool remove) {
  platform::file_status status{};
  int64_t changed_ns = 0;
  if (platform::regular_file_status(path.c_str(), &status, &changed_ns) != 0) return -1;
  descriptor fd(platform::open(path.c_str(), O_RDONLY | O_BINARY | O_NOFOLLOW, 0));
  if (fd.fd < 0) return -1;
  // Held while it is removed, so that nothing takes it up in between.
  if (platform::flock(fd.fd, LOCK_EX | LOCK_NB) != 0 || changed_ns >= began_ns) return VORN_LEFTOVER_IN_USE;
  if (!remove) return VORN_LEFTOVER_STALE;
  return platform::unlink(path.c_str()) == 0 ? VORN_LEFTOVER_REMOVED : VORN_LEFTOVER_STALE;
}

int64_t find_leftovers(const char* given, int flags, vorn_leftover_fn report, void* arg) {
  const int64_t began_ns = platform::wall_clock_ns();
  const std::string path = replaced_path(given);
  const size_t slash = path.find_last_of('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::vector<std::string> names;
  if (!platform::directory_names(directory_of(path).c_str(), &names)) {
    vorn_errno = VORN_E_OPEN;
    return -1;
  }
  int64_t found = 0;
  for (const std::string& name : names) {
    if (!scratch_name_of(name, base)) continue;
    const std::string beside = slash == std::string::npos ? name : path.substr(0, slash + 1) + name;
    const int state = leftover_state(beside, began_ns, (flags & VORN_LEFTOVER_REMOVE) != 0);
    if (state < 0) continue;  // not a regular file, or gone meanwhile
    ++found;
    if (report != nullptr) report(arg, beside.c_str(), state);
  }
  vorn_errno = VORN_OK;
  return found;
}

}  // namespace
}  // namespace vorn

extern "C" int64_t vorn_leftovers(const char* path, int flags, vorn_leftover_fn report, void* arg) {
  vorn_errno = VORN_OK;
  return vorn::guarded_call(nullptr, false, int64_t{-1}, [&] { return vorn::find_leftovers(path, flags, report, arg); });
}
