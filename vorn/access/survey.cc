/*
 * Runs the survey: survey_file builds a walker over the handle's header, and run checks the
 * header, walks the free-table chain, then the directory and each bucket it names, and finally
 * sweeps the kept extents for overlaps when asked. Problems go to the sink through report, which
 * formats each into a 256-byte text; extents go to the sink and, with overlaps on, into extents_.
 * Every read_whole lands in the one buffer buf_, so a caller must copy what it still needs before
 * the next read. Failures that end the survey are thrown and turned into -1 and vorn_errno by
 * survey_file.
 */
#include "vorn/core/progress.h"
#include "vorn/access/survey.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <new>

#include "vorn/access/survey_walker.h"
#include "vorn/core/file_io.h"
#include "vorn/core/platform.h"

namespace vorn {
namespace survey_detail {

void walker::report(problem_kind kind, int64_t offset, bool repairable, const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  // Texts longer than the buffer are cut short; vsnprintf still ends them with a terminator.
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  sink_.problem(offset, repairable, kind, text);
}

void walker::add_extent(int64_t offset, int64_t size, extent_kind kind) {
  // The sink sees every extent as stated, even one the check below drops from the overlap sweep.
  sink_.extent(offset, size, kind);
  // Extents that no file offset can hold have been reported already and
  // could only be compared with nothing.
  if (!options_.overlaps || size <= 0 || offset < 0 || offset + size > offset_limit) return;
  extents_.push_back({static_cast<int32_t>(offset), static_cast<int32_t>(size), kind});
}

uint8_t* walker::buffer(int64_t n) {
  // The buffer grows and never shrinks, so a pointer from an earlier call may be invalidated by a
  // larger request.
  if (static_cast<int64_t>(buf_.size()) < n) buf_.resize(static_cast<size_t>(n));
  return buf_.data();
}

bool walker::read_whole(int64_t offset, int64_t n, int64_t where, const char* what,
                        problem_kind kind) {
  const int64_t got = read_at(db_, offset, buffer(n), n);
  // A negative count is a system refusal and ends the survey; a short read is a problem of the
  // file, reported here, after which the caller goes on.
  if (got < 0) throw read_failed{};
  if (got < n) {
    report(kind, where, false, "%s at %lld: only %lld of its %lld bytes could be read", what,
           static_cast<long long>(offset), static_cast<long long>(got), static_cast<long long>(n));
    return false;
  }
  return true;
}
void walker::walk_directory() {
  const int32_t entries = dir_entry_count(db_);
  platform_vector<dir_run> runs;
  // Groups consecutive equal entries into maximal runs: entries A,A,B,A give runs (A, first 0,
  // length 2), (B, 2, 1), (A, 3, 1), each with primary set to its own index for now.
  for (int32_t i = 0; i < entries;) {
    const int32_t offset = dir_entry(db_, i);
    int32_t j = i + 1;
    while (j < entries && dir_entry(db_, j) == offset) ++j;
    runs.push_back({offset, i, j - i, static_cast<int32_t>(runs.size())});
    i = j;
  }
  // Runs that name one bucket: the first of them surveys it.
  platform_vector<int32_t> by_offset(runs.size());
  for (size_t i = 0; i < runs.size(); ++i) by_offset[i] = static_cast<int32_t>(i);
  // Ties are broken by index, so among runs naming one bucket the earliest in directory order
  // sorts first and lends its index to the rest: in the example the run at entry 3 gets primary 0,
  // and distinct is 2.
  std::sort(by_offset.begin(), by_offset.end(), [&](int32_t a, int32_t b) {
    return runs[a].offset != runs[b].offset ? runs[a].offset < runs[b].offset : a < b;
  });
  int64_t distinct = 0;
  for (size_t k = 0; k < by_offset.size(); ++k) {
    if (k > 0 && runs[by_offset[k]].offset == runs[by_offset[k - 1]].offset) {
      runs[by_offset[k]].primary = runs[by_offset[k - 1]].primary;
    } else {
      ++distinct;
    }
  }
  // Frees the index array before any bucket is read.
  by_offset = {};

  // Sound buckets do not overlap and lie below eof_offset; more of them than
  // that room holds cannot all be sound, and surveying them all would let a
  // small file make the survey read and remember without bound.
  const int64_t most_buckets = std::max<int64_t>(1, eof_ / h_.bucket_bytes());
  if (distinct > most_buckets) {
    report(problem_kind::bucket_unread, h_.dir_offset(), false,
           "the directory names %lld buckets, more than eof_offset %lld holds (%lld); "
           "only the first %lld are surveyed",
           static_cast<long long>(distinct), static_cast<long long>(eof_),
           static_cast<long long>(most_buckets), static_cast<long long>(most_buckets));
  }
  int64_t surveyed = 0;
  const int64_t to_survey = std::min(distinct, most_buckets);
  report_progress(0, to_survey);
  for (const dir_run& run : runs) {
    const int64_t where = h_.dir_offset() + 4 * static_cast<int64_t>(run.first);
    // A directory whose runs disagree with the buckets (a bucket named by
    // two runs, or a run of another length or place than its local_bits
    // ask for) may have lost the run of another bucket, whose pairs no
    // reader finds and a rebuild would leave behind: not repairable (the
    // salvage looks for buckets that no entry names).
    if (run.primary != static_cast<int32_t>(&run - runs.data())) {
      const dir_run& first = runs[run.primary];
      report(problem_kind::other, where, false,
             "directory entries %d..%d name the bucket at %d, which entries %d..%d name already",
             run.first, run.first + run.length - 1, run.offset, first.first,
             first.first + first.length - 1);
      continue;
    }
    // Only primary runs count; once most_buckets have been visited the next one ends the loop, and
    // later duplicate runs go unreported.
    if (surveyed++ == most_buckets) break;
    visit_bucket(run);
    report_progress(surveyed, to_survey);
  }
}

void walker::visit_bucket(const dir_run& run) {
  const int64_t where = h_.dir_offset() + 4 * static_cast<int64_t>(run.first);
  const int32_t offset = run.offset;
  const int32_t bucket_bytes = h_.bucket_bytes();
  // Offset 0 is the header block; the whole bucket must lie in the physical file to be read at
  // all.
  if (offset <= 0 || offset + static_cast<int64_t>(bucket_bytes) > file_size_) {
    report(problem_kind::bucket_unread, where, false,
           "directory entries %d..%d name a bucket at %d outside the file", run.first,
           run.first + run.length - 1, offset);
    return;
  }
  // A bucket past eof_ but inside the file is still read, and the problem is marked repairable.
  if (offset + static_cast<int64_t>(bucket_bytes) > eof_) {
    report(problem_kind::other, offset, true, "the bucket at %d ends past eof_offset %lld", offset,
           static_cast<long long>(eof_));
  }
  if (!read_whole(offset, bucket_bytes, where, "the bucket", problem_kind::bucket_unread)) return;
  // Kept apart because the record reads of check_entries overwrite buf_, and find_duplicates
  // builds its bucket view from this copy.
  bucket_buf_.assign(buf_.begin(), buf_.begin() + bucket_bytes);
  const bucket b(bucket_buf_.data());
  sink_.bucket_read(offset, b);
  ++f_.buckets;
  used_bytes_ += bucket_bytes;
  add_extent(offset, bucket_bytes, extent_kind::bucket);

  const int32_t dir_bits = h_.dir_bits();
  const int32_t local_bits = b.local_bits();
  if (local_bits < 0 || local_bits > dir_bits) {
    report(problem_kind::other, offset + 52, true, "the bucket at %d: local_bits %d outside 0..%d",
           offset, local_bits, dir_bits);
  } else {
    // With dir_bits 3 and local_bits 1, wanted is 4: the run must be 4 entries long and start at
    // entry 0 or 4.
    const int32_t wanted = 1 << (dir_bits - local_bits);
    if (run.length != wanted || run.first % wanted != 0) {
      report(problem_kind::other, where, false,
             "directory entries %d..%d name the bucket at %d, whose local_bits %d ask for an "
             "aligned run of %d entries",
             run.first, run.first + run.length - 1, offset, local_bits, wanted);
    }
  }

  const int32_t free_count = b.free_count();
  // A count out of range skips the spans rather than reading past the bucket's table; the entries
  // are checked either way.
  if (free_count < 0 || free_count > VORN_BUCKET_SPANS) {
    report(problem_kind::other, offset, true, "the bucket at %d: free_count %d outside 0..%d",
           offset, free_count, VORN_BUCKET_SPANS);
  } else {
    check_spans(offset + 4, b.free_spans(), free_count, extent_kind::bucket_span,
                f_.bucket_free_spans, f_.bucket_free_bytes);
  }
  check_entries(run, b);
}
bool walker::run() {
  platform::file_status status{};
  // A failed fstat is treated as a failed read.
  if (platform::fstat(db_->fd, &status) != 0) throw read_failed{};
  file_size_ = status.length;
  eof_ = h_.eof_offset();

  f_ = vorn_stat_info{};
  f_.file_size = file_size_;
  f_.block_size = h_.block_size();
  f_.eof_offset = h_.eof_offset();
  f_.dir_bits = h_.dir_bits();
  f_.dir_bytes = h_.dir_bytes();
  f_.bucket_bytes = h_.bucket_bytes();
  f_.bucket_capacity = h_.bucket_capacity();

  // The order matters only in that sweep_overlaps needs every extent first, so it comes last.
  check_header();
  walk_chain();
  walk_directory();
  if (options_.overlaps) sweep_overlaps();
  // Bytes below eof_ that neither structures nor free spans account for: eof_ 8192, 6000 used and
  // 1500 free give 692; it comes out negative when bytes are counted twice.
  f_.lost_bytes =
      eof_ - used_bytes_ - f_.bucket_free_bytes - f_.header_free_bytes - f_.chain_free_bytes;
  return true;
}

}  // namespace survey_detail

int64_t survey_probe_steps() { return survey_detail::probe_steps_so_far(); }

int survey_file(vorn_db* db, const survey_options& options, survey_sink& sink,
                vorn_stat_info* figures) {
  try {
    // The walker writes straight into *figures, so figures must not be null, and after a -1 it may
    // be partly filled.
    survey_detail::walker w(db, options, sink, *figures);
    w.run();
    return 0;
  } catch (const std::bad_alloc&) {
    vorn_errno = VORN_E_NOMEM;
  } catch (const survey_detail::read_failed&) {
    vorn_errno = VORN_E_READ;
  } catch (const survey_detail::sink_refused&) {
    // The sink refused a pair and set the code itself.
  }
  return -1;
}

}  // namespace vorn
