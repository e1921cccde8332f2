/*
 * Replaces the global operator new and delete and keeps running totals per thread. The forms of
 * new go through Allocate, which counts and then takes memory from the C runtime; the forms of
 * delete go through Free, which leaves the totals alone. An AllocationCounter stores the totals at
 * construction and reports the difference, so counters can be nested. Read a counter on the thread
 * that created it, since another thread has its own totals.
 */
#include "testing/counting_allocator.h"

#include <cstddef>
#include <cstdlib>
#include <new>

namespace mv_testing {
namespace {

thread_local std::int64_t t_allocations = 0;
thread_local std::int64_t t_bytes = 0;

// Counts before allocating, so a failed request is included, and adds the size asked for, not the
// padded one. An alignment of 0 means the default.
void* Allocate(std::size_t size, std::size_t alignment, bool nothrow) {
  ++t_allocations;
  t_bytes += static_cast<std::int64_t>(size);
  // operator new must not return null for zero bytes, but malloc(0) may, and that would look like
  // a failure below.
  if (size == 0) size = 1;
  void* p = nullptr;
#if defined(_WIN32)
  // The C runtime frees aligned blocks with their own call only: every
  // block is one.
  p = _aligned_malloc(
      size, alignment > alignof(std::max_align_t) ? alignment : alignof(std::max_align_t));
#else
  if (alignment > alignof(std::max_align_t)) {
    // aligned_alloc may require a multiple of the alignment: 100 bytes at 64 become 128.
    const std::size_t rounded = (size + alignment - 1) / alignment * alignment;
    p = std::aligned_alloc(alignment, rounded);
  } else {
    p = std::malloc(size);
  }
#endif
  // The nothrow forms are noexcept, so they need the null returned instead.
  if (p == nullptr && !nothrow) throw std::bad_alloc();
  return p;
}

void Free(void* p) {
#if defined(_WIN32)
  _aligned_free(p);
#else
  std::free(p);
#endif
}

}  // namespace

AllocationCounter::AllocationCounter() : start_allocations_(t_allocations), start_bytes_(t_bytes) {}
AllocationCounter::~AllocationCounter() = default;

std::int64_t AllocationCounter::allocations() const { return t_allocations - start_allocations_; }
std::int64_t AllocationCounter::bytes() const { return t_bytes - start_bytes_; }

std::int64_t ThreadAllocationCount() { return t_allocations; }
std::int64_t ThreadAllocatedBytes() { return t_bytes; }

}  // namespace mv_testing

// These operators must be replaced as a set: on Windows a block from Allocate may only be released
// by _aligned_free.
void* operator new(std::size_t size) { return mv_testing::Allocate(size, 0, false); }
void* operator new[](std::size_t size) { return mv_testing::Allocate(size, 0, false); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return mv_testing::Allocate(size, 0, true);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return mv_testing::Allocate(size, 0, true);
}
void* operator new(std::size_t size, std::align_val_t al) {
  return mv_testing::Allocate(size, static_cast<std::size_t>(al), false);
}
void* operator new[](std::size_t size, std::align_val_t al) {
  return mv_testing::Allocate(size, static_cast<std::size_t>(al), false);
}
void* operator new(std::size_t size, std::align_val_t al, const std::nothrow_t&) noexcept {
  return mv_testing::Allocate(size, static_cast<std::size_t>(al), true);
}
void* operator new[](std::size_t size, std::align_val_t al, const std::nothrow_t&) noexcept {
  return mv_testing::Allocate(size, static_cast<std::size_t>(al), true);
}

void operator delete(void* p) noexcept { mv_testing::Free(p); }
void operator delete[](void* p) noexcept { mv_testing::Free(p); }
// The size and alignment passed to delete are not needed, because the runtime finds the block from
// its pointer.
void operator delete(void* p, std::size_t) noexcept { mv_testing::Free(p); }
void operator delete[](void* p, std::size_t) noexcept { mv_testing::Free(p); }
// A nothrow delete runs when a constructor throws inside a nothrow new expression.
void operator delete(void* p, const std::nothrow_t&) noexcept { mv_testing::Free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { mv_testing::Free(p); }
void operator delete(void* p, std::align_val_t) noexcept { mv_testing::Free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { mv_testing::Free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { mv_testing::Free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { mv_testing::Free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  mv_testing::Free(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  mv_testing::Free(p);
}
