// The per-thread identity record that the mutex queues and blocks on. A
// thread gets one the first time it has to wait; records are reused through
// a free list when their threads end and are never freed. The record and
// its waiter part are touched only by their own thread, except the fields
// of PerThreadSynch that the mutex protocol hands between threads.
#ifndef KEEL_BASE_THREAD_IDENTITY_H_
#define KEEL_BASE_THREAD_IDENTITY_H_

#include <atomic>
#include <cstdint>

namespace keel {

struct SynchWaitParams;

namespace base_internal {

// The waiting part of a thread. First member of ThreadIdentity, so both
// share an address, which is 256-byte aligned: its low 8 bits are free for
// the flags of the mutex word.
struct PerThreadSynch {
  static constexpr int kLowZeroBits = 8;
  static constexpr int kAlignment = 1 << kLowZeroBits;

  PerThreadSynch* next;  // circular waiter queue, condvar list or wake list
  PerThreadSynch* skip;  // waiters up to skip are equivalent to this one
  bool may_skip;         // false while used as the end sentinel of a scan
  bool wake;             // chosen by the current unlocker
  bool cond_waiter;      // waits in Await or a condition-variable wait
  bool maybe_unlocking;  // last waiter only: an unlocker may be scanning
  bool suppress_fatal_errors;
  int priority;
  enum State : int { kAvailable, kQueued };
  std::atomic<State> state;
  SynchWaitParams* waitp;  // the wait in progress, or null
  intptr_t readers;        // last waiter only: reader count of the word
};

struct ThreadIdentity {
  PerThreadSynch per_thread_synch;
  int rescheduling_disabled_depth;
  // The per-thread semaphore, constructed in place by the synchronization
  // library (an exclusive lock, a condition and two counts).
  struct WaiterState {
    alignas(16) char data[256];
  } waiter_state;
  ThreadIdentity* next_free;
};

// The calling thread's identity, or null when it never had to wait.
ThreadIdentity* CurrentThreadIdentityIfPresent();

// Installs identity as the calling thread's; reclaimer runs with it when the
// thread exits (through the per-thread storage slot's exit callback).
using ThreadIdentityReclaimerFunction = void (*)(void*);
void SetCurrentThreadIdentity(ThreadIdentity* identity, ThreadIdentityReclaimerFunction reclaimer);

// Forgets the calling thread's identity without reclaiming it.
void ClearCurrentThreadIdentity();

// The rescheduling-disabled depth of the calling thread. Raising it changes
// nothing on this platform; it is kept so that every section that would
// disable rescheduling is marked.
class SchedulingGuard {
 public:
  // Raises the depth when the thread has an identity; returns whether it did.
  static bool DisableRescheduling();
  // Lowers it again when disabled is true.
  static void EnableRescheduling(bool disabled);

  class ScopedDisable {
   public:
    ScopedDisable() : disabled_(DisableRescheduling()) {}
    ~ScopedDisable() { EnableRescheduling(disabled_); }
    ScopedDisable(const ScopedDisable&) = delete;
    ScopedDisable& operator=(const ScopedDisable&) = delete;

   private:
    bool disabled_;
  };

  // Sets the depth to 0 for the scope and restores it afterwards.
  class ScopedEnable {
   public:
    ScopedEnable();
    ~ScopedEnable();
    ScopedEnable(const ScopedEnable&) = delete;
    ScopedEnable& operator=(const ScopedEnable&) = delete;

   private:
    int saved_depth_;
  };
};

}  // namespace base_internal
}  // namespace keel

#endif  // KEEL_BASE_THREAD_IDENTITY_H_
