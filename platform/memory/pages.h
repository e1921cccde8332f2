// Page memory for the base library's low-level allocator: whole pages,
// zeroed, never returned. Maps to VirtualAlloc on the platform the
// libraries were shaped after; this is the Linux version, over mmap. Safe on
// any thread; never touches the general heap.
#ifndef PLATFORM_MEMORY_PAGES_H_
#define PLATFORM_MEMORY_PAGES_H_

#include <cstddef>

namespace platform {

// The granularity in which AllocatePages hands out memory.
size_t AllocationGranularity();

// Reserves and commits size bytes of zeroed read-write memory; null on
// failure. The memory is never returned.
void* AllocatePages(size_t size);

}  // namespace platform

#endif  // PLATFORM_MEMORY_PAGES_H_
