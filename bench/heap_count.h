// Counts the process's live heap bytes and their peak, for the benchmarks'
// memory figures. The count covers every malloc-family call of the process
// (the library, the exporter's stream, the benchmark itself), in the usable
// bytes the allocator hands out.
#ifndef VORN_BENCH_HEAP_COUNT_H
#define VORN_BENCH_HEAP_COUNT_H

#include <cstdint>

namespace vorn::bench {

// False in builds where the count is not kept (under the sanitizers, whose
// allocator must not be replaced); the figures are then -1.
bool heap_counted();
// Bytes allocated and not yet freed.
int64_t live_heap_bytes();
// Starts a new peak at the current live count.
void reset_heap_peak();
// The highest live count since the last reset_heap_peak().
int64_t heap_peak_bytes();

}  // namespace vorn::bench

#endif  // VORN_BENCH_HEAP_COUNT_H
