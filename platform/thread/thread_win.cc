// Threads and per-thread storage over the kernel's calls. TLS slots have no
// exit callback of their own on Windows: a TLS callback of this module,
// which the loader runs at every thread's exit, runs them (up to four
// rounds, as values set by a callback are cleaned up too).
#include "platform/win_api.h"

#include <atomic>
#include <new>

#include "platform/thread/thread.h"
#include "platform/thread/thread_internal.h"

namespace platform {

int LogicalProcessorCount() {
  DWORD_PTR process_mask = 0;
  DWORD_PTR system_mask = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask) &&
      process_mask != 0) {
    const DWORD groups_count = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
    const int in_mask = __builtin_popcountll(process_mask);
    // A mask covers one processor group only; beyond 64 processors count all.
    return groups_count > 64 ? static_cast<int>(groups_count) : in_mask;
  }
  const DWORD n = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  return static_cast<int>(n);
}

int64_t CurrentThreadId() { return static_cast<int64_t>(GetCurrentThreadId()); }

namespace {

// Exit callbacks by slot (TLS_MINIMUM_AVAILABLE + the expansion slots).
constexpr DWORD kMaxSlots = 1088;
constinit std::atomic<ThreadExitCallback> exit_callbacks[kMaxSlots] = {};
constinit std::atomic<bool> slot_live[kMaxSlots] = {};

void RunExitCallbacks() {
  for (int round = 0; round < 4; ++round) {
    bool any = false;
    for (DWORD slot = 0; slot < kMaxSlots; ++slot) {
      if (!slot_live[slot].load(std::memory_order_acquire)) continue;
      ThreadExitCallback callback = exit_callbacks[slot].load(std::memory_order_acquire);
      if (callback == nullptr) continue;
      void* value = ::TlsGetValue(slot);
      if (value == nullptr) continue;
      ::TlsSetValue(slot, nullptr);
      callback(value);
      any = true;
    }
    if (!any) break;
  }
}

void NTAPI OnThreadEvent(PVOID /*module*/, DWORD reason, PVOID /*reserved*/) {
  if (reason == DLL_THREAD_DETACH) {
    const DWORD saved = ::GetLastError();
    RunExitCallbacks();
    ::SetLastError(saved);
  }
}

}  // namespace

// The loader's list of TLS callbacks of this module.
extern "C" {
__attribute__((section(".CRT$XLM"), used)) const PIMAGE_TLS_CALLBACK mv_platform_thread_exit =
    OnThreadEvent;
}

void internal::SystemYieldProcessor() { SwitchToThread(); }

void SleepMilliseconds(uint32_t ms) { Sleep(ms); }

// The system has FlushProcessWriteBuffers, but Wine's (where this build is
// tested) does nothing: callers fence on their own side instead.
bool ProcessWriteBufferFlushAvailable() { return false; }

bool FlushProcessWriteBuffers() {
  SetLastError(ERROR_NOT_SUPPORTED);
  return false;
}

namespace {

struct ThreadStart {
  ThreadMain main;
  void* argument;
};

DWORD WINAPI RunThread(void* raw) {
  const ThreadStart start = *static_cast<ThreadStart*>(raw);
  delete static_cast<ThreadStart*>(raw);
  start.main(start.argument);
  return 0;
}

}  // namespace

bool StartDetachedThread(ThreadMain main, void* argument) {
  auto* start = new (std::nothrow) ThreadStart{main, argument};
  if (start == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  HANDLE thread = CreateThread(nullptr, 0, &RunThread, start, 0, nullptr);
  if (thread == nullptr) {
    const DWORD error = ::GetLastError();
    delete start;
    SetLastError(error);
    return false;
  }
  ::CloseHandle(thread);
  return true;
}

TlsSlot internal::SystemTlsAllocate(ThreadExitCallback on_thread_exit) {
  const DWORD slot = ::TlsAlloc();
  if (slot == TLS_OUT_OF_INDEXES) return kTlsOutOfIndexes;
  if (slot >= kMaxSlots) {
    ::TlsFree(slot);
    SetLastError(ERROR_NO_MORE_ITEMS);
    return kTlsOutOfIndexes;
  }
  exit_callbacks[slot].store(on_thread_exit, std::memory_order_release);
  slot_live[slot].store(true, std::memory_order_release);
  return slot;
}

bool internal::SystemTlsFree(TlsSlot slot) {
  if (slot == kTlsOutOfIndexes || slot >= kMaxSlots) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  slot_live[slot].store(false, std::memory_order_release);
  exit_callbacks[slot].store(nullptr, std::memory_order_release);
  return ::TlsFree(slot) != FALSE;
}

void* TlsGetValue(TlsSlot slot) {
  if (slot == kTlsOutOfIndexes) return nullptr;
  // TlsGetValue clears the last error on success; the callers' last error
  // must survive a read.
  const DWORD saved = ::GetLastError();
  void* value = ::TlsGetValue(slot);
  ::SetLastError(saved);
  return value;
}

bool internal::SystemTlsSetValue(TlsSlot slot, void* value) {
  if (slot == kTlsOutOfIndexes) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  return ::TlsSetValue(slot, value) != FALSE;
}

}  // namespace platform
