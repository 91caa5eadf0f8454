// vorn_open and vorn_close.
#include "vorn/core/open.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cstring>

#include "vorn/core/db.h"
#include "vorn/core/error.h"
#include "vorn/core/format.h"
#include "vorn/core/lock.h"
#include "vorn/core/platform.h"
#include "vorn/vorn.h"
#include "vorn/update/batch.h"

#ifndef O_BINARY
#define O_BINARY 0
#endif

namespace vorn {
namespace {

// Frees what the first steps of an open allocated and closes the descriptor:
// the clean-up for failures that come before the header is touched.
vorn_db* give_up(vorn_db* db, int32_t code, bool close_fd) {
  if (close_fd) platform::close(db->fd);
  platform::release(db->file_name);
  platform::release(db);
  vorn_errno = code;
  return nullptr;
}

// A writer's last sync must not fail unheard: data that a power loss can
// still take would pass for kept. It is reported through the fatal handler
// and leaves vorn_errno 4; the close goes on, since the caller has nothing
// left to act on. Results of unlock and close are not examined: there is
// nothing left to undo.
void close_handle(vorn_db* db, bool report_sync) {
  // An open batch is carried to the file first; a failure has been
  // reported through the fatal handler, and the file is whole without it.
  if (db->open_mode != VORN_OPEN_READ && db->failed == 0) (void)settle_batch(db);
  if (db->open_mode != VORN_OPEN_READ && platform::fsync(db->fd) != 0 && report_sync) {
    report_fatal(db, "write error");
    vorn_errno = VORN_E_WRITE;
  }
  if (db->use_locks) (void)platform::flock(db->fd, LOCK_UN);
  (void)platform::close(db->fd);
  platform::unmap(db->map, db->map_length);
  platform::release(db->file_name);
  platform::release(db->dir);
  if (db->slots != nullptr) {
    for (int32_t i = 0; i < db->slot_count; ++i) {
      platform::release(db->slots[i].buffer);
      platform::release(db->slots[i].entry_cache.record);
    }
    platform::release(db->slots);
  }
  platform::release(db->header);
  platform::release(db->disk_header);
  platform::release(db->span_index);
  release_batch(db);
  platform::release(db);
}

// Full close, then the code: the clean-up once the handle may own buffers.
// The open failed, so a failed sync here has nothing to report.
vorn_db* fail_closed(vorn_db* db, int32_t code) {
  close_handle(db, false);
  vorn_errno = code;
  return nullptr;
}

bool read_exact(int fd, uint8_t* buf, int64_t n) {
  return platform::read(fd, buf, static_cast<size_t>(n)) == n;
}

bool write_exact(int fd, const uint8_t* buf, int64_t n) {
  return platform::write(fd, buf, static_cast<size_t>(n)) == n;
}

bool is_power_of_two(int64_t v) { return v > 0 && (v & (v - 1)) == 0; }

uint8_t* alloc_bytes(int64_t n) { return static_cast<uint8_t*>(platform::alloc(static_cast<size_t>(n))); }

// Loads the header block and directory of an existing database. Every size
// the file states is checked against the file's length before a buffer of
// that size is allocated, and every field that later code indexes with is
// checked for consistency, so no file can lead outside a buffer.
int32_t load_database(vorn_db* db) {
  uint8_t fixed[VORN_HEADER_FIXED_BYTES];
  if (!read_exact(db->fd, fixed, sizeof fixed)) return VORN_E_READ;
  db_header probe(fixed);
  if (probe.magic() != VORN_MAGIC) return VORN_E_MAGIC;

  int32_t block_size = probe.block_size();
  if (block_size < VORN_HEADER_FIXED_BYTES || !is_power_of_two(block_size)) {
    return VORN_E_BLOCK_SIZE;
  }
  if (block_size > db->file_length) return VORN_E_READ;
  db->header = alloc_bytes(block_size);
  if (db->header == nullptr) return VORN_E_NOMEM;
  std::memcpy(db->header, fixed, sizeof fixed);
  if (!read_exact(db->fd, db->header + sizeof fixed, block_size - VORN_HEADER_FIXED_BYTES)) {
    return VORN_E_READ;
  }

  db_header h = header_of(db);
  int32_t dir_bits = h.dir_bits();
  if (dir_bits < 0 || dir_bits > VORN_MAX_DIR_BITS || h.dir_bytes() != (4 << dir_bits)) {
    return VORN_E_ILLEGAL_DATA;
  }
  int64_t bucket_bytes = h.bucket_bytes();
  int64_t bucket_capacity = h.bucket_capacity();
  if (bucket_capacity < 1 || 60 + VORN_ENTRY_BYTES * bucket_capacity > bucket_bytes) {
    return VORN_E_ILLEGAL_DATA;
  }
  // Every bucket is read whole from the file, and the cache keeps 100 of them.
  if (bucket_bytes > db->file_length) return VORN_E_READ;
  if (db->open_mode != VORN_OPEN_READ) {
    // Only the write side uses the header's free table.
    if (h.capacity() != capacity_for_block_size(block_size) || h.count() < 0 ||
        h.count() > h.capacity()) {
      return VORN_E_ILLEGAL_DATA;
    }
  }

  int64_t dir_offset = h.dir_offset();
  if (dir_offset < 0) return VORN_E_SEEK;
  if (dir_offset + h.dir_bytes() > db->file_length) return VORN_E_READ;
  db->dir = alloc_bytes(h.dir_bytes());
  if (db->dir == nullptr) return VORN_E_NOMEM;
  if (platform::lseek(db->fd, dir_offset) != dir_offset) return VORN_E_SEEK;
  if (!read_exact(db->fd, db->dir, h.dir_bytes())) return VORN_E_READ;
  return VORN_OK;
}

// Writes a fresh empty database with block size `block_size`: a header, a
// one-block directory whose entries all name the one bucket, and that bucket
// with the block after it recorded as its free space. The header goes last
// (after a sync, in sync mode), so that a cut before it leaves a file that
// no open takes for a database, never a header naming what is not there.
int32_t create_database(vorn_db* db, int64_t block_size) {
  // A block must hold a bucket's fixed part and be a power of two for the
  // directory to fill it exactly, and the fresh layout's end (4 blocks) must
  // be a valid file offset; nothing is stored before this is known.
  if (block_size < VORN_MIN_NEW_BLOCK_SIZE || block_size > VORN_MAX_NEW_BLOCK_SIZE ||
      !is_power_of_two(block_size)) {
    return VORN_E_BLOCK_SIZE;
  }
  const int32_t b = static_cast<int32_t>(block_size);
  db->header = alloc_bytes(b);
  if (db->header == nullptr) return VORN_E_NOMEM;
  std::memset(db->header, 0, static_cast<size_t>(b));
  int32_t dir_bits = 0;
  while ((4 << dir_bits) < b) ++dir_bits;
  init_header(db->header, b, dir_bits, b, 4 * b);

  db->dir = alloc_bytes(b);
  if (db->dir == nullptr) return VORN_E_NOMEM;
  for (int32_t i = 0; i < b / 4; ++i) set_dir_entry(db, i, 2 * b);

  uint8_t* first = alloc_bytes(b);
  if (first == nullptr) return VORN_E_NOMEM;
  std::memset(first, 0, static_cast<size_t>(b));
  init_bucket(db, first, 0);
  bucket(first).set_free_count(1);
  set_span_at(bucket(first).free_spans(), 0, {b, 3 * b});

  int32_t code = VORN_OK;
  if (platform::lseek(db->fd, b) != b) {
    code = VORN_E_SEEK;
  } else if (!write_exact(db->fd, db->dir, b) || !write_exact(db->fd, first, b)) {
    code = VORN_E_WRITE;
  } else if (db->defer_sync == 0 && platform::fdatasync(db->fd) != 0) {
    code = VORN_E_WRITE;
  } else if (platform::lseek(db->fd, 0) != 0) {
    code = VORN_E_SEEK;
  } else if (!write_exact(db->fd, db->header, b) || platform::fsync(db->fd) != 0) {
    code = VORN_E_WRITE;
  } else {
    db->file_length = 3 * static_cast<int64_t>(b);
  }
  platform::release(first);
  return code;
}

// The writer's copy of the header as the file holds it (see db.h).
int32_t copy_disk_header(vorn_db* db) {
  const int32_t b = header_of(db).block_size();
  db->disk_header = alloc_bytes(b);
  if (db->disk_header == nullptr) return VORN_E_NOMEM;
  std::memcpy(db->disk_header, db->header, static_cast<size_t>(b));
  return VORN_OK;
}

}  // namespace
}  // namespace vorn

using namespace vorn;

namespace vorn {
namespace {

// A handle holding the path copy and the options of the flag word, nothing
// open yet; null with vorn_errno 1 when memory runs out.
vorn_db* new_handle(const char* path, int32_t flags, vorn_fatal_fn on_fatal) {
  auto* db = static_cast<vorn_db*>(platform::alloc(sizeof(vorn_db)));
  if (db == nullptr) {
    vorn_errno = VORN_E_NOMEM;
    return nullptr;
  }
  std::memset(db, 0, sizeof *db);
  db->fd = -1;

  size_t path_len = std::strlen(path);
  db->file_name = static_cast<char*>(platform::alloc(path_len + 1));
  if (db->file_name == nullptr) {
    platform::release(db);
    vorn_errno = VORN_E_NOMEM;
    return nullptr;
  }
  std::memcpy(db->file_name, path, path_len + 1);

  db->on_fatal = on_fatal;
  db->defer_sync = (flags & VORN_FLAG_SYNC) ? 0 : 1;
  db->use_locks = (flags & VORN_FLAG_NO_LOCK) ? 0 : 1;
  return db;
}

// Opens the descriptor for the access mode: read-only for a reader,
// read/write for mode 1, read/write and created with `perm` for the others
// (only created, never opened, when `exclusive`).
int open_descriptor(const vorn_db* db, int32_t mode, int32_t perm, bool exclusive) {
  int open_flags = O_BINARY;
  int open_perm = 0;
  if (mode == VORN_OPEN_READ) {
    open_flags |= O_RDONLY;
  } else if (mode == VORN_OPEN_WRITE) {
    open_flags |= O_RDWR;
  } else {
    open_flags |= O_RDWR | O_CREAT | (exclusive ? O_EXCL : 0);
    open_perm = perm;
  }
  return platform::open(db->file_name, open_flags, open_perm);
}

// Takes the lock of the access mode (shared for a reader, exclusive for a
// writer), waiting for it only as long as the thread asked (lock.h), and records the mode. A reader refuses an empty
// file first. Returns 0 or the error code of the refusal.
int32_t lock_for_mode(vorn_db* db, int32_t mode, int64_t length) {
  if (mode == VORN_OPEN_READ) {
    if (length == 0) return VORN_E_EMPTY;
    if (db->use_locks && lock_file(db->fd, LOCK_SH) != 0) return VORN_E_CANT_READ;
  } else if (db->use_locks && lock_file(db->fd, LOCK_EX) != 0) {
    return VORN_E_CANT_WRITE;
  }
  db->open_mode = mode;
  return VORN_OK;
}

}  // namespace
}  // namespace vorn

vorn_db* vorn::open_database(const char* path, int32_t block_size, int32_t flags, int32_t perm,
                             vorn_fatal_fn on_fatal, bool exclusive) {
  vorn_errno = VORN_OK;
  vorn_db* db = new_handle(path, flags, on_fatal);
  if (db == nullptr) return nullptr;

  const int32_t mode = flags & 7;
  db->fd = open_descriptor(db, mode, perm, exclusive);
  if (db->fd < 0) return give_up(db, VORN_E_OPEN, false);

  platform::file_status status{};
  if (platform::fstat(db->fd, &status) != 0) return give_up(db, VORN_E_OPEN, true);
  db->file_length = status.length;
  const int32_t refused = lock_for_mode(db, mode, status.length);
  if (refused != VORN_OK) return give_up(db, refused, true);
  if (mode == VORN_OPEN_NEW && status.length != 0) {
    // Truncated only now that the exclusive lock is held.
    (void)platform::ftruncate(db->fd, 0);
    if (platform::fstat(db->fd, &status) != 0) return fail_closed(db, VORN_E_OPEN);
    db->file_length = status.length;
  }

  int32_t code = VORN_OK;
  if (db->open_mode != VORN_OPEN_READ && db->file_length == 0) {
    code = create_database(db, block_size > 511 ? block_size : status.block_size);
  } else {
    code = load_database(db);
  }
  if (code == VORN_OK && db->open_mode != VORN_OPEN_READ) code = copy_disk_header(db);
  if (code != VORN_OK) return fail_closed(db, code);

  db->last_slot = -1;
  db->cur_bucket = nullptr;
  db->cur_slot = nullptr;
  db->cur_dir_index = 0;
  db->header_dirty = db->dir_dirty = db->bucket_dirty = db->others_dirty = 0;
  return db;
}

extern "C" vorn_db* vorn_open(const char* path, int32_t block_size, int32_t flags, int32_t perm,
                              vorn_fatal_fn on_fatal) {
  return open_database(path, block_size, flags, perm, on_fatal, false);
}

extern "C" void vorn_close(vorn_db* db) {
  if (db != nullptr) close_handle(db, true);
}
