/*
 * Serves page memory from private anonymous mappings, which the kernel fills with zeros.
 */
#include "platform/memory/pages.h"

#include <sys/mman.h>
#include <unistd.h>

namespace platform {

size_t AllocationGranularity() {
  long page = sysconf(_SC_PAGESIZE);
  return page > 0 ? static_cast<size_t>(page) : 4096;
}

void* AllocatePages(size_t size) {
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // mmap reports failure as MAP_FAILED, which is not null.
  return p == MAP_FAILED ? nullptr : p;
}

}  // namespace platform
