// The loader: a flat dump read as a stream, each pair stored as it comes.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "vorn/core/db.h"
#include "vorn/core/dump_format.h"
#include "vorn/core/error.h"
#include "vorn/core/format.h"
#include "vorn/core/platform.h"
#include "vorn/core/progress.h"
#include "vorn/update/batch.h"
#include "vorn/update/form_readers.h"
#include "vorn/update/load.h"
#include "vorn/vorn.h"

namespace vorn {
namespace {

// The separator must start within this many bytes after the banner.
constexpr int64_t version_room = 4096;
// The record buffer starts at this size and then grows only as the input
// actually delivers bytes, so that a length field promising more than the
// input holds does not make it allocate that much.
constexpr size_t first_buffer = 64 * 1024;

// Bytes the stream holds past its position when it is a regular file and
// progress is wanted; else -1.
int64_t input_bytes(std::FILE* stream) {
  const int fd = progress_wanted() ? fileno(stream) : -1;
  const int64_t at = fd >= 0 ? ftello(stream) : -1;
  platform::file_status status{};
  if (at < 0 || platform::fstat(fd, &status) != 0 || status.length < at) return -1;
  return status.length - at;
}

// A copy of the key whose store failed, for the caller to name.
void keep_failed_key(load_failure* failure, vorn_item key) {
  auto* copy = static_cast<char*>(platform::alloc(static_cast<size_t>(key.size)));
  if (copy != nullptr && key.size > 0) std::memcpy(copy, key.bytes, static_cast<size_t>(key.size));
  if (copy != nullptr) failure->key = {copy, key.size};
}

class loader {
 public:
  loader(vorn_db* db, std::FILE* stream, int flags, load_failure* failure)
      : db_(db), stream_(stream), flags_(flags), failure_(failure) {}
  ~loader() { platform::release(buf_); }
  loader(const loader&) = delete;
  loader& operator=(const loader&) = delete;

  int64_t run() {
    const int64_t total = input_bytes(stream_);
    report_progress(0, total);
    if (!read_banner() || !read_version()) return -1;
    if (!grow(first_buffer)) return -1;
    int64_t stored = 0;
    for (;; report_progress_now_and_then(stored, total)) {
      const int64_t record_at = offset_;
      int32_t key_size = 0;
      int32_t value_size = 0;
      const int got = read_length(&key_size, key_length);
      if (got == 0) break;
      if (got < 0 || !read_bytes(0, key_size, "key cut short")) return -1;
      if (read_length(&value_size, value_length) != 1) {
        if (vorn_errno == VORN_OK) cut_short(offset_, value_length.cut);
        return -1;
      }
      if (static_cast<int64_t>(key_size) + value_size > INT32_MAX) {
        return fail(VORN_E_ILLEGAL_DATA, offset_ - 4, "record longer than 2^31 - 1 bytes");
      }
      if (!read_bytes(static_cast<size_t>(key_size), value_size, "value cut short")) return -1;

      // Key and value lie side by side in the buffer, as in the record.
      const vorn_item key{buf_, key_size};
      const vorn_item value{buf_ + key_size, value_size};
      const int result = vorn_store(db_, key, value, flags_);
      if (result != 0) {
        const int32_t code = result == 1 ? VORN_E_CANT_REPLACE : vorn_errno;
        keep_failed_key(failure_, key);
        return fail(code, record_at, nullptr);
      }
      ++stored;
    }
    report_progress(offset_, total);
    return stored;
  }

 private:
  int64_t fail(int32_t code, int64_t offset, const char* reason) {
    vorn_errno = code;
    failure_->at = {offset, reason};
    failure_->in_dump = reason != nullptr;
    return -1;
  }
  void report_progress_now_and_then(int64_t stored, int64_t total) const {
    if (stored % 1024 == 0) report_progress(offset_, total);
  }


  // A short read: the input ended there, or reading it failed.
  int64_t cut_short(int64_t field_at, const char* reason) {
    if (std::ferror(stream_)) {
      fail(VORN_E_READ, offset_, nullptr);
      failure_->in_dump = true;
      return -1;
    }
    return fail(VORN_E_ILLEGAL_DATA, field_at, reason);
  }

  size_t get(void* into, size_t n) {
    const size_t got = std::fread(into, 1, n, stream_);
    offset_ += static_cast<int64_t>(got);
    return got;
  }

  bool read_banner() {
    char seen[dump_banner_bytes];
    const size_t got = get(seen, dump_banner_bytes);
    for (size_t i = 0; i < got; ++i) {
      if (seen[i] != dump_banner[i]) return fail(VORN_E_ILLEGAL_DATA, static_cast<int64_t>(i), "wrong banner"), false;
    }
    if (got < dump_banner_bytes) return cut_short(offset_, "input ends inside the banner"), false;
    return true;
  }

  // Skips the version text: every byte up to the first separator.
  bool read_version() {
    const int64_t last_start = static_cast<int64_t>(dump_banner_bytes) + version_room - 1;
    char window[dump_separator_bytes] = {};
    for (size_t n = 0;; ++n) {
      if (offset_ - static_cast<int64_t>(dump_separator_bytes) >= last_start) {
        return fail(VORN_E_ILLEGAL_DATA, last_start + 1, "no separator within 4096 bytes after the banner"),
               false;
      }
      char c = 0;
      if (get(&c, 1) == 0) return cut_short(offset_, "input ends before the separator"), false;
      std::memmove(window, window + 1, dump_separator_bytes - 1);
      window[dump_separator_bytes - 1] = c;
      if (n + 1 >= dump_separator_bytes &&
          std::memcmp(window, dump_separator, dump_separator_bytes) == 0) {
        return true;
      }
    }
  }

  // The texts that name a field of a record in an error.
  struct field_names {
    const char* cut;
    const char* negative;
  };
  static constexpr field_names key_length{"key length cut short", "negative key length"};
  static constexpr field_names value_length{"value length cut short", "negative value length"};

  // 1 with the length read; 0 when the input ends before the field's first
  // byte, which ends a dump where a record would start; -1 on failure.
  int read_length(int32_t* length, const field_names& field) {
    const int64_t at = offset_;
    uint8_t bytes[4];
    const size_t got = get(bytes, 4);
    if (got == 0 && !std::ferror(stream_)) return 0;
    if (got < 4) return cut_short(at, field.cut), -1;
    *length = get32(bytes);
    if (*length < 0) return fail(VORN_E_ILLEGAL_DATA, at, field.negative), -1;
    return 1;
  }

  // Reads n bytes into the buffer at `pos`, growing it as they arrive.
  bool read_bytes(size_t pos, int32_t n, const char* cut) {
    const int64_t at = offset_;
    size_t left = static_cast<size_t>(n);
    while (left > 0) {
      if (pos == cap_ && !grow(pos + left)) return false;
      const size_t want = std::min(left, cap_ - pos);
      const size_t got = get(buf_ + pos, want);
      pos += got;
      left -= got;
      if (got < want) return cut_short(at, cut), false;
    }
    return true;
  }

  // Doubles the buffer (from first_buffer), never past `need`.
  bool grow(size_t need) {
    const size_t next = std::min(need, std::max(first_buffer, 2 * cap_));
    auto* bigger = static_cast<char*>(platform::alloc(next));
    if (bigger == nullptr) return fail(VORN_E_NOMEM, offset_, nullptr), false;
    if (cap_ > 0) std::memcpy(bigger, buf_, cap_);
    platform::release(buf_);
    buf_ = bigger;
    cap_ = next;
    return true;
  }

  vorn_db* db_;
  std::FILE* stream_;
  int flags_;
  load_failure* failure_;
  int64_t offset_ = 0;
  char* buf_ = nullptr;
  size_t cap_ = 0;
};

// The text dump and JSON lines: each pair stored as it is read.
int64_t load_text(vorn_db* db, std::FILE* stream, int form, int flags, load_failure* failure) {
  text_input in(stream);
  text_dump_reader text(in);
  json_lines_reader json(in);
  pair_reader& reader = form == VORN_FORM_JSONL ? static_cast<pair_reader&>(json) : text;
  const int64_t total = input_bytes(stream);
  report_progress(0, total);
  std::string key, value;
  int64_t stored = 0;
  for (;;) {
    const read_result r = reader.next(&key, &value);
    if (r == read_result::end) break;
    if (r == read_result::fault) {
      vorn_errno = reader.reason() != nullptr ? VORN_E_ILLEGAL_DATA : VORN_E_READ;
      failure->at = {reader.fault_offset(), reader.reason()};
      failure->line = reader.fault_line();
      failure->in_dump = true;
      return -1;
    }
    const vorn_item k{key.data(), static_cast<int32_t>(key.size())};
    const vorn_item v{value.data(), static_cast<int32_t>(value.size())};
    if (key.size() + value.size() > INT32_MAX) {
      vorn_errno = VORN_E_ILLEGAL_DATA;
      failure->at = {reader.pair_offset(), "record longer than 2^31 - 1 bytes"};
      failure->line = reader.pair_line();
      failure->in_dump = true;
      return -1;
    }
    const int result = vorn_store(db, k, v, flags);
    if (result != 0) {
      vorn_errno = result == 1 ? VORN_E_CANT_REPLACE : vorn_errno;
      keep_failed_key(failure, k);
      failure->at = {reader.pair_offset(), nullptr};
      failure->line = reader.pair_line();
      return -1;
    }
    if (++stored % 1024 == 0) report_progress(in.offset(), total);
  }
  report_progress(in.offset(), total);
  return stored;
}

// The form of the dump in `stream` told from its first byte; -1 (with the
// failure filled in) when it tells none.
int detect_form(std::FILE* stream, load_failure* failure) {
  const int c = std::getc(stream);
  if (c != EOF) std::ungetc(c, stream);
  switch (c) {
    case '!': return VORN_FORM_BINARY;
    case 'V': return VORN_FORM_LMDB;
    case '{': return VORN_FORM_JSONL;
    default:
      vorn_errno = std::ferror(stream) ? VORN_E_READ : VORN_E_ILLEGAL_DATA;
      failure->at = {0, std::ferror(stream) ? nullptr
                        : c == EOF          ? "empty input: no form to tell"
                                            : "not a dump vorn reads: the first byte is none of '!', 'V' and '{'"};
      failure->in_dump = true;
      failure->line = 1;
      return -1;
  }
}

}  // namespace
}  // namespace vorn

int64_t vorn::load_dump(vorn_db* db, std::FILE* stream, int flags, load_failure* failure, int form) {
  vorn_errno = VORN_OK;
  load_failure ignored{};
  load_failure* into = failure != nullptr ? failure : &ignored;
  *into = {{0, nullptr}, {nullptr, 0}, false, 0};
  if (form < VORN_FORM_DETECT || form > VORN_FORM_JSONL) {
    vorn_errno = VORN_E_ILLEGAL_OPT;
    return -1;
  }
  if (db->open_mode == VORN_OPEN_READ) {
    vorn_errno = VORN_E_READER_STORE;
    return -1;
  }
  if (!vorn::usable(db)) return -1;
  // The pairs go in as one batch (unless the caller has one open): what the
  // load stored before a malformed part of the dump is kept, as it would be
  // by single stores.
  const bool own_batch = db->batch == vorn::batch_none;
  if (own_batch && vorn_batch_begin(db) != 0) return -1;
  const int64_t stored = vorn::guarded_call(db, true, int64_t{-1}, [&] {
    const int read_as = form == VORN_FORM_DETECT ? detect_form(stream, into) : form;
    if (read_as < 0) return int64_t{-1};
    if (read_as != VORN_FORM_BINARY) return load_text(db, stream, read_as, flags, into);
    vorn::loader l(db, stream, flags, into);
    return l.run();
  });
  if (failure == nullptr) platform::release(ignored.key.bytes);
  if (!own_batch || db->failed != 0) return stored;
  const int32_t code = vorn_errno;
  const int saved = errno;
  if (vorn_batch_end(db) != 0) return -1;
  vorn_errno = code;
  errno = saved;
  return stored;
}

extern "C" int64_t vorn_load_stream_form(vorn_db* db, std::FILE* stream, int flags, int form, vorn_load_error* error,
                                         int64_t* line) {
  vorn::load_failure failure{};
  const int64_t stored = vorn::load_dump(db, stream, flags, &failure, form);
  vorn::platform::release(failure.key.bytes);
  if (error != nullptr && stored < 0) *error = failure.at;
  if (line != nullptr) *line = stored < 0 ? failure.line : 0;
  return stored;
}

extern "C" int64_t vorn_load_stream(vorn_db* db, std::FILE* stream, int flags, vorn_load_error* error) {
  return vorn_load_stream_form(db, stream, flags, VORN_FORM_BINARY, error, nullptr);
}
