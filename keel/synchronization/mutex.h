// keel::Mutex: a reader-writer lock in one machine word, with a queue of
// waiting threads hung off that word. Uncontended Lock/Unlock and
// ReaderLock/ReaderUnlock are one load and one compare-and-swap; a writer
// spins briefly before it queues; once a writer waits, new readers queue
// behind it. Await waits, with the mutex released, until a keel::Condition
// holds (optionally with a time-out). keel::CondVar offers timed waits.
// A mutex is a zero word: constant-initialised, nothing to destroy.
// Misuse (unlocking a free mutex, recursion into the mutex from a wait)
// ends the process with a raw fatal line. Not reentrant.
#ifndef KEEL_SYNCHRONIZATION_MUTEX_H_
#define KEEL_SYNCHRONIZATION_MUTEX_H_

#include <atomic>
#include <cstdint>
#include <cstring>
#include <utility>

#include "keel/base/const_init.h"
#include "keel/base/internal/tsan.h"
#include "keel/base/thread_annotations.h"
#include "keel/base/thread_identity.h"
#include "keel/synchronization/kernel_timeout.h"
#include "keel/time/time.h"

namespace keel {

class Condition;
class CondVar;
struct SynchWaitParams;

class KEEL_LOCKABLE Mutex {
 public:
  constexpr Mutex() : mu_(0) {}
  explicit constexpr Mutex(keel::ConstInitType) : mu_(0) {}
#ifdef KEEL_BASE_TSAN
  ~Mutex();
#endif
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() KEEL_EXCLUSIVE_LOCK_FUNCTION();
  void Unlock() KEEL_UNLOCK_FUNCTION();
  void ReaderLock() KEEL_SHARED_LOCK_FUNCTION();
  void ReaderUnlock() KEEL_UNLOCK_FUNCTION();
  void WriterLock() KEEL_EXCLUSIVE_LOCK_FUNCTION() { Lock(); }
  void WriterUnlock() KEEL_UNLOCK_FUNCTION() { Unlock(); }

  // Unlock for a child of fork whose parent's thread held the mutex
  // exclusively across the fork: the threads queued on it in the parent
  // do not exist in the child and are forgotten, not woken.
  void UnlockInForkedChild() KEEL_UNLOCK_FUNCTION();

  // Fatal unless the mutex is held exclusively (by anybody).
  void AssertHeld() const KEEL_ASSERT_EXCLUSIVE_LOCK();
  // Fatal unless the mutex is held in some mode.
  void AssertReaderHeld() const KEEL_ASSERT_SHARED_LOCK();

  // With the mutex held (either mode): releases it, waits until cond holds
  // (or the time-out passes) and retakes it in the same mode. Returns
  // whether cond holds. Without a time-out the result is always true.
  void Await(const Condition& cond) {
    AwaitCommon(cond, synchronization_internal::KernelTimeout::Never());
  }
  bool Await(const Condition& cond, synchronization_internal::KernelTimeout t) {
    return AwaitCommon(cond, t);
  }
  bool AwaitWithTimeout(const Condition& cond, keel::Duration timeout) {
    return AwaitCommon(cond, synchronization_internal::KernelTimeout(timeout));
  }
  bool AwaitWithDeadline(const Condition& cond, keel::Time deadline) {
    return AwaitCommon(cond, synchronization_internal::KernelTimeout(deadline));
  }

  // Lock / ReaderLock that also waits for cond.
  void LockWhen(const Condition& cond) KEEL_EXCLUSIVE_LOCK_FUNCTION();
  void ReaderLockWhen(const Condition& cond) KEEL_SHARED_LOCK_FUNCTION();

  // The raw word, for tests.
  intptr_t WordForTesting() const { return mu_.load(std::memory_order_relaxed); }

  struct MuHowS;
  typedef const MuHowS* MuHow;

 private:
  friend class CondVar;

  void LockSlow(MuHow how, const Condition* cond, int flags);
  bool LockSlowWithDeadline(MuHow how, const Condition* cond,
                            synchronization_internal::KernelTimeout t, int flags);
  void LockSlowLoop(SynchWaitParams* waitp, int flags);
  bool AwaitCommon(const Condition& cond, synchronization_internal::KernelTimeout t);
  void UnlockSlow(SynchWaitParams* waitp);
  void TryRemove(base_internal::PerThreadSynch* s);
  void Block(base_internal::PerThreadSynch* s);
  base_internal::PerThreadSynch* Wakeup(base_internal::PerThreadSynch* w);
  void Trans(MuHow how);

  std::atomic<intptr_t> mu_;
};

// Condition: a predicate that Await and the unlockers evaluate. Two
// conditions are equivalent when both are absent or they have the same
// evaluation function, argument and callback bytes.
class Condition {
 public:
  // Holds while *cond is true.
  explicit Condition(const bool* cond);
  // Holds while func(arg) returns true.
  template <typename T>
  Condition(bool (*func)(T*), T* arg);
  template <typename T>
  Condition(bool (*func)(T*), const T* arg);
  // Holds while (object->*method)() returns true.
  template <typename T>
  Condition(T* object, bool (T::*method)());
  template <typename T>
  Condition(const T* object, bool (T::*method)() const);
  // Holds while (*functor)() returns true; functor must outlive the wait.
  template <typename T, typename = decltype(static_cast<bool>(std::declval<const T&>()()))>
  explicit Condition(const T* functor);

  static const Condition kTrue;

  bool Eval() const { return eval_ == nullptr || (*eval_)(this); }

  // Whether a and b are certainly equivalent (null means "always true").
  static bool GuaranteedEqual(const Condition* a, const Condition* b);

 private:
  using InternalFunctionType = bool (*)(void*);
  using InternalMethodType = bool (Condition::*)();
  using InternalMethodCallerType = bool (*)(void*, InternalMethodType);

  static constexpr size_t kFuncSize = 24;
  static_assert(sizeof(InternalMethodType) <= kFuncSize, "callback storage too small");

  Condition() = default;

  template <typename T>
  static bool CastAndCallFunction(const Condition* c) {
    bool (*function)(T*) = nullptr;
    std::memcpy(&function, c->callback_, sizeof(function));
    return (*function)(static_cast<T*>(c->arg_));
  }
  template <typename T, typename M>
  static bool CastAndCallMethod(const Condition* c) {
    M method;
    std::memcpy(&method, c->callback_, sizeof(method));
    return (static_cast<T*>(c->arg_)->*method)();
  }
  template <typename T>
  static bool CastAndCallFunctor(const Condition* c) {
    return (*static_cast<const T*>(c->arg_))();
  }
  static bool CallBoolPointer(const Condition* c);

  template <typename F>
  void StoreCallback(F callback) {
    static_assert(sizeof(callback) <= kFuncSize, "callback too large");
    std::memcpy(callback_, &callback, sizeof(callback));
  }

  char callback_[kFuncSize] = {0};
  bool (*eval_)(const Condition*) = nullptr;
  void* arg_ = nullptr;
};

template <typename T>
Condition::Condition(bool (*func)(T*), T* arg)
    : eval_(&CastAndCallFunction<T>), arg_(const_cast<void*>(static_cast<const void*>(arg))) {
  StoreCallback(func);
}

template <typename T>
Condition::Condition(bool (*func)(T*), const T* arg)
    : eval_(&CastAndCallFunction<T>), arg_(const_cast<void*>(static_cast<const void*>(arg))) {
  StoreCallback(func);
}

template <typename T>
Condition::Condition(T* object, bool (T::*method)())
    : eval_(&CastAndCallMethod<T, bool (T::*)()>), arg_(object) {
  StoreCallback(method);
}

template <typename T>
Condition::Condition(const T* object, bool (T::*method)() const)
    : eval_(&CastAndCallMethod<T, bool (T::*)() const>),
      arg_(const_cast<void*>(static_cast<const void*>(object))) {
  StoreCallback(method);
}

template <typename T, typename>
Condition::Condition(const T* functor)
    : eval_(&CastAndCallFunctor<T>), arg_(const_cast<void*>(static_cast<const void*>(functor))) {}

// A condition variable whose waits end by time-out (or a signal). The
// caller holds the mutex in either mode; it is released while waiting and
// retaken in the same mode before returning.
class CondVar {
 public:
  constexpr CondVar() : cv_(0) {}
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  // Returns true when the wait ended by time-out.
  bool WaitWithTimeout(Mutex* mu, keel::Duration timeout) {
    return WaitImpl(mu, synchronization_internal::KernelTimeout(timeout));
  }
  bool WaitWithDeadline(Mutex* mu, keel::Time deadline) {
    return WaitImpl(mu, synchronization_internal::KernelTimeout(deadline));
  }
  void Wait(Mutex* mu) { WaitImpl(mu, synchronization_internal::KernelTimeout::Never()); }
  bool WaitImpl(Mutex* mu, synchronization_internal::KernelTimeout t);

  // Wakes one waiter, or all of them; each retakes its mutex itself.
  void Signal();
  void SignalAll();

 private:
  void Remove(base_internal::PerThreadSynch* s);
  std::atomic<intptr_t> cv_;
};

// Scoped holders.
class KEEL_SCOPED_LOCKABLE MutexLock {
 public:
  explicit MutexLock(Mutex* mu) KEEL_EXCLUSIVE_LOCK_FUNCTION(mu) : mu_(mu) { mu_->Lock(); }
  MutexLock(Mutex* mu, const Condition& cond) KEEL_EXCLUSIVE_LOCK_FUNCTION(mu) : mu_(mu) {
    mu_->LockWhen(cond);
  }
  ~MutexLock() KEEL_UNLOCK_FUNCTION() { mu_->Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex* const mu_;
};

class KEEL_SCOPED_LOCKABLE ReaderMutexLock {
 public:
  explicit ReaderMutexLock(Mutex* mu) KEEL_SHARED_LOCK_FUNCTION(mu) : mu_(mu) { mu_->ReaderLock(); }
  ~ReaderMutexLock() KEEL_UNLOCK_FUNCTION() { mu_->ReaderUnlock(); }
  ReaderMutexLock(const ReaderMutexLock&) = delete;
  ReaderMutexLock& operator=(const ReaderMutexLock&) = delete;

 private:
  Mutex* const mu_;
};

class KEEL_SCOPED_LOCKABLE WriterMutexLock {
 public:
  explicit WriterMutexLock(Mutex* mu) KEEL_EXCLUSIVE_LOCK_FUNCTION(mu) : mu_(mu) { mu_->Lock(); }
  ~WriterMutexLock() KEEL_UNLOCK_FUNCTION() { mu_->Unlock(); }
  WriterMutexLock(const WriterMutexLock&) = delete;
  WriterMutexLock& operator=(const WriterMutexLock&) = delete;

 private:
  Mutex* const mu_;
};

// Locks in its constructor; Release unlocks early (fatal the second time);
// the destructor unlocks only when not released.
class KEEL_SCOPED_LOCKABLE ReleasableMutexLock {
 public:
  explicit ReleasableMutexLock(Mutex* mu) KEEL_EXCLUSIVE_LOCK_FUNCTION(mu) : mu_(mu) {
    mu_->Lock();
  }
  ~ReleasableMutexLock() KEEL_UNLOCK_FUNCTION() {
    if (mu_ != nullptr) mu_->Unlock();
  }
  void Release() KEEL_UNLOCK_FUNCTION();
  ReleasableMutexLock(const ReleasableMutexLock&) = delete;
  ReleasableMutexLock& operator=(const ReleasableMutexLock&) = delete;

 private:
  Mutex* mu_;
};

}  // namespace keel

#endif  // KEEL_SYNCHRONIZATION_MUTEX_H_
