// The survey's walker, shared by the files of its steps: survey.cc (the
// run, the directory and its buckets), survey_free.cc (the header and the
// free space of all three tiers), survey_entries.cc (entries, records and
// keys), survey_overlaps.cc (structures that overlap). Internal to them.
#ifndef VORN_ACCESS_SURVEY_WALKER_H
#define VORN_ACCESS_SURVEY_WALKER_H

#include <cstdint>

#include "vorn/access/key_set.h"
#include "vorn/access/survey.h"
#include "vorn/core/format.h"
#include "vorn/core/platform_allocator.h"

namespace vorn::survey_detail {

constexpr int64_t offset_limit = int64_t{1} << 31;  // no file offset reaches this

struct extent {
  int32_t offset;
  int32_t size;
  extent_kind kind;
};

// A maximal run of equal directory entries.
struct dir_run {
  int32_t offset;
  int32_t first;
  int32_t length;
  int32_t primary;  // the run (index) through which its bucket is surveyed
};

// An entry whose key was read and found to hash as stored.
struct read_entry_id {
  int32_t slot;
  int32_t hash;
  int32_t key_size;
  uint64_t fingerprint;
};

// "the bucket", "the free span of a bucket", ...: for the problem texts.
const char* kind_name(extent_kind k);

// Slots examined by find_next_empty over every survey of this process.
int64_t probe_steps_so_far();

struct read_failed {};   // a read that the system refused: the survey stops
struct sink_refused {};  // the sink refused a pair
class walker {
 public:
  walker(vorn_db* db, const survey_options& options, survey_sink& sink, vorn_stat_info& f)
      : db_(db), h_(header_of(db)), options_(options), sink_(sink), f_(f) {}

  bool run();

  // The steps, each in the file named for it.
 private:
  void report(problem_kind kind, int64_t offset, bool repairable, const char* format, ...)
      __attribute__((format(printf, 5, 6)));
  void add_extent(int64_t offset, int64_t size, extent_kind kind);
  // Reads n bytes at offset into buf_; false (reported as `kind`) when the
  // file ends sooner. Throws read_failed when the system refuses.
  bool read_whole(int64_t offset, int64_t n, int64_t where, const char* what, problem_kind kind);
  uint8_t* buffer(int64_t n);

  void check_header();
  void check_span(int64_t where, free_span s, extent_kind kind);
  // The first `count` spans of the array at file offset `list_at`.
  void check_spans(int64_t list_at, const uint8_t* spans, int32_t count, extent_kind kind,
                   int64_t& span_total, int64_t& byte_total);
  void walk_chain();
  void walk_directory();
  void visit_bucket(const dir_run& run);
  // next_empty_[k]: the first empty slot at or after slot k, going forward
  // with wrap-around; left empty for a full bucket.
  void find_next_empty(const bucket& b);
  void check_entries(const dir_run& run, const bucket& b);
  // Counts the entry's record and checks where it lies; true when its key
  // was read and hashes as stored (then *id, if given, holds the key's
  // fingerprint).
  bool check_record(int64_t where, const entry_place& at, read_entry_id* id);
  void find_duplicates(int32_t bucket_offset);
  void sweep_overlaps();

  vorn_db* db_;
  db_header h_;
  const survey_options& options_;
  survey_sink& sink_;
  vorn_stat_info& f_;

  int64_t file_size_ = 0;
  int64_t eof_ = 0;
  int32_t table_bytes_ = 0;  // of a free-table block, from the block size
  int64_t used_bytes_ = 0;   // held by structures (records by their size)
  platform_vector<extent> extents_;
  platform_vector<uint8_t> bucket_buf_;
  platform_vector<uint8_t> buf_;
  platform_vector<uint8_t> other_;
  platform_vector<read_entry_id> read_ids_;
  platform_vector<int32_t> next_empty_;
  int64_t record_bytes_read_ = 0;  // by check_record
  bool reading_stopped_ = false;
};

}  // namespace vorn::survey_detail

#endif  // VORN_ACCESS_SURVEY_WALKER_H
