// A standard-library allocator over the platform layer, so that containers
// the library keeps draw their memory where tests can count and fail it. A
// failed allocation throws std::bad_alloc; the public function that owns the
// container catches it and reports VORN_E_NOMEM.
#ifndef VORN_CORE_PLATFORM_ALLOCATOR_H
#define VORN_CORE_PLATFORM_ALLOCATOR_H

#include <cstddef>
#include <cstdint>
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

// A block of n bytes from platform::alloc (null when it cannot be had, and
// for n = 0, which asks for nothing) that goes back when the owner leaves
// its scope, also when a fatal error ends the call on the way.
class owned_block {
 public:
  explicit owned_block(size_t n) : p_(n == 0 ? nullptr : static_cast<uint8_t*>(platform::alloc(n))) {}
  ~owned_block() { platform::release(p_); }
  owned_block(const owned_block&) = delete;
  owned_block& operator=(const owned_block&) = delete;
  uint8_t* get() const { return p_; }

 private:
  uint8_t* p_;
};

}  // namespace vorn

#endif  // VORN_CORE_PLATFORM_ALLOCATOR_H
