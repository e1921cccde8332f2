// System services of the crash library's base layer: the thread's last
// system error, the process id, the local time, the debugger break,
// per-thread storage with a thread-exit hook, and run-time lookup of system
// functions (thread ids, random bytes and debugger output are the shared
// layers' of platform/sync and platform/debugger_output.h). Each operation maps
// to one call of the platform the crash library was shaped after; this is the
// Linux version. Everything here is safe to call from any thread.
#ifndef PLATFORM_MINIBASE_SYSTEM_H_
#define PLATFORM_MINIBASE_SYSTEM_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform::minibase {

// The calling thread's last system error, set by the failing operations of
// the platform layers (the errno value on Linux).
uint32_t GetLastError();
void SetLastError(uint32_t error);
// Sets the last error from errno and returns it.
uint32_t SetLastErrorFromErrno();

// The system's text for an error code, without a trailing line break. Empty
// (with the last error set) when the system has no text.
std::u16string SystemMessage(uint32_t code);

uint32_t CurrentProcessId();

struct LocalTime {
  int year;
  int month;  // 1-12
  int day;    // 1-31
  int hour;
  int minute;
  int second;
  int millisecond;
};
LocalTime GetLocalTime();

// A breakpoint trap: ends the process unless a debugger handles it.
void DebugBreak();

// Per-thread storage. TlsAlloc gives kTlsOutOfIndexes when none is left.
using TlsIndex = uint32_t;
inline constexpr TlsIndex kTlsOutOfIndexes = 0xFFFFFFFF;
TlsIndex TlsAlloc();
void* TlsGetValue(TlsIndex index);
bool TlsSetValue(TlsIndex index, void* value);
// At thread exit the hook runs once for each allocated index in which the
// thread holds a non-null value, with that value; the index already reads
// null then.
using ThreadExitHook = void (*)(void* value);
void SetThreadExitHook(ThreadExitHook hook);

// True when the calling thread holds the loader's lock; never on Linux.
bool IsThreadInLoaderLock();

// Loads a system library and finds a function in it; null when either is
// missing. The library stays loaded.
void* LoadLibraryFunction(const char16_t* library, const char* name);

}  // namespace platform::minibase

#endif  // PLATFORM_MINIBASE_SYSTEM_H_
