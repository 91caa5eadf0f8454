// The flat dump exporter. vorn_dump and vorn_dump_stream (vorn/vorn.h) take
// the fast path; the step-by-step path is the reference it must equal.
#ifndef VORN_ACCESS_EXPORT_H
#define VORN_ACCESS_EXPORT_H

#include <cstdio>

#include "vorn/core/db.h"

namespace vorn {

enum class dump_path {
  // vorn_first_key, then vorn_fetch and vorn_next_key for every key: the
  // definition of the dump's records and of where an export stops.
  stepwise,
  // A bucket at a time, records gathered in file order; wherever it cannot
  // show that it gives the stepwise bytes, it takes the stepwise step.
  fast,
};

// Writes the whole dump of db into stream by `path`; returns what
// vorn_dump_stream returns, and fills *info (may be null) as vorn_export
// does. Both paths give the same bytes, the same result and the same
// vorn_errno on every file. With `sink`, the bytes go there, not to stream.
class byte_sink;
int dump_stream(vorn_db* db, std::FILE* stream, dump_path path, vorn_dump_info* info = nullptr,
                byte_sink* sink = nullptr);

}  // namespace vorn

#endif  // VORN_ACCESS_EXPORT_H
