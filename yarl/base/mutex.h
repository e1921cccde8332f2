// The networking base's one mutex kind: a standard mutex, wrapped only so
// that clang's thread-safety analysis can check what it guards. `MutexLock`
// holds it for a scope, may release and retake it, and waits on a standard
// condition variable with it. Neither is reentrant; the usual rules of
// std::mutex hold (unlock on the thread that locked).
#ifndef YARL_BASE_MUTEX_H_
#define YARL_BASE_MUTEX_H_

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "keel/base/thread_annotations.h"

namespace yarl::base {

class KEEL_LOCKABLE Mutex {
 public:
  // Constructors come from std::mutex: constant-initialised where it is,
  // neither copyable nor movable.
  void Lock() KEEL_EXCLUSIVE_LOCK_FUNCTION() { mu_.lock(); }
  void Unlock() KEEL_UNLOCK_FUNCTION() { mu_.unlock(); }
  // Tells the analysis that the caller holds the mutex (no check is made).
  void AssertHeld() const KEEL_ASSERT_EXCLUSIVE_LOCK() {}

 private:
  friend class MutexLock;
  std::mutex mu_;
};

class KEEL_SCOPED_LOCKABLE MutexLock {
 public:
  explicit MutexLock(Mutex* mu) KEEL_EXCLUSIVE_LOCK_FUNCTION(mu) : lock_(mu->mu_) {}
  ~MutexLock() KEEL_UNLOCK_FUNCTION() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Releases the mutex before the scope ends, and takes it again.
  void Unlock() KEEL_UNLOCK_FUNCTION() { lock_.unlock(); }
  void Lock() KEEL_EXCLUSIVE_LOCK_FUNCTION() { lock_.lock(); }

  // Waits on `cv` with the mutex released; it is held again on return.
  // Callers loop on their condition (spurious wake-ups happen).
  void Wait(std::condition_variable& cv) { cv.wait(lock_); }
  // The same, at most until `deadline`; false when the deadline passed.
  template <typename Clock, typename Duration>
  bool WaitUntil(std::condition_variable& cv,
                 const std::chrono::time_point<Clock, Duration>& deadline) {
    return cv.wait_until(lock_, deadline) == std::cv_status::no_timeout;
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace yarl::base

#endif  // YARL_BASE_MUTEX_H_
