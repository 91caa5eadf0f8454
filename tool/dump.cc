#include "tool/dump.h"

#include <fcntl.h>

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

// A well-formed file holds at most one key per entry slot of every bucket,
// and there are no more buckets than directory entries. A traversal that
// delivers more keys than that is going round a damaged directory or hash.
int64_t visit_limit(const vorn_db* db) {
  return static_cast<int64_t>(vorn::dir_entry_count(db)) * vorn::header_of(db).bucket_capacity();
}

}  // namespace

extern "C" int vorn_dump_stream(vorn_db* db, FILE* stream) {
  if (!put(stream, banner, sizeof banner - 1) || !put(stream, vorn_version, std::strlen(vorn_version)) ||
      !put(stream, separator, sizeof separator - 1)) {
    vorn_errno = VORN_E_WRITE;
    return -1;
  }
  vorn_item key = vorn_first_key(db);
  if (key.bytes == nullptr) return 0;

  const int64_t limit = visit_limit(db);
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
    if (visited >= limit) {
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
