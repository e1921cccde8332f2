/*
 * Implements the base layer over glibc and pthreads. The last error is a thread-local number kept
 * apart from errno, so later C library calls do not disturb it. Storage indexes are pthread keys
 * that share one destructor; it passes an exiting thread's value to a single process-wide hook,
 * looked up at that moment, so a hook set after TlsAlloc still applies to earlier indexes.
 */
#include <dlfcn.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/minibase/system.h"

namespace platform::minibase {
namespace {

thread_local uint32_t t_last_error = 0;
std::atomic<ThreadExitHook> g_thread_exit_hook{nullptr};

std::u16string Widen(const char* text) {
  // System texts are ASCII in practice; bytes above it pass as Latin-1.
  std::u16string out;
  for (const char* p = text; *p; ++p) out.push_back(static_cast<unsigned char>(*p));
  return out;
}

// pthreads sets the slot to null before this call and skips slots that are already null, which is
// what keeps the header's promise about thread exit.
void OnKeyDestroyed(void* value) {
  // Pairs with the release store in SetThreadExitHook, so whatever was written before the hook was
  // set is visible to it here.
  ThreadExitHook hook = g_thread_exit_hook.load(std::memory_order_acquire);
  if (hook != nullptr) hook(value);
}

}  // namespace

uint32_t GetLastError() { return t_last_error; }
void SetLastError(uint32_t error) { t_last_error = error; }
uint32_t SetLastErrorFromErrno() {
  t_last_error = static_cast<uint32_t>(errno);
  return t_last_error;
}

std::u16string SystemMessage(uint32_t code) {
  char buffer[256];
  // The GNU form returns a pointer that may or may not be the buffer.
  const char* text = strerror_r(static_cast<int>(code), buffer, sizeof(buffer));
  if (text == nullptr || *text == '\0') {
    t_last_error = EINVAL;
    return std::u16string();
  }
  return Widen(text);
}

uint32_t CurrentProcessId() { return static_cast<uint32_t>(getpid()); }

LocalTime GetLocalTime() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  // tm_year counts from 1900 and tm_mon from 0: 124 and 0 become January 2024.
  return LocalTime{local.tm_year + 1900,
                   local.tm_mon + 1,
                   local.tm_mday,
                   local.tm_hour,
                   local.tm_min,
                   local.tm_sec,
                   static_cast<int>(now.tv_nsec / 1000000)};
}

void DebugBreak() {
#if defined(__x86_64__) || defined(__i386__)
  __asm__ volatile("int3");
#else
  __builtin_trap();
#endif
}

TlsIndex TlsAlloc() {
  pthread_key_t key;
  if (pthread_key_create(&key, &OnKeyDestroyed) != 0) return kTlsOutOfIndexes;
  return static_cast<TlsIndex>(key);
}

void* TlsGetValue(TlsIndex index) { return pthread_getspecific(static_cast<pthread_key_t>(index)); }

bool TlsSetValue(TlsIndex index, void* value) {
  int error = pthread_setspecific(static_cast<pthread_key_t>(index), value);
  // pthread calls return their error instead of setting errno, so the result itself is recorded.
  if (error != 0) t_last_error = static_cast<uint32_t>(error);
  return error == 0;
}

void SetThreadExitHook(ThreadExitHook hook) {
  g_thread_exit_hook.store(hook, std::memory_order_release);
}

bool IsThreadInLoaderLock() { return false; }

void* LoadLibraryFunction(const char16_t* library, const char* name) {
  std::string narrow;
  for (const char16_t* p = library; *p; ++p) {
    if (*p > 0x7F) return nullptr;  // system library names are ASCII
    narrow.push_back(static_cast<char>(*p));
  }
  // The handle is not closed, since closing it could unmap the code the returned pointer refers
  // to.
  void* handle = dlopen(narrow.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return nullptr;
  return dlsym(handle, name);
}

}  // namespace platform::minibase
