// A standard-library allocator over the platform layer, so that containers
// the library keeps draw their memory where tests can count and fail it. A
// failed allocation throws std::bad_alloc; the public function that owns the
// container catches it and reports VORN_E_NOMEM.
#ifndef VORN_CORE_PLATFORM_ALLOCATOR_H
#define VORN_CORE_PLATFORM_ALLOCATOR_H

#include <cstddef>
#include <new>
#include <vector>

#include "vorn/core/platform.h"

namespace vorn {

template <typename T>
struct platform_allocator {
  using value_type = T;
  platform_allocator() = default;
  template <typename U>
  platform_allocator(const platform_allocator<U>&) {}

  T* allocate(size_t n) {
    if (n > static_cast<size_t>(-1) / sizeof(T)) throw std::bad_alloc();
    void* p = platform::alloc(n * sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t) { platform::release(p); }

  template <typename U>
  bool operator==(const platform_allocator<U>&) const {
    return true;
  }
};

template <typename T>
using platform_vector = std::vector<T, platform_allocator<T>>;

}  // namespace vorn

#endif  // VORN_CORE_PLATFORM_ALLOCATOR_H
