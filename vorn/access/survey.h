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
#include "vorn/core/format.h"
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

// What a structure or a free span is.
enum class extent_kind : uint8_t {
  header,
  directory,
  bucket,
  record,
  chain_block,
  bucket_span,
  header_span,
  chain_span,
};

// What a problem costs, for callers that count problems by kind (the
// salvage); vorn_check shows them all alike.
enum class problem_kind : uint8_t {
  other,             // no pair is lost by it alone
  bucket_unread,     // a bucket the directory names cannot be read
  entry_sizes,       // an entry's key_size and value_size make no record
  record_outside,    // an entry's record lies outside the file or cannot be read whole
  hash_differs,      // a record's key does not hash to its entry's stored hash
  records_overread,  // records named over and over: no more are read
  same_key,          // two entries of a bucket hold the same key
};

// An entry of a bucket the survey reads: where it lies and what it says.
// The views are valid during the call that hands it over.
struct entry_place {
  int32_t bucket_offset;
  int32_t slot;
  bucket in;  // the bucket as read
  bucket_entry entry;
};

class survey_sink {
 public:
  virtual ~survey_sink() = default;
  // A problem at `offset`; `repairable` as for vorn_check_fn.
  virtual void problem(int64_t offset, bool repairable, problem_kind kind, const char* text) = 0;
  // A structure or free span as the file states it, before it is checked
  // (the header, the directory, each bucket the directory names, each
  // record in the file, each free-table block and free span).
  virtual void extent(int64_t /*offset*/, int64_t /*size*/, extent_kind /*kind*/) {}
  // A bucket the directory names, read whole, before its free spans and
  // entries are looked at (each bucket once).
  virtual void bucket_read(int32_t /*offset*/, const bucket& /*b*/) {}
  // With record_reading::whole: a pair whose record lies in the file and
  // whose key hashes to its entry's hash. Returning false ends the survey
  // with -1; the sink sets vorn_errno.
  virtual bool pair(const entry_place& /*at*/, const char* /*key*/, const char* /*value*/) {
    return true;
  }
  // With record_reading::whole: an entry whose record lies in the file and
  // was read, but whose key does not hash to the stored hash (also a
  // negative one). Returning false as for pair().
  virtual bool stray(const entry_place& /*at*/, const char* /*key*/, const char* /*value*/) {
    return true;
  }
  // With records read: an entry whose record lies in the file but is left
  // unread, past the bound on record bytes read (records_overread).
  virtual void unread(const entry_place& /*at*/) {}
};

// Surveys the file of `db` as stored, in directory order (buckets in the
// order the traversal visits them, entries in slot order), and fills
// *figures. Returns 0, or -1 with vorn_errno 1 (memory) or 6 (a read
// failed), or -1 when the sink refused a pair.
// REQUIRES: no update in progress (the file holds what the handle holds).
int survey_file(vorn_db* db, const survey_options& options, survey_sink& sink,
                vorn_stat_info* figures);

// The survey run with `options` inside a public call (the handle's state
// and fatal errors handled as vorn_check handles them), each problem handed
// to `report` (may be null): the number of problems, or -1 with vorn_errno
// set. The figures go to *figures.
int64_t survey_problems(vorn_db* db, const survey_options& options, vorn_stat_info* figures, vorn_check_fn report,
                        void* arg);

// Slots examined, over every survey of this process, to find the entries
// that probing from their home slot does not reach: lets a test bound that
// work on hostile buckets.
int64_t survey_probe_steps();

}  // namespace vorn

#endif  // VORN_ACCESS_SURVEY_H
