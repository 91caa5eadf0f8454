// The survey: one pass over every structure of a database file that no file
// can crash, hang or lead outside a buffer. It reads the file through its own
// buffers (never through the bucket cache, whose failures are fatal), reports
// each rule of the format that the file breaks, counts what it finds, and
// can hand every sound pair to a caller. vorn_check, vorn_stat and
// vorn_rebuild are built on it. Its work grows with the file's length: the
// records it reads add up to no more than that (entries that name records
// over and over are reported once, and no further record is read).
#ifndef VORN_ACCESS_SURVEY_H
#define VORN_ACCESS_SURVEY_H

#include <cstdint>

#include "vorn/core/db.h"
#include "vorn/vorn.h"

namespace vorn {

// What the survey reads of each record.
enum class record_reading {
  none,   // sizes only, from the entries
  key,    // the key bytes: checks the stored hash, key prefix, duplicates
  whole,  // key and value: as `key`, and hands each sound pair to the sink
};

struct survey_options {
  record_reading records = record_reading::none;
  // Keep the extent of every structure and free span and report overlaps.
  bool overlaps = false;
};

class survey_sink {
 public:
  virtual ~survey_sink() = default;
  // A problem at `offset`; `repairable` as for vorn_check_fn.
  virtual void problem(int64_t offset, bool repairable, const char* text) = 0;
  // A pair whose record lies in the file and whose key hashes to its entry's
  // hash (record_reading::whole only). Returning false ends the survey with
  // -1; the sink sets vorn_errno.
  virtual bool pair(const char* /*key*/, int32_t /*key_size*/, const char* /*value*/,
                    int32_t /*value_size*/) {
    return true;
  }
};

// Surveys the file of `db` as stored, in directory order (buckets in the
// order the traversal visits them, entries in slot order), and fills
// *figures. Returns 0, or -1 with vorn_errno 1 (memory) or 6 (a read
// failed), or -1 when the sink refused a pair.
// REQUIRES: no update in progress (the file holds what the handle holds).
int survey_file(vorn_db* db, const survey_options& options, survey_sink& sink,
                vorn_stat_info* figures);

// Slots examined, over every survey of this process, to find the entries
// that probing from their home slot does not reach: lets a test bound that
// work on hostile buckets.
int64_t survey_probe_steps();

}  // namespace vorn

#endif  // VORN_ACCESS_SURVEY_H
