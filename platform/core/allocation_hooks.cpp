// The allocation hooks. Product deliverables are linked with the linker's symbol wrapping for
// malloc, calloc, realloc and the forms of operator new (cmake/AllocationHooks.cmake), so that
// their calls, and those of the standard-library templates instantiated in them, come here: the
// fault points "malloc" and "new" can then fail them. The stand-in itself is not wrapped; the
// calls below reach the C library (or the sanitizer's allocator).
#include <cerrno>
#include <cstdlib>
#include <new>

#include "platform/core.h"

namespace {
bool fails(const char* point) { return platform::core::faultHit(point).has_value(); }
}  // namespace

extern "C" {

void* __wrap_malloc(size_t bytes) {
  if (fails("malloc")) {
    errno = ENOMEM;
    return nullptr;
  }
  return std::malloc(bytes);
}

void* __wrap_calloc(size_t count, size_t bytes) {
  if (fails("malloc")) {
    errno = ENOMEM;
    return nullptr;
  }
  return std::calloc(count, bytes);
}

// A failed realloc leaves the block as it was.
void* __wrap_realloc(void* block, size_t bytes) {
  if (fails("malloc")) {
    errno = ENOMEM;
    return nullptr;
  }
  return std::realloc(block, bytes);
}

void* __wrap__Znwm(size_t bytes) {
  if (fails("new")) throw std::bad_alloc();
  return ::operator new(bytes);
}

void* __wrap__Znam(size_t bytes) {
  if (fails("new")) throw std::bad_alloc();
  return ::operator new[](bytes);
}

void* __wrap__ZnwmRKSt9nothrow_t(size_t bytes, const std::nothrow_t& tag) noexcept {
  return fails("new") ? nullptr : ::operator new(bytes, tag);
}

void* __wrap__ZnamRKSt9nothrow_t(size_t bytes, const std::nothrow_t& tag) noexcept {
  return fails("new") ? nullptr : ::operator new[](bytes, tag);
}

void* __wrap__ZnwmSt11align_val_t(size_t bytes, std::align_val_t alignment) {
  if (fails("new")) throw std::bad_alloc();
  return ::operator new(bytes, alignment);
}

void* __wrap__ZnamSt11align_val_t(size_t bytes, std::align_val_t alignment) {
  if (fails("new")) throw std::bad_alloc();
  return ::operator new[](bytes, alignment);
}

void* __wrap__ZnwmSt11align_val_tRKSt9nothrow_t(size_t bytes, std::align_val_t alignment,
                                                const std::nothrow_t& tag) noexcept {
  return fails("new") ? nullptr : ::operator new(bytes, alignment, tag);
}

void* __wrap__ZnamSt11align_val_tRKSt9nothrow_t(size_t bytes, std::align_val_t alignment,
                                                const std::nothrow_t& tag) noexcept {
  return fails("new") ? nullptr : ::operator new[](bytes, alignment, tag);
}

}  // extern "C"
