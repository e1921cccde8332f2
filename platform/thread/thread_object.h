// The calling thread's own T, made on the thread's first use and destroyed
// when the thread ends. Use it instead of a thread_local with a destructor:
// where the toolchain emulates thread-locals (mingw-w64), the emulation
// frees their storage before the C++ destructors run, so such a destructor
// reads and frees memory that is gone. There the object lives on the heap
// behind a TLS slot whose exit callback destroys it. Each T is one object
// per thread for the whole process: give every use a type of its own.
#ifndef PLATFORM_THREAD_THREAD_OBJECT_H_
#define PLATFORM_THREAD_THREAD_OBJECT_H_

#include "platform/thread/thread.h"

namespace platform {

template <typename T>
T& ThisThreadObject() {
#if defined(_WIN32)
  static const TlsSlot slot = TlsAllocate([](void* object) { delete static_cast<T*>(object); });
  if (slot != kTlsOutOfIndexes) {
    if (void* object = TlsGetValue(slot)) return *static_cast<T*>(object);
    T* object = new T();
    if (TlsSetValue(slot, object)) return *object;
    delete object;
  }
#endif
  static thread_local T object;
  return object;
}

}  // namespace platform

#endif  // PLATFORM_THREAD_THREAD_OBJECT_H_
