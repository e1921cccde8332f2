// The portable half of the HTTP layer: the fault seam.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "platform/http/internet.h"
#include "platform/http/internet_internal.h"
#include "platform/last_error.h"

namespace platform::http {
namespace {

struct Fault {
  bool armed = false;
  uint32_t error = 0;
  int skip = 0;
  int count = 0;
};

// Never destroyed: a request may still run while the process exits.
std::mutex& FaultMutex() {
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}
std::array<Fault, static_cast<size_t>(FaultPoint::kCount)>& Faults() {
  static auto* faults = new std::array<Fault, static_cast<size_t>(FaultPoint::kCount)>;
  return *faults;
}
// Lets every call go by without the lock while no fault is armed.
constinit std::atomic<bool> any_fault{false};

}  // namespace

bool internal::Faulted(FaultPoint point) {
  if (!any_fault.load(std::memory_order_acquire)) return false;
  std::lock_guard<std::mutex> lock(FaultMutex());
  Fault& fault = Faults()[static_cast<size_t>(point)];
  if (!fault.armed) return false;
  if (fault.skip > 0) {
    --fault.skip;
    return false;
  }
  if (fault.count <= 0) return false;
  if (--fault.count == 0) fault.armed = false;
  SetLastError(fault.error);
  return true;
}

void InjectFaultForTesting(FaultPoint point, uint32_t error, int skip, int count) {
  std::lock_guard<std::mutex> lock(FaultMutex());
  Faults()[static_cast<size_t>(point)] = Fault{true, error, skip, count};
  any_fault.store(true, std::memory_order_release);
}

void ClearFaultsForTesting() {
  std::lock_guard<std::mutex> lock(FaultMutex());
  for (Fault& fault : Faults()) fault = Fault{};
  any_fault.store(false, std::memory_order_release);
}

}  // namespace platform::http
