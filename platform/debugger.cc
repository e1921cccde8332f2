// The portable half of the debugger layer: the test override.
#include <atomic>

#include "platform/debugger.h"
#include "platform/debugger_internal.h"

namespace platform {
namespace {
constinit std::atomic<int> present_override{-1};
}  // namespace

bool IsDebuggerPresent() {
  const int forced = present_override.load(std::memory_order_relaxed);
  if (forced >= 0) return forced != 0;
  return internal::SystemIsDebuggerPresent();
}

void SetDebuggerPresentOverrideForTesting(int present) {
  present_override.store(present < 0 ? -1 : (present != 0 ? 1 : 0), std::memory_order_relaxed);
}

}  // namespace platform
