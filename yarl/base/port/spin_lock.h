// yarl::port::SpinLock: a busy-waiting lock for critical sections of a few
// instructions (the weak-reference proxy of yarl/base/weakreferent.h). Lock
// tries 1 + 1000 times back to back and only then starts to give up the
// processor before each further try, so short waits never enter the kernel.
//
// Thread-safety: any thread may lock; the holder must unlock on the same
// object and must never block while holding it. Not recursive.
#ifndef YARL_BASE_PORT_SPIN_LOCK_H_
#define YARL_BASE_PORT_SPIN_LOCK_H_

#include <atomic>
#include <cstdint>

namespace yarl::port {

class SpinLock {
 public:
  // Tries after the first that Lock makes before it starts to yield.
  static constexpr int kSpinTries = 1000;

  constexpr SpinLock() = default;
  SpinLock(const SpinLock&) = delete;
  SpinLock& operator=(const SpinLock&) = delete;

  void Lock() {
    uint32_t expected = 0;
    if (word_.compare_exchange_strong(expected, 1, std::memory_order_acquire,
                                      std::memory_order_relaxed)) {
      return;
    }
    LockSlow();
  }

  void Unlock() { word_.store(0, std::memory_order_release); }

  // The lock word: 1 while held, 0 when free. A snapshot.
  uint32_t IsLocked() const { return word_.load(std::memory_order_relaxed); }

  // The number of failed tries that the calling thread's most recent Lock
  // that found the lock held made before it first yielded; 0 when that Lock
  // got the lock without yielding. For tests.
  static uint32_t FailedTriesBeforeYieldForTesting();

 private:
  void LockSlow();

  std::atomic<uint32_t> word_{0};
};

// Holds a SpinLock for its scope.
class SpinLockHolder {
 public:
  explicit SpinLockHolder(SpinLock* lock) : lock_(lock) { lock_->Lock(); }
  ~SpinLockHolder() { lock_->Unlock(); }
  SpinLockHolder(const SpinLockHolder&) = delete;
  SpinLockHolder& operator=(const SpinLockHolder&) = delete;

 private:
  SpinLock* const lock_;
};

}  // namespace yarl::port

#endif  // YARL_BASE_PORT_SPIN_LOCK_H_
