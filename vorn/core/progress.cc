/*
 * Holds one progress callback and argument per calling thread, set through vorn_set_progress;
 * passing a null fn turns reporting off for that thread.
 */
#include "vorn/core/progress.h"

#include "vorn/vorn.h"

namespace vorn {
namespace {

thread_local vorn_progress_fn progress_fn = nullptr;
thread_local void* progress_arg = nullptr;

}  // namespace

bool progress_wanted() { return progress_fn != nullptr; }

void report_progress(int64_t done, int64_t total) {
  if (progress_fn != nullptr) progress_fn(progress_arg, done, total);
}

}  // namespace vorn

extern "C" void vorn_set_progress(vorn_progress_fn fn, void* arg) {
  vorn::progress_fn = fn;
  vorn::progress_arg = arg;
}
