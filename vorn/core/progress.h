// Progress of long work, told to the callback the calling thread set with
// vorn_set_progress.
#ifndef VORN_CORE_PROGRESS_H
#define VORN_CORE_PROGRESS_H

#include <cstdint>

namespace vorn {

// Whether the calling thread has a progress callback.
bool progress_wanted();

// Tells the callback, if any, that `done` of `total` (-1: not known) are
// done. Callers call it now and then (every bucket, every so many records),
// at the start and at the end; the callback decides how often to show it.
void report_progress(int64_t done, int64_t total);

}  // namespace vorn

#endif  // VORN_CORE_PROGRESS_H
