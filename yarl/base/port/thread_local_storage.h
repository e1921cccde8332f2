// Thread-local storage functions of the networking base: one pointer per
// thread under a process-wide key, over the per-thread storage of platform/thread/thread.h.
// Failures are reported straight to the standard error stream (not through the log writer, which
// itself relies on thread-local objects) as
// "***YARL error: " texts with the system's error code, and then return the
// all-ones key, false or null.
//
// Thread-safety: every function may be called on any thread.
#ifndef YARL_BASE_PORT_THREAD_LOCAL_STORAGE_H_
#define YARL_BASE_PORT_THREAD_LOCAL_STORAGE_H_

#include <cstdint>

namespace yarl::port {

using ThreadLocalKey = uint32_t;
// The key that stands for "no key": what a failed allocation returns.
inline constexpr ThreadLocalKey kInvalidThreadLocalKey = 0xFFFFFFFFu;

// A new key, whose value is null on every thread. On failure writes
// "***YARL error: Unable to create thread-local storage key: <code>\n" to
// standard error and returns kInvalidThreadLocalKey.
ThreadLocalKey AllocateThreadLocalKey();

// Sets the calling thread's value. False for kInvalidThreadLocalKey;
// otherwise, on failure, writes
// "***YARL error: Unable to set thread-local storage pointer: <code>\n" and
// returns false.
bool SetThreadLocalValue(ThreadLocalKey key, void* value);

// The calling thread's value; null for kInvalidThreadLocalKey or when none
// was set.
void* GetThreadLocalValue(ThreadLocalKey key);

// Frees the key. False for kInvalidThreadLocalKey; otherwise, on failure,
// writes "***YARL error: Unable to delete thread-local storage key: <code>\n"
// and returns false.
bool FreeThreadLocalKey(ThreadLocalKey key);

}  // namespace yarl::port

#endif  // YARL_BASE_PORT_THREAD_LOCAL_STORAGE_H_
