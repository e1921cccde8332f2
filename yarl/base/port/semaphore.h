// yarl::port::Semaphore: a counting semaphore with a user-space fast path.
// The count lives in an atomic word; the kernel semaphore under it
// (platform/sync/semaphore.h) is entered only when a waiter finds no
// token or a poster finds a registered waiter, so an uncontended Post and
// Wait cost one or a few atomic operations and no system call.
//
// Thread-safety: any number of threads may Post, Wait and TryWait at once;
// a token may be returned by a different thread than the one that took it.
// The semaphore must outlive every call on it.
#ifndef YARL_BASE_PORT_SEMAPHORE_H_
#define YARL_BASE_PORT_SEMAPHORE_H_

#include <atomic>
#include <cstdint>

#include "platform/handle.h"

namespace yarl::port {

class Semaphore {
 public:
  // A semaphore holding `initial_value` tokens (0 by default). The kernel
  // semaphore (one descriptor on Linux, held for the semaphore's life)
  // starts with no tokens and may hold up to 2147483647. When the system has
  // none to give, the semaphore still works until a thread must block, and
  // then Wait (and a Post that must wake it) return false.
  Semaphore();
  explicit Semaphore(int32_t initial_value);
  // Closes the kernel semaphore; no thread may be waiting.
  ~Semaphore();
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Releases one token and wakes one waiter if there is one. True, or the
  // result of the kernel release when a waiter had to be woken.
  bool Post();

  // Takes one token, blocking without time-out until one is there. True
  // when a token was taken; false when the kernel wait failed, with the
  // count as before the call.
  bool Wait();

  // Takes one token when one is there without blocking; returns whether it
  // did. Never enters the kernel.
  bool TryWait();

  // The count: tokens available when positive, minus the number of blocked
  // (or blocking) waiters when negative. A snapshot, for tests and logs.
  int32_t value() const { return value_.load(std::memory_order_relaxed); }

 private:
  const platform::Handle handle_;
  std::atomic<int32_t> value_;
};

}  // namespace yarl::port

#endif  // YARL_BASE_PORT_SEMAPHORE_H_
