// A recursive lock: the owning thread may acquire it again and must release
// it as many times. Not copyable.
#ifndef MINIBASE_BASE_CRITICAL_SECTION_LOCK_H_
#define MINIBASE_BASE_CRITICAL_SECTION_LOCK_H_

#include <mutex>

namespace base {

class CriticalSectionLock {
 public:
  // How often a contended acquire spins before it waits, where the platform
  // supports spinning.
  static constexpr unsigned kSpinCount = 2000;

  CriticalSectionLock() = default;
  CriticalSectionLock(const CriticalSectionLock&) = delete;
  CriticalSectionLock& operator=(const CriticalSectionLock&) = delete;

  void Acquire() { mutex_.lock(); }
  void Release() { mutex_.unlock(); }

 private:
  std::recursive_mutex mutex_;
};

}  // namespace base

#endif  // MINIBASE_BASE_CRITICAL_SECTION_LOCK_H_
