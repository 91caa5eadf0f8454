// What the fuzz targets share: a database file the library can open by path,
// and one export of it run to the end, through a fatal error or a bound,
// with the checks that no input may break.
#ifndef VORN_FUZZ_FUZZ_SUPPORT_H
#define VORN_FUZZ_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vorn/access/export.h"

namespace vorn::fuzzing {

// A file in memory (memfd; an unlinked file under /tmp where that is missing),
// reached through /proc/self/fd so that vorn_open can open it itself.
class db_file {
 public:
  db_file();
  db_file(const db_file&) = delete;
  db_file& operator=(const db_file&) = delete;
  const char* path() const { return path_.c_str(); }
  // Replaces the file's whole content.
  void fill(const uint8_t* bytes, size_t size);
  // The file's whole content.
  std::vector<uint8_t> contents() const;
  // What fstat reports as the file's preferred block size: the block size of
  // a database that a writer creates in the empty file.
  int64_t preferred_block_size() const;

 private:
  int fd_ = -1;
  std::string path_;
};

struct export_outcome {
  bool opened = false;
  int32_t open_error = 0;  // vorn_errno of a refused open
  bool fatal = false;      // the export met a fatal error (and returned -1)
  int visited = -1;        // the export's result
  int32_t dump_error = 0;  // vorn_errno after an export that returned -1
  long records = 0;        // records found in the dump's output
  const char* fatal_message = nullptr;
  uint64_t bytes = 0;   // dump bytes written
  uint64_t digest = 0;  // FNV-1a of them
};

// vorn_open(path, 0, flags, 0600, callback), the export into a sink that
// parses what it is given (run as vorn_dump_stream runs it: a fatal error
// ends it with -1 and its code), vorn_close. Aborts, so that libFuzzer
// reports the input, when:
//   - any allocation during the open or the export, other than the handle,
//     the path copy, the cache's slot table and the runtime's block for a
//     thrown fatal error (fixed sizes), is larger than allocation_bound (the
//     file's length);
//   - the dump's bytes are not banner, version, separator and whole records;
//   - a dump that returned holds more records than keys it visited, one that
//     met a fatal error did not return -1 with a code, or one that failed
//     otherwise did so with a code other than 18;
//   - the fatal callback is called twice in one export, or outside it.
// `path` picks the exporter's path (vorn_dump_stream takes the fast one).
export_outcome run_export(const char* path, int32_t flags, size_t allocation_bound,
                          dump_path how = dump_path::fast);

}  // namespace vorn::fuzzing

#endif  // VORN_FUZZ_FUZZ_SUPPORT_H
