// The fatal jump. The library ends the process after a fatal error, which
// would end the fuzzing run too. Its callback is called first, so the
// harness's callback longjmps back to run_export, skipping the exit.
//
// Why that is safe here: every frame it skips (vorn_dump_stream, the fetch and
// traversal calls, find_key, read_entry, load_bucket, copy_item, vorn_fatal)
// is plain C-style code with no destructor to run, and at every place that
// calls vorn_fatal each buffer pointer of the handle is either null or a live
// allocation the handle owns (read_entry frees and clears the old record
// before it allocates the next one; a partly built cache is zeroed). So the
// handle is closed after the jump exactly as after a normal export.
//
// What the jump leaves: the keys and values that vorn_dump_stream held in its
// own frame (at most the current key, its value and the next key) are
// abandoned. Leak detection stays on for every input: the harness records
// each allocation made from the start of the open to the end of the close
// (allocator hooks), and after a fatal jump it frees exactly those still live
// once the handle is closed, which are the abandoned items. An export that
// ends without a fatal error is left to LeakSanitizer untouched, so a leak on
// any normal path (including the export's bounds) is still reported.
#include "fuzz/fuzz_support.h"

#include <fcntl.h>
#include <pthread.h>
#include <sanitizer/allocator_interface.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "vorn/vorn.h"
#include "vorn/core/db.h"
#include "vorn/core/format.h"

namespace vorn::fuzzing {
namespace {

[[noreturn]] void harness_failure(const char* what, long a = 0, long b = 0) {
  std::fprintf(stderr, "==vorn fuzz== %s (%ld, %ld)\n", what, a, b);
  std::abort();
}

// ---- allocations made by the library during one open + export + close ----

constexpr size_t max_live = 4096;  // the library keeps ~200 live at most

struct allocation_tracker {
  bool on = false;
  pthread_t owner{};
  size_t largest = 0;  // the largest allocation not of a fixed size
  size_t fixed_sizes[3] = {};  // the handle, the path copy, the cache table
  size_t live_count = 0;
  bool overflow = false;
  const void* live[max_live];
};
allocation_tracker tracker;

void malloc_hook(const volatile void* p, size_t size) {
  if (!tracker.on || !pthread_equal(pthread_self(), tracker.owner)) return;
  if (std::find(std::begin(tracker.fixed_sizes), std::end(tracker.fixed_sizes), size) ==
      std::end(tracker.fixed_sizes)) {
    tracker.largest = std::max(tracker.largest, size);
  }
  if (tracker.live_count == max_live) {
    tracker.overflow = true;
    return;
  }
  tracker.live[tracker.live_count++] = const_cast<const void*>(p);
}

void free_hook(const volatile void* p) {
  if (!tracker.on || !pthread_equal(pthread_self(), tracker.owner)) return;
  for (size_t i = tracker.live_count; i-- > 0;) {
    if (tracker.live[i] == const_cast<const void*>(p)) {
      tracker.live[i] = tracker.live[--tracker.live_count];
      return;
    }
  }
}

void start_tracking(const char* path) {
  static const bool installed = __sanitizer_install_malloc_and_free_hooks(malloc_hook, free_hook) != 0;
  if (!installed) harness_failure("cannot install allocator hooks");
  tracker.owner = pthread_self();
  tracker.fixed_sizes[0] = sizeof(vorn_db);
  tracker.fixed_sizes[1] = std::strlen(path) + 1;
  tracker.fixed_sizes[2] = sizeof(cache_slot) * VORN_CACHE_SLOTS;
  tracker.largest = 0;
  tracker.live_count = 0;
  tracker.overflow = false;
  tracker.on = true;
}

// ---- the fatal jump ----

std::jmp_buf fatal_jump;
bool jump_armed = false;
const char* last_fatal = nullptr;

void on_fatal(const char* message) {
  if (!jump_armed) harness_failure(message != nullptr ? message : "fatal error outside an export");
  jump_armed = false;
  last_fatal = message;
  std::longjmp(fatal_jump, 1);
}

// ---- a sink that checks the dump's shape as it is written ----

struct dump_parser {
  enum class state { prefix, length, bytes } at = state::prefix;
  std::string expected_prefix;
  size_t prefix_seen = 0;
  uint8_t length[4] = {};
  int length_seen = 0;
  bool in_value = false;  // the length or bytes being read are the value's
  int64_t remaining = 0;
  long records = 0;
  bool bad = false;
  uint64_t bytes = 0;
  uint64_t digest = 14695981039346656037ull;

  void feed(const uint8_t* p, size_t n) {
    bytes += n;
    for (size_t i = 0; i < n; ++i) digest = (digest ^ p[i]) * 1099511628211ull;
    for (size_t i = 0; i < n && !bad; ++i) {
      switch (at) {
        case state::prefix:
          if (p[i] != static_cast<uint8_t>(expected_prefix[prefix_seen])) bad = true;
          if (++prefix_seen == expected_prefix.size()) at = state::length;
          break;
        case state::length:
          length[length_seen++] = p[i];
          if (length_seen == 4) {
            length_seen = 0;
            remaining = get32(length);
            if (remaining < 0) bad = true;
            at = state::bytes;
            if (remaining == 0) end_item();
          }
          break;
        case state::bytes: {
          const size_t take = std::min<size_t>(n - i, static_cast<size_t>(remaining));
          remaining -= static_cast<int64_t>(take);
          i += take - 1;
          if (remaining == 0) end_item();
          break;
        }
      }
    }
  }
  void end_item() {
    at = state::length;
    if (in_value) ++records;
    in_value = !in_value;
  }
  // At a record boundary: prefix complete, no item half written.
  bool whole() const { return !bad && at == state::length && length_seen == 0 && !in_value; }
};

ssize_t sink_write(void* cookie, const char* bytes, size_t n) {
  static_cast<dump_parser*>(cookie)->feed(reinterpret_cast<const uint8_t*>(bytes), n);
  return static_cast<ssize_t>(n);
}

}  // namespace

db_file::db_file() {
  fd_ = memfd_create("vorn-fuzz-db", 0);
  if (fd_ < 0) {
    // No memfd: an unlinked file under /tmp, reached the same way.
    char pattern[] = "/tmp/vorn-fuzz-XXXXXX";
    fd_ = mkstemp(pattern);
    if (fd_ < 0) harness_failure("cannot create a database file");
    unlink(pattern);
  }
  path_ = "/proc/self/fd/" + std::to_string(fd_);
}

int64_t db_file::preferred_block_size() const {
  struct stat st {};
  if (fstat(fd_, &st) != 0) harness_failure("fstat");
  return st.st_blksize;
}

void db_file::fill(const uint8_t* bytes, size_t size) {
  if (ftruncate(fd_, 0) != 0) harness_failure("ftruncate");
  size_t done = 0;
  while (done < size) {
    ssize_t n = pwrite(fd_, bytes + done, size - done, static_cast<off_t>(done));
    if (n <= 0) harness_failure("pwrite");
    done += static_cast<size_t>(n);
  }
}

std::vector<uint8_t> db_file::contents() const {
  struct stat st {};
  if (fstat(fd_, &st) != 0) harness_failure("fstat");
  std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = pread(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n <= 0) harness_failure("pread");
    done += static_cast<size_t>(n);
  }
  return bytes;
}

export_outcome run_export(const char* path, int32_t flags, size_t allocation_bound, dump_path how) {
  // Static: the values must survive the longjmp unchanged.
  static export_outcome out;
  static dump_parser parser;
  static vorn_db* db;
  static FILE* stream;
  out = export_outcome{};
  parser = dump_parser{};
  parser.expected_prefix = std::string("!\r\n! VORN FLAT FILE DUMP -- THIS IS NOT A TEXT FILE\r\n! ") +
                           vorn_version + "\r\n!\r\n";
  // Opened and made unbuffered before tracking starts: the stream allocates
  // nothing while the library runs.
  stream = fopencookie(&parser, "wb", {nullptr, sink_write, nullptr, nullptr});
  if (stream == nullptr || setvbuf(stream, nullptr, _IONBF, 0) != 0) harness_failure("fopencookie");

  start_tracking(path);
  db = vorn_open(path, 0, flags, 0600, on_fatal);
  if (db == nullptr) {
    out.open_error = vorn_errno;
  } else {
    out.opened = true;
    if (setjmp(fatal_jump) == 0) {
      jump_armed = true;
      out.visited = dump_stream(db, stream, how);
      jump_armed = false;
      if (out.visited < 0) out.dump_error = vorn_errno;
    } else {
      out.fatal = true;
      out.fatal_message = last_fatal;
    }
    vorn_close(db);
  }
  tracker.on = false;
  if (tracker.overflow) harness_failure("more live allocations than the harness can track");
  if (out.fatal) {
    const size_t n = tracker.live_count;
    const void* abandoned[max_live];
    std::copy(tracker.live, tracker.live + n, abandoned);
    for (size_t i = 0; i < n; ++i) std::free(const_cast<void*>(abandoned[i]));
  }
  std::fclose(stream);

  if (tracker.largest > allocation_bound) {
    harness_failure("an allocation is larger than the file", static_cast<long>(tracker.largest),
                    static_cast<long>(allocation_bound));
  }
  if (out.opened) {
    // Every export writes the banner first; a bound that ends it (code 18)
    // does so between records.
    if (!parser.whole()) {
      harness_failure("the dump is not banner, version, separator and whole records");
    }
    if (out.visited >= 0 && parser.records > out.visited) {
      harness_failure("more records written than keys visited", parser.records, out.visited);
    }
    // The sink never fails a write, so the only failure left is one of the
    // export's bounds on a damaged file (code 18).
    if (!out.fatal && out.visited < 0 && out.dump_error != VORN_E_ILLEGAL_DATA) {
      harness_failure("unexpected export failure code", out.dump_error);
    }
  }
  out.records = parser.records;
  out.bytes = parser.bytes;
  out.digest = parser.digest;
  return out;
}

}  // namespace vorn::fuzzing
