#include "vorn/update/scratch.h"

#include <fcntl.h>

#include <cerrno>
#include <random>

#include "vorn/core/open.h"

#ifndef O_BINARY
#define O_BINARY 0
#endif

namespace vorn {
namespace {

constexpr int name_tries = 16;

// "<path>.<kind>-" and six random letters and digits.
class name_maker {
 public:
  name_maker() : pick_(std::random_device{}()) {}
  std::string next(const std::string& path, const char* kind) {
    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::uniform_int_distribution<size_t> letter(0, sizeof letters - 2);
    std::string name = path + "." + kind + "-";
    for (int i = 0; i < 6; ++i) name += letters[letter(pick_)];
    return name;
  }

 private:
  std::mt19937 pick_;
};

void sync_directory(const std::string& path) {
  // Its result is not examined: the rename has been made, and both names
  // lead to whole, synced files; at worst the old one comes back after a
  // crash.
  const int fd = platform::open(directory_of(path).c_str(), O_RDONLY | O_BINARY, 0);
  if (fd < 0) return;
  (void)platform::fsync(fd);
  (void)platform::close(fd);
}

}  // namespace

std::string directory_of(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string replaced_path(const char* given) {
  const std::string resolved = platform::real_path(given);
  return resolved.empty() ? std::string(given) : resolved;
}

vorn_db* create_scratch_database(const std::string& path, const char* kind, int32_t block_size, int32_t flags,
                                 int32_t perm, vorn_fatal_fn on_fatal, std::string* name) {
  name_maker names;
  for (int t = 0; t < name_tries; ++t) {
    *name = names.next(path, kind);
    vorn_db* db = open_database(name->c_str(), block_size, (flags & ~7) | VORN_OPEN_NEW, perm, on_fatal, true);
    if (db != nullptr) return db;
    // The name was taken: nothing of ours to remove; another name is tried.
    if (vorn_errno == VORN_E_OPEN && errno == EEXIST) continue;
    // Not created (the directory refuses), or created but not laid out, or
    // locked at once by another process that came upon the new name:
    // removed unless that process holds it.
    const int32_t code = vorn_errno;
    const int saved = errno;
    if (code != VORN_E_CANT_WRITE) (void)platform::unlink(name->c_str());
    vorn_errno = code;
    errno = saved;
    return nullptr;
  }
  return nullptr;
}

int create_scratch_file(const std::string& path, const char* kind, int32_t perm, std::string* name) {
  name_maker names;
  for (int t = 0; t < name_tries; ++t) {
    *name = names.next(path, kind);
    const int fd = platform::open(name->c_str(), O_RDWR | O_CREAT | O_EXCL | O_BINARY, perm);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

void keep_owner_and_mode(int fd, const platform::file_status& original) {
  platform::file_status now{};
  if (platform::fstat(fd, &now) != 0) return;
  if (now.owner != original.owner || now.group != original.group) {
    (void)platform::fchown(fd, original.owner, original.group);
  }
  if (now.mode != original.mode) (void)platform::fchmod(fd, original.mode);
}

bool take_place(const std::string& scratch, const std::string& path, bool replace) {
  if (replace) {
    if (platform::rename(scratch.c_str(), path.c_str()) != 0) return false;
  } else if (platform::link(scratch.c_str(), path.c_str()) == 0) {
    // Cut off here, the new file has both names; the scratch one is a stale
    // copy that nothing reads.
    (void)platform::unlink(scratch.c_str());
  } else if (errno == EEXIST) {
    return false;
  } else if (platform::rename(scratch.c_str(), path.c_str()) != 0) {
    // A file system without links: a plain rename, which would replace a
    // file made there in between.
    return false;
  }
  sync_directory(path);
  return true;
}

}  // namespace vorn
