// What the two paths of the exporter share: the output, the bounds that end
// an export of a damaged file, and the count of keys visited.
#ifndef VORN_ACCESS_DUMP_RUN_H
#define VORN_ACCESS_DUMP_RUN_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "vorn/access/live_count.h"
#include "vorn/core/db.h"

namespace vorn {

// An entry as the traversal delivers it: its bucket and its slot there.
struct entry_id {
  int32_t bucket_offset;
  int32_t entry_index;
  bool operator==(const entry_id&) const = default;
};

// The entry the last traversal call delivered.
entry_id delivered_entry(const vorn_db* db);

// A traversal of a well-formed file delivers each entry once. On a damaged
// directory or a corrupted stored hash it can go round the same entries
// without end; this watches the delivered entries for a repeat that starts a
// cycle (Brent's method: remember the entry at visits 1, 2, 4, 8, ... and
// compare each later one with it), in constant memory.
class cycle_watch {
 public:
  cycle_watch() = default;
  explicit cycle_watch(entry_id first) : saved_(first) {}
  // True when `next` shows that the traversal has come round again.
  bool repeats(entry_id next);

 private:
  entry_id saved_{0, -1};
  int64_t power_ = 1;
  int64_t steps_ = 0;
};

// Where an export's bytes go instead of its stream: the other dump forms
// take the flat dump's bytes as they come and write their own.
class byte_sink {
 public:
  virtual ~byte_sink() = default;
  // False when the bytes could not be written on.
  virtual bool take(const uint8_t* bytes, size_t n) = 0;
};

// The state of one export. A fatal error leaves its frames by unwinding; it
// owns the tally's notes, which its destruction releases, and uses the
// caller's stream, which stays open.
struct dump_run {
  std::FILE* stream;
  byte_sink* sink;  // when set, takes the bytes in place of the stream
  int64_t room;     // record bytes the file can account for
  int64_t written;  // record bytes written so far
  int64_t visited;  // keys delivered and dealt with
  int64_t records;  // records written
  cycle_watch watch;
  live_tally tally;  // the buckets met, for the count at the end

  // Writes n bytes; false when the stream takes fewer.
  bool put(const void* bytes, size_t n);
  // Notes the current bucket of the handle in the tally.
  void note_current(const vorn_db* db);
  // Writes one record: VORN_OK; VORN_E_ILLEGAL_DATA, writing nothing, when
  // its bytes would take the records written past `room` (in a well-formed
  // file every record is an extent of its own); VORN_E_WRITE.
  int32_t put_record(const char* key, int32_t key_size, const char* value, int32_t value_size);
  // Sets vorn_errno to code and returns -1.
  int fail(int32_t code);
};

// The reference path: vorn_first_key, then vorn_fetch and vorn_next_key
// for every key, under the bounds of `run`.
int dump_stepwise(vorn_db* db, dump_run& run);

// What stepwise_step returns when the export goes on.
constexpr int step_on = -2;

// One key of the reference path, delivered by the traversal (and already
// checked by the cycle watch): its fetch and record, then vorn_next_key.
// Takes `key` (frees it). Returns step_on with the next key in *next,
// delivered and checked, or the export's result (the keys visited, or -1
// with vorn_errno set).
int stepwise_step(vorn_db* db, dump_run& run, vorn_item key, vorn_item* next);

// The fast path (fast_dump.cc). Same contract and bytes as dump_stepwise.
int dump_fast(vorn_db* db, dump_run& run);

}  // namespace vorn

#endif  // VORN_ACCESS_DUMP_RUN_H
