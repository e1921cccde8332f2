// The portable half of the thread layer: the yield counter and the
// per-thread storage fault seam.
#include <atomic>
#include <cstdint>

#include "platform/last_error.h"
#include "platform/thread/thread.h"
#include "platform/thread/thread_internal.h"

namespace platform {
namespace {

// The count orders no other memory, so relaxed increments are enough; each one is still atomic, so
// threads yielding together lose none.
constinit std::atomic<uint64_t> yield_calls{0};
// Indexed by the TlsOperation value (kAllocate 0, kSetValue 1, kFree 2), so a new enumerator needs
// a further element here.
constinit std::atomic<uint32_t> tls_faults[3] = {0, 0, 0};

// The injected error of an operation, 0 when it runs normally.
uint32_t TlsFault(TlsOperation operation) {
  return tls_faults[static_cast<int>(operation)].load(std::memory_order_relaxed);
}

}  // namespace

void YieldProcessor() {
  yield_calls.fetch_add(1, std::memory_order_relaxed);
  internal::SystemYieldProcessor();
}

uint64_t YieldProcessorCallCount() { return yield_calls.load(std::memory_order_relaxed); }

TlsSlot TlsAllocate(ThreadExitCallback on_thread_exit) {
  // A fault returns before the system half runs, so no slot is used up. Without one, the system
  // half sets the last error itself.
  if (const uint32_t fault = TlsFault(TlsOperation::kAllocate); fault != 0) {
    SetLastError(fault);
    return kTlsOutOfIndexes;
  }
  return internal::SystemTlsAllocate(on_thread_exit);
}

bool TlsFree(TlsSlot slot) {
  // A free that fails here leaves the slot live, so the caller can free it again once the fault is
  // cleared.
  if (const uint32_t fault = TlsFault(TlsOperation::kFree); fault != 0) {
    SetLastError(fault);
    return false;
  }
  return internal::SystemTlsFree(slot);
}

bool TlsSetValue(TlsSlot slot, void* value) {
  if (const uint32_t fault = TlsFault(TlsOperation::kSetValue); fault != 0) {
    SetLastError(fault);
    return false;
  }
  return internal::SystemTlsSetValue(slot, value);
}

void SetTlsFaultForTesting(TlsOperation operation, uint32_t error) {
  tls_faults[static_cast<int>(operation)].store(error, std::memory_order_relaxed);
}

}  // namespace platform
