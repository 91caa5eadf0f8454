// Replaces the malloc family with thin wrappers around glibc's own entry
// points that keep a running count. glibc supports replacing malloc this way
// in a program; the wrappers forward every call unchanged.
#include "bench/heap_count.h"

#ifndef VORN_BENCH_NO_HEAP_COUNT

#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <cstddef>

extern "C" {
// glibc's own allocator entry points; the wrappers below call these rather than malloc, so a
// replaced malloc never calls itself.
void* __libc_malloc(size_t n);
void __libc_free(void* p);
void* __libc_calloc(size_t n, size_t size);
void* __libc_realloc(void* p, size_t n);
void* __libc_memalign(size_t alignment, size_t n);
void* __libc_valloc(size_t n);
void* __libc_pvalloc(size_t n);
}

namespace {

// Usable bytes of every block handed out and not yet freed; relaxed order is enough because no
// other memory is published through these counts.
std::atomic<int64_t> live{0};
std::atomic<int64_t> peak{0};

void* counted(void* p) {
  if (p != nullptr) {
    // fetch_add returns the old total, so the size is added again to get the new one: live 100 and
    // a 24-byte usable block give now = 124.
    const int64_t now = live.fetch_add(static_cast<int64_t>(malloc_usable_size(p)),
                                       std::memory_order_relaxed) +
                        static_cast<int64_t>(malloc_usable_size(p));
    int64_t seen = peak.load(std::memory_order_relaxed);
    // A failed compare_exchange_weak reloads seen, so the loop ends once peak is at least now,
    // whichever thread raised it.
    while (now > seen && !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
    }
  }
  return p;
}

// Runs before __libc_free, while malloc_usable_size can still read the block.
void uncount(void* p) {
  if (p != nullptr) {
    live.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  }
}

}  // namespace

extern "C" {

void* malloc(size_t n) { return counted(__libc_malloc(n)); }

void free(void* p) {
  uncount(p);
  __libc_free(p);
}

void* calloc(size_t n, size_t size) { return counted(__libc_calloc(n, size)); }

void* realloc(void* p, size_t n) {
  // The old block is gone once realloc succeeds; on failure it stays.
  const int64_t old = p != nullptr ? static_cast<int64_t>(malloc_usable_size(p)) : 0;
  void* q = __libc_realloc(p, n);
  // On failure the old block stays counted; with n = 0 and a null result the old block is
  // released, so only its size is subtracted.
  if (q == nullptr && n != 0) return nullptr;
  live.fetch_sub(old, std::memory_order_relaxed);
  return counted(q);
}

void* memalign(size_t alignment, size_t n) { return counted(__libc_memalign(alignment, n)); }

void* aligned_alloc(size_t alignment, size_t n) { return counted(__libc_memalign(alignment, n)); }

int posix_memalign(void** out, size_t alignment, size_t n) {
  // Alignments below a pointer's size or not a power of two give EINVAL and leave *out untouched.
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
  void* p = counted(__libc_memalign(alignment, n));
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}

void* valloc(size_t n) { return counted(__libc_valloc(n)); }

void* pvalloc(size_t n) { return counted(__libc_pvalloc(n)); }

}  // extern "C"

namespace vorn::bench {

bool heap_counted() { return true; }
int64_t live_heap_bytes() { return live.load(std::memory_order_relaxed); }
// The peak restarts at the current live count, not at zero.
void reset_heap_peak() { peak.store(live.load(std::memory_order_relaxed), std::memory_order_relaxed); }
int64_t heap_peak_bytes() { return peak.load(std::memory_order_relaxed); }

}  // namespace vorn::bench

#else  // VORN_BENCH_NO_HEAP_COUNT

namespace vorn::bench {

bool heap_counted() { return false; }
int64_t live_heap_bytes() { return -1; }
void reset_heap_peak() {}
int64_t heap_peak_bytes() { return -1; }

}  // namespace vorn::bench

#endif  // VORN_BENCH_NO_HEAP_COUNT
