#include "vorn/core/progress.h"
#include "vorn/access/export.h"

#include <fcntl.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vorn/access/dump_run.h"
#include "vorn/access/salvage.h"
#include "vorn/core/dump_format.h"
#include "vorn/core/error.h"
#include "vorn/core/platform.h"
#include "vorn/update/batch.h"

#ifndef O_BINARY
#define O_BINARY 0
#endif

namespace vorn {
namespace {

// Every entry slot and directory entry a traversal of a well-formed file
// examines lies in the file, once (the directory's four bytes an entry are
// more than a slot's twenty). Sixteen times the slots the file can hold
// leaves room for the few extra rounds a damaged file takes before the
// cycle watch stops it, and keeps the work linear in the file's size.
constexpr int64_t probes_per_slot = 16;

// The file's reach: its length now (a writer's file grows), and for a
// writer also eof_offset, up to which it may hold buckets in its cache that
// it has not yet written past the physical end.
int64_t room_of(vorn_db* db) {
  platform::file_status status{};
  if (platform::fstat(db->fd, &status) == 0) db->file_length = status.length;
  int64_t room = db->file_length;
  if (db->open_mode != VORN_OPEN_READ) room = std::max<int64_t>(room, header_of(db).eof_offset());
  return room;
}

// The banner, the version text and the separator.
bool put_banner(dump_run& run) {
  return run.put(dump_banner, dump_banner_bytes) && run.put(vorn_version, std::strlen(vorn_version)) &&
         run.put(dump_separator, dump_separator_bytes);
}

}  // namespace

bool dump_run::put(const void* bytes, size_t n) {
  if (sink != nullptr) return sink->take(static_cast<const uint8_t*>(bytes), n);
  return n == 0 || std::fwrite(bytes, 1, n, stream) == n;
}

int32_t dump_run::put_record(const char* key, int32_t key_size, const char* value, int32_t value_size) {
  const int64_t size = static_cast<int64_t>(key_size) + value_size;
  if (size > room - written) return VORN_E_ILLEGAL_DATA;
  written += size;
  uint8_t length[4];
  put32(length, key_size);
  if (!put(length, 4) || !put(key, static_cast<size_t>(key_size))) return VORN_E_WRITE;
  put32(length, value_size);
  if (!put(length, 4) || !put(value, static_cast<size_t>(value_size))) return VORN_E_WRITE;
  ++records;
  if (records % 1024 == 0) report_progress(records, -1);
  return VORN_OK;
}

void dump_run::note_current(const vorn_db* db) {
  tally.add(db->cur_slot->bucket_offset, current_bucket(db), header_of(db).bucket_capacity());
}

int dump_run::fail(int32_t code) {
  vorn_errno = code;
  return -1;
}

bool cycle_watch::repeats(entry_id next) {
  if (next == saved_) return true;
  if (++steps_ == power_) {
    saved_ = next;
    power_ *= 2;
    steps_ = 0;
  }
  return false;
}

entry_id delivered_entry(const vorn_db* db) {
  return {db->cur_slot->bucket_offset, db->cur_slot->entry_cache.entry_index};
}

int stepwise_step(vorn_db* db, dump_run& run, vorn_item key, vorn_item* next) {
  vorn_item value = vorn_fetch(db, key);
  int32_t code = VORN_OK;
  if (probes_spent(db)) {
    code = VORN_E_ILLEGAL_DATA;
  } else if (value.bytes == nullptr && vorn_errno != VORN_E_NOT_FOUND) {
    code = vorn_errno;  // the fetch met damage or a failed read
  } else if (value.bytes != nullptr) {
    code = run.put_record(key.bytes, key.size, value.bytes, value.size);
  }
  if (code != VORN_OK) {
    std::free(key.bytes);
    std::free(value.bytes);
    return run.fail(code);
  }
  *next = vorn_next_key(db, key);
  std::free(key.bytes);
  std::free(value.bytes);
  ++run.visited;
  if (next->bytes == nullptr) {
    if (vorn_errno != VORN_OK) return run.fail(vorn_errno);
    return probes_spent(db) ? run.fail(VORN_E_ILLEGAL_DATA) : static_cast<int>(run.visited);
  }
  if (run.watch.repeats(delivered_entry(db))) {
    std::free(next->bytes);
    return run.fail(VORN_E_ILLEGAL_DATA);
  }
  run.note_current(db);
  return step_on;
}

int dump_stepwise(vorn_db* db, dump_run& run) {
  vorn_item key = vorn_first_key(db);
  if (key.bytes == nullptr && vorn_errno != VORN_OK) return run.fail(vorn_errno);
  if (key.bytes == nullptr) return probes_spent(db) ? run.fail(VORN_E_ILLEGAL_DATA) : 0;
  run.watch = cycle_watch(delivered_entry(db));
  run.note_current(db);
  for (;;) {
    vorn_item next{nullptr, 0};
    const int result = stepwise_step(db, run, key, &next);
    if (result != step_on) return result;
    key = next;
  }
}

int dump_stream(vorn_db* db, std::FILE* stream, dump_path path, vorn_dump_info* info, byte_sink* sink) {
  dump_run run{};
  run.stream = stream;
  run.sink = sink;
  run.room = room_of(db);
  run.tally.most = db->file_length / static_cast<int64_t>(sizeof(live_tally::note));
  int64_t held = -1;
  int result = -1;
  if (!put_banner(run)) {
    result = run.fail(VORN_E_WRITE);
  } else {
    // No file may make the export run or write without bound: besides the
    // room for records, every probe of the traversal and of the lookups is
    // taken from a budget that grows with the file.
    db->probe_bounded = 1;
    db->probes_left = probes_per_slot * (run.room / VORN_ENTRY_BYTES + header_of(db).bucket_capacity());
    result = path == dump_path::fast ? dump_fast(db, run) : dump_stepwise(db, run);
    db->probe_bounded = 0;
  }
  // A traversal that ends where vorn_next_key cannot find its key ends as
  // one that is done: only the count of what the file holds tells them
  // apart. A directory entry damaged into naming another bucket leaves a
  // bucket that nothing names: the directory's shape tells.
  if (result >= 0) {
    bool names_all = false;
    held = count_live(db, run.tally, &names_all);
    if (held < 0) {
      result = -1;
    } else if (run.records < held || !names_all) {
      result = run.fail(VORN_E_ILLEGAL_DATA);
    }
  }
  if (info != nullptr) *info = vorn_dump_info{run.records, held, 0, {}};
  report_progress(run.records, -1);
  return result;
}

}  // namespace vorn

namespace vorn {
namespace {

// The salvage's pairs as dump records. No bound on room: the salvage reads
// no record bytes twice.
class dump_out : public pair_out {
 public:
  explicit dump_out(dump_run& run) : run_(run) {}
  int32_t put(const char* key, int32_t key_size, const char* value, int32_t value_size) override {
    return run_.put_record(key, key_size, value, value_size);
  }

 private:
  dump_run& run_;
};

int salvage_stream(vorn_db* db, std::FILE* stream, vorn_dump_info* info) {
  dump_run run{};
  run.stream = stream;
  run.room = INT64_MAX;
  vorn_dump_info figures{0, -1, 0, {}};
  int result = -1;
  if (!put_banner(run)) {
    result = run.fail(VORN_E_WRITE);
  } else {
    dump_out out(run);
    if (salvage_into(db, out, &figures) == 0) result = static_cast<int>(figures.written);
  }
  report_progress(run.records, -1);
  if (info != nullptr) *info = figures;
  return result;
}

// Writes into `stream` what `flags` ask for.
int export_into(vorn_db* db, std::FILE* stream, int flags, vorn_dump_info* info) {
  report_progress(0, -1);
  if (flags == VORN_DUMP_SALVAGE) return salvage_stream(db, stream, info);
  if (flags != 0) {
    if (info != nullptr) *info = vorn_dump_info{0, -1, 0, {}};
    vorn_errno = VORN_E_ILLEGAL_OPT;
    return -1;
  }
  return dump_stream(db, stream, dump_path::fast, info);
}

}  // namespace
}  // namespace vorn

extern "C" int vorn_export_stream(vorn_db* db, FILE* stream, int flags, vorn_dump_info* info) {
  vorn_errno = VORN_OK;
  if (info != nullptr) *info = vorn_dump_info{0, -1, 0, {}};
  if (!vorn::usable(db) || !vorn::settle_batch(db)) return -1;
  return vorn::guarded_call(db, false, -1, [&] { return vorn::export_into(db, stream, flags, info); });
}

extern "C" int vorn_dump_stream(vorn_db* db, FILE* stream) {
  return vorn_export_stream(db, stream, 0, nullptr);
}

extern "C" int vorn_export(vorn_db* db, const char* path, int mode, int perm, int flags,
                           vorn_dump_info* info) {
  vorn_errno = VORN_OK;
  if (info != nullptr) *info = vorn_dump_info{0, -1, 0, {}};
  if (!vorn::usable(db) || !vorn::settle_batch(db)) return -1;
  int open_flags = O_WRONLY | O_BINARY | O_CREAT;
  if (mode == VORN_OPEN_CREATE) {
    open_flags |= O_EXCL;
  } else if (mode == VORN_OPEN_NEW) {
    open_flags |= O_TRUNC;
  } else {
    vorn_errno = VORN_E_BAD_MODE;
    return -1;
  }
  int fd = vorn::platform::open(path, open_flags, perm);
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
  // One large buffer: the dump leaves in few, large writes. Without it the
  // stream's own buffer serves.
  constexpr size_t buffer_bytes = 1 << 20;
  char* buffer = static_cast<char*>(vorn::platform::alloc(buffer_bytes));
  if (buffer != nullptr) setvbuf(stream, buffer, _IOFBF, buffer_bytes);
  int visited = vorn_export_stream(db, stream, flags, info);
  // A dump that did not reach the file is not a success: the last buffered
  // bytes are written by the close.
  const bool closed = std::fclose(stream) == 0;
  vorn::platform::release(buffer);
  if (!closed && visited != -1) {
    vorn_errno = VORN_E_WRITE;
    return -1;
  }
  return visited;
}

extern "C" int vorn_dump(vorn_db* db, const char* path, int mode, int perm) {
  return vorn_export(db, path, mode, perm, 0, nullptr);
}
