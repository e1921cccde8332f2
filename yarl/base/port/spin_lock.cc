/*
 * Implements the contended path of the lock: LockSlow runs after Lock's first failed try, spins,
 * then yields before each further try.
 */
#include "yarl/base/port/spin_lock.h"

#include "platform/thread/thread.h"

namespace yarl::port {
namespace {

constinit thread_local uint32_t failed_tries_before_yield = 0;

}  // namespace

void SpinLock::LockSlow() {
  failed_tries_before_yield = 0;
  uint32_t failed = 1;  // the try of Lock
  for (int i = 0; i < kSpinTries; ++i) {
    uint32_t expected = 0;
    if (word_.compare_exchange_strong(expected, 1, std::memory_order_acquire,
                                      std::memory_order_relaxed)) {
      return;
    }
    ++failed;
  }
  // Reached only when all spinning failed, with 1 + 1000 = 1001 tries; a lock won earlier leaves
  // the 0 set on entry.
  failed_tries_before_yield = failed;
  for (;;) {
    platform::YieldProcessor();
    uint32_t expected = 0;
    if (word_.compare_exchange_strong(expected, 1, std::memory_order_acquire,
                                      std::memory_order_relaxed)) {
      return;
    }
  }
}

uint32_t SpinLock::FailedTriesBeforeYieldForTesting() { return failed_tries_before_yield; }

}  // namespace yarl::port
