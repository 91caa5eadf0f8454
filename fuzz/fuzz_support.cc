// One export of a fuzzed file, its allocations watched. A fatal error ends
// the export's call, not the process: the harness runs the export as a public
// entry point does (guarded_call), so the call returns -1 with its code and
// every frame it leaves unwinds. Nothing is abandoned on that path, so leak
// detection needs no help: LeakSanitizer reports a leak on any path, fatal or
// not.
#include "fuzz/fuzz_support.h"

#include <fcntl.h>
#include <pthread.h>
#include <sanitizer/allocator_interface.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "vorn/vorn.h"
#include "vorn/core/db.h"
#include "vorn/core/error.h"
#include "vorn/core/format.h"

namespace vorn::fuzzing {
namespace {

[[noreturn]] void harness_failure(const char* what, long a = 0, long b = 0) {
  std::fprintf(stderr, "==vorn fuzz== %s (%ld, %ld)\n", what, a, b);
  std::abort();
}

// ---- allocations made by the library during one open + export + close ----

struct allocation_tracker {
  bool on = false;
  pthread_t owner{};
  size_t largest = 0;  // the largest allocation not of a fixed size
  // The handle, the path copy, the cache table, and the runtime's block for
  // a thrown fatal_error.
  size_t fixed_sizes[4] = {};
};
allocation_tracker tracker;

void malloc_hook(const volatile void*, size_t size) {
  if (!tracker.on || !pthread_equal(pthread_self(), tracker.owner)) return;
  if (std::find(std::begin(tracker.fixed_sizes), std::end(tracker.fixed_sizes), size) ==
      std::end(tracker.fixed_sizes)) {
    tracker.largest = std::max(tracker.largest, size);
  }
}

void free_hook(const volatile void*) {}

// What the C++ runtime allocates to throw a fatal_error, which ends the call
// of a fatal error: measured once, as the largest allocation of one throw.
size_t exception_bytes() {
  tracker.owner = pthread_self();
  tracker.largest = 0;
  tracker.on = true;
  try {
    throw fatal_error{VORN_E_READ};
  } catch (const fatal_error&) {
  }
  tracker.on = false;
  return tracker.largest;
}

void start_tracking(const char* path) {
  static const bool installed = __sanitizer_install_malloc_and_free_hooks(malloc_hook, free_hook) != 0;
  if (!installed) harness_failure("cannot install allocator hooks");
  static const size_t thrown = exception_bytes();
  tracker.owner = pthread_self();
  tracker.fixed_sizes[0] = sizeof(vorn_db);
  tracker.fixed_sizes[1] = std::strlen(path) + 1;
  tracker.fixed_sizes[2] = sizeof(cache_slot) * VORN_CACHE_SLOTS;
  tracker.fixed_sizes[3] = thrown;
  tracker.largest = 0;
  tracker.on = true;
}

// ---- the fatal callback ----

const char* last_fatal = nullptr;
bool fatal_expected = false;

void on_fatal(const char* message) {
  if (!fatal_expected) harness_failure(message != nullptr ? message : "fatal error outside an export");
  if (last_fatal != nullptr) harness_failure("a second fatal error in one export");
  last_fatal = message != nullptr ? message : "";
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
  export_outcome out;
  dump_parser parser;
  parser.expected_prefix = std::string("!\r\n! VORN FLAT FILE DUMP -- THIS IS NOT A TEXT FILE\r\n! ") +
                           vorn_version + "\r\n!\r\n";
  // Opened and made unbuffered before tracking starts: the stream allocates
  // nothing while the library runs.
  FILE* stream = fopencookie(&parser, "wb", {nullptr, sink_write, nullptr, nullptr});
  if (stream == nullptr || setvbuf(stream, nullptr, _IONBF, 0) != 0) harness_failure("fopencookie");

  start_tracking(path);
  vorn_db* db = vorn_open(path, 0, flags, 0600, on_fatal);
  if (db == nullptr) {
    out.open_error = vorn_errno;
  } else {
    out.opened = true;
    last_fatal = nullptr;
    fatal_expected = true;
    // As vorn_dump_stream runs its body, on either path.
    out.visited = guarded_call(db, false, -1, [&] { return dump_stream(db, stream, how); });
    fatal_expected = false;
    if (out.visited < 0) out.dump_error = vorn_errno;
    out.fatal = last_fatal != nullptr;
    out.fatal_message = last_fatal;
    vorn_close(db);
  }
  tracker.on = false;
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
    // A fatal error ends the export with -1 and its code.
    if (out.fatal && (out.visited != -1 || out.dump_error == VORN_OK)) {
      harness_failure("a fatal error that did not end the export", out.visited, out.dump_error);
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
