// The portable half of the task-memory layer: the failure seam for tests.
#include <atomic>
#include <cstddef>

#include "platform/crash/task_memory.h"
#include "platform/crash/task_memory_internal.h"

namespace platform::crash {
namespace {

std::atomic<int> g_skip{0};
std::atomic<int> g_fail{0};

// Spends the skips before the failures, and only while failures remain: with skip 2 and count 1,
// two calls pass, the third fails and later ones pass.
bool ShouldFail() {
  if (g_fail.load(std::memory_order_relaxed) == 0) return false;
  if (g_skip.load(std::memory_order_relaxed) > 0) {
    g_skip.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  g_fail.fetch_sub(1, std::memory_order_relaxed);
  return true;
}

}  // namespace

void* TaskMemAlloc(size_t size) {
  if (ShouldFail()) return nullptr;
  // An allocator may answer size 0 with null, which callers would take for a failure.
  return internal::SystemTaskMemAlloc(size == 0 ? 1 : size);
}

void SetTaskMemAllocFailuresForTesting(int skip, int count) {
  g_skip.store(skip, std::memory_order_relaxed);
  g_fail.store(count, std::memory_order_relaxed);
}

}  // namespace platform::crash
