/*
 * Serves page memory from VirtualAlloc, which zeroes the pages it commits and returns null on
 * failure, as callers expect.
 */
#include "platform/win_api.h"

#include "platform/memory/pages.h"

namespace platform {

size_t AllocationGranularity() {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwAllocationGranularity > 0 ? info.dwAllocationGranularity : 65536;
}

void* AllocatePages(size_t size) {
  return VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

}  // namespace platform
