// System services of the crash library's base layer: the thread's last
// system error, process and thread ids, the local time, system random bytes,
// debugger output and break, per-thread storage with a thread-exit hook, and
// run-time lookup of system functions. Each operation maps to one call of the
// platform the crash library was shaped after; this is the Linux version.
// Everything here is safe to call from any thread.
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
uint32_t CurrentThreadId();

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

// Fills size bytes from the system's cryptographic generator; false when
// it failed.
bool GenRandom(void* output, uint32_t size);

// Debugger output. Nothing reads it on Linux; tests may install a hook that
// sees every text.
void OutputDebugString(const char16_t* text);
using DebugOutputHook = void (*)(const char16_t* text);
void SetDebugOutputHookForTesting(DebugOutputHook hook);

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
