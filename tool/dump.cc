#include "tool/dump.h"

#include <fcntl.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vorn/core/db.h"
#include "vorn/core/platform.h"

#ifndef O_BINARY
#define O_BINARY 0
#endif

namespace {

constexpr char banner[] = "!\r\n! VORN FLAT FILE DUMP -- THIS IS NOT A TEXT FILE\r\n! ";
constexpr char separator[] = "\r\n!\r\n";

bool put(FILE* stream, const void* bytes, size_t n) {
  return n == 0 || std::fwrite(bytes, 1, n, stream) == n;
}

bool put_item(FILE* stream, vorn_item item) {
  uint8_t length[4];
  vorn::put32(length, item.size);
  return put(stream, length, sizeof length) && put(stream, item.bytes, static_cast<size_t>(item.size));
}

// Runs of equal adjacent directory entries. In a well-formed file every
// bucket is named by exactly one run and is a block of its own in the file.
int64_t directory_runs(const vorn_db* db) {
  const int32_t entries = vorn::dir_entry_count(db);
  int64_t runs = entries > 0 ? 1 : 0;
  for (int32_t i = 1; i < entries; ++i) {
    if (vorn::dir_entry(db, i) != vorn::dir_entry(db, i - 1)) ++runs;
  }
  return runs;
}

// The entry a traversal call delivered last: its bucket and its slot there.
struct entry_id {
  int32_t bucket_offset;
  int32_t entry_index;
  bool operator==(const entry_id&) const = default;
};

entry_id delivered_entry(const vorn_db* db) {
  return {db->cur_slot->bucket_offset, db->cur_slot->entry_cache.entry_index};
}

// A traversal of a well-formed file delivers each entry once. On a damaged
// directory or a corrupted stored hash it can go round the same entries
// without end; this watches the delivered entries for a repeat that starts a
// cycle (Brent's method: remember the entry at visits 1, 2, 4, 8, ... and
// compare each later one with it), in constant memory.
class cycle_watch {
 public:
  explicit cycle_watch(entry_id first) : saved_(first) {}
  // True when `next` shows that the traversal has come round again.
  bool repeats(entry_id next) {
    if (next == saved_) return true;
    if (++steps_ == power_) {
      saved_ = next;
      power_ *= 2;
      steps_ = 0;
    }
    return false;
  }

 private:
  entry_id saved_;
  int64_t power_ = 1;
  int64_t steps_ = 0;
};

}  // namespace

extern "C" int vorn_dump_stream(vorn_db* db, FILE* stream) {
  // No file may make the export run or write without bound. A directory
  // whose runs name more buckets than the file has room for is refused at
  // once, and no more keys are visited than those buckets can hold.
  const int64_t runs = directory_runs(db);
  if (runs * vorn::header_of(db).bucket_bytes() > db->file_length) {
    // The handle's length may be the one it saw at open; a writer's file
    // has grown since. And a writer may hold buckets in its cache that it
    // has not yet written past the physical end: its file reaches up to
    // eof_offset, the end of the space it has handed out.
    vorn::platform::file_status status{};
    if (vorn::platform::fstat(db->fd, &status) == 0) db->file_length = status.length;
    int64_t room = db->file_length;
    if (db->open_mode != VORN_OPEN_READ) {
      room = std::max<int64_t>(room, vorn::header_of(db).eof_offset());
    }
    if (runs * vorn::header_of(db).bucket_bytes() > room) {
      vorn_errno = VORN_E_ILLEGAL_DATA;
      return -1;
    }
  }
  const int64_t limit = runs * vorn::header_of(db).bucket_capacity();

  if (!put(stream, banner, sizeof banner - 1) || !put(stream, vorn_version, std::strlen(vorn_version)) ||
      !put(stream, separator, sizeof separator - 1)) {
    vorn_errno = VORN_E_WRITE;
    return -1;
  }
  vorn_item key = vorn_first_key(db);
  if (key.bytes == nullptr) return 0;

  cycle_watch watch(delivered_entry(db));
  int64_t visited = 0;
  for (;;) {
    vorn_item value = vorn_fetch(db, key);
    if (value.bytes != nullptr && !(put_item(stream, key) && put_item(stream, value))) {
      std::free(key.bytes);
      std::free(value.bytes);
      vorn_errno = VORN_E_WRITE;
      return -1;
    }
    vorn_item next = vorn_next_key(db, key);
    std::free(key.bytes);
    std::free(value.bytes);
    ++visited;
    if (next.bytes == nullptr) return static_cast<int>(visited);
    if (visited >= limit || watch.repeats(delivered_entry(db))) {
      std::free(next.bytes);
      vorn_errno = VORN_E_ILLEGAL_DATA;
      return -1;
    }
    key = next;
  }
}

extern "C" int vorn_dump(vorn_db* db, const char* path, int mode, int perm) {
  int flags = O_WRONLY | O_BINARY | O_CREAT;
  if (mode == VORN_OPEN_CREATE) {
    flags |= O_EXCL;
  } else if (mode == VORN_OPEN_NEW) {
    flags |= O_TRUNC;
  } else {
    vorn_errno = VORN_E_BAD_MODE;
    return -1;
  }
  int fd = vorn::platform::open(path, flags, perm);
  if (fd < 0) {
    vorn_errno = VORN_E_OPEN;
    return -1;
  }
  FILE* stream = fdopen(fd, "wb");
  if (stream == nullptr) {
    vorn::platform::close(fd);
    vorn_errno = VORN_E_OPEN;
    return -1;
  }
  int visited = vorn_dump_stream(db, stream);
  // A dump that did not reach the file is not a success: the last buffered
  // bytes are written by the close.
  if (std::fclose(stream) != 0 && visited != -1) {
    vorn_errno = VORN_E_WRITE;
    return -1;
  }
  return visited;
}
