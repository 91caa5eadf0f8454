// The survey's last step: structures and free spans that overlap.
#include <algorithm>

#include "vorn/access/survey_walker.h"

namespace vorn::survey_detail {

const char* kind_name(extent_kind k) {
  switch (k) {
    case extent_kind::header:
      return "the header block";
    case extent_kind::directory:
      return "the directory";
    case extent_kind::bucket:
      return "the bucket";
    case extent_kind::record:
      return "the record";
    case extent_kind::chain_block:
      return "the free-table block";
    case extent_kind::bucket_span:
      return "the free span of a bucket";
    case extent_kind::header_span:
      return "the free span of the header";
    case extent_kind::chain_span:
      return "the free span of a free-table block";
  }
  return "?";
}

namespace {

// Header, directory, buckets and records hold what readers see. Free spans
// and free-table blocks only describe free space: where one of them meets
// another structure, the free-space records are stale and a rebuild, which
// writes them anew, loses nothing.
bool holds_pairs(extent_kind k) { return k <= extent_kind::record; }

}  // namespace

void walker::sweep_overlaps() {
  std::sort(extents_.begin(), extents_.end(), [](const extent& a, const extent& b) {
    return a.offset != b.offset ? a.offset < b.offset : a.size > b.size;
  });
  // The extent reaching furthest so far among those that hold pairs and
  // among the others: an extent that starts before either end overlaps it.
  const extent* live = nullptr;
  const extent* free = nullptr;
  auto end_of = [](const extent* e) { return e == nullptr ? -1 : int64_t{e->offset} + e->size; };
  for (const extent& e : extents_) {
    const extent* met = e.offset < end_of(live) ? live : e.offset < end_of(free) ? free : nullptr;
    if (met != nullptr) {
      const bool repairable = !(holds_pairs(e.kind) && holds_pairs(met->kind));
      report(problem_kind::other, e.offset, repairable,
             "%s at %d (%d bytes) overlaps %s at %d (%d bytes)", kind_name(e.kind), e.offset,
             e.size, kind_name(met->kind), met->offset, met->size);
    }
    const extent*& reach = holds_pairs(e.kind) ? live : free;
    if (int64_t{e.offset} + e.size > end_of(reach)) reach = &e;
  }
}

}  // namespace vorn::survey_detail
