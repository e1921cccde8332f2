// The portable half of the files layer: the fault seam's bookkeeping.
#include <atomic>
#include <cstdint>

#include "platform/files/files.h"
#include "platform/files/files_internal.h"
#include "platform/last_error.h"

namespace platform::files {
namespace {

// One operation's pending fault: skip calls still to pass, then count calls to fail with error.
struct Fault {
  std::atomic<int> skip{0};
  std::atomic<int> count{0};
  std::atomic<uint32_t> error{0};
};
// Indexed by FaultPoint, whose kCount serves as the array's size.
Fault g_faults[static_cast<int>(FaultPoint::kCount)];
std::atomic<bool> g_any_fault{false};

}  // namespace

namespace internal {

bool Injected(FaultPoint point) {
  if (!g_any_fault.load(std::memory_order_relaxed)) return false;
  Fault& fault = g_faults[static_cast<int>(point)];
  if (fault.count.load() <= 0) return false;
  // Skips are spent first: skip 1 and count 2 let one call pass and fail the next two.
  if (fault.skip.load() > 0) {
    fault.skip.fetch_sub(1);
    return false;
  }
  fault.count.fetch_sub(1);
  SetLastError(fault.error.load());
  return true;
}

}  // namespace internal

void InjectFaultForTesting(FaultPoint point, uint32_t error, int skip, int count) {
  Fault& fault = g_faults[static_cast<int>(point)];
  fault.error.store(error);
  fault.skip.store(skip);
  fault.count.store(count);
  g_any_fault.store(true);
}

void ClearFaultsForTesting() {
  // Zeroing the count is enough to disarm a fault, whatever its skip and error still hold.
  for (Fault& fault : g_faults) fault.count.store(0);
  g_any_fault.store(false);
}

}  // namespace platform::files
