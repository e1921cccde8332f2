// yarl::base::ThreadLocalObject<T>: one T per thread, created on the
// thread's first Get and kept until the ThreadLocalObject itself is
// destroyed (nothing deletes a thread's T when the thread ends). Built on
// the thread-local storage functions of port/thread_local_storage.h; when
// no key can be allocated, Get hands out null, and when a thread's value
// cannot be stored, Get still returns a new T (reporting the failure on
// standard error), which is then not found again by that thread.
//
// Thread-safety: Get may be called on any thread; its lock is taken only
// when it creates a thread's object. The destructor must not run while
// another thread uses the object or its T.
#ifndef YARL_BASE_THREAD_LOCAL_OBJECT_H_
#define YARL_BASE_THREAD_LOCAL_OBJECT_H_

#include <vector>

#include "yarl/base/allocator.h"
#include "yarl/base/mutex.h"
#include "yarl/base/port/thread_local_storage.h"

namespace yarl::base {

template <typename T>
class ThreadLocalObject {
 public:
  ThreadLocalObject() : key_(port::AllocateThreadLocalKey()) {}

  // Deletes every thread's T, then frees the key.
  ~ThreadLocalObject() {
    {
      MutexLock lock(&mutex_);
      for (T* instance : instances_) delete instance;
      instances_.clear();
    }
    if (key_ != port::kInvalidThreadLocalKey) port::FreeThreadLocalKey(key_);
    key_ = port::kInvalidThreadLocalKey;
    std::vector<T*>().swap(instances_);
    allocator_.Reset();
  }
  ThreadLocalObject(const ThreadLocalObject&) = delete;
  ThreadLocalObject& operator=(const ThreadLocalObject&) = delete;

  // The calling thread's T (value-initialised on first use), owned by this
  // object; null when no key could be allocated.
  T* Get() {
    if (void* value = port::GetThreadLocalValue(key_)) return static_cast<T*>(value);
    if (key_ == port::kInvalidThreadLocalKey) return nullptr;
    T* instance = new T();
    port::SetThreadLocalValue(key_, instance);
    MutexLock lock(&mutex_);
    instances_.push_back(instance);
    return instance;
  }

  // The number of T created so far, for tests.
  std::size_t InstanceCountForTesting() {
    MutexLock lock(&mutex_);
    return instances_.size();
  }

 private:
  port::ThreadLocalKey key_;
  AllocatorPtr allocator_;  // empty in this system
  Mutex mutex_;
  std::vector<T*> instances_ KEEL_GUARDED_BY(mutex_);
};

}  // namespace yarl::base

#endif  // YARL_BASE_THREAD_LOCAL_OBJECT_H_
