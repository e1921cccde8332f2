/*
 * Implements the thread layer on Linux system calls and pthreads. A TlsSlot is the number of a
 * pthread key, and the exit callback is that key's destructor. The pthread calls return their
 * error instead of setting errno, so it is copied from the result into the last error.
 */
#include "platform/thread/thread.h"

#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "platform/last_error.h"
#include "platform/thread/thread_internal.h"

namespace platform {

int LogicalProcessorCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Counts the processors the affinity mask allows: 2 when the process is confined to 2 of 8. The
  // fallback counts those online, and its -1 on failure becomes 0.
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 0;
}

int64_t CurrentThreadId() { return static_cast<int64_t>(syscall(SYS_gettid)); }

void internal::SystemYieldProcessor() { sched_yield(); }

void SleepMilliseconds(uint32_t ms) {
  if (ms == 0) {
    sched_yield();
    return;
  }
  // tv_nsec must stay below one second, hence the split: 2500 ms gives 2 s and 500000000 ns.
  timespec req = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
  // An interrupted nanosleep writes the time left into req, so the next turn sleeps only the
  // remainder.
  while (nanosleep(&req, &req) != 0 && errno == EINTR) {
  }
}

namespace {

// membarrier(2) commands.
constexpr int kMembarrierQuery = 0;
constexpr int kMembarrierPrivateExpedited = 1 << 3;
constexpr int kMembarrierRegisterPrivateExpedited = 1 << 4;

bool MembarrierRegistered() {
  static const bool registered = [] {
    const long commands = syscall(SYS_membarrier, kMembarrierQuery, 0);
    // A failed query returns -1, which has every bit set, so the sign is tested before the mask.
    // The kernel refuses the private expedited command until the process has registered for it.
    return commands > 0 && (commands & kMembarrierPrivateExpedited) != 0 &&
           syscall(SYS_membarrier, kMembarrierRegisterPrivateExpedited, 0) == 0;
  }();
  return registered;
}

}  // namespace

bool ProcessWriteBufferFlushAvailable() { return MembarrierRegistered(); }

bool FlushProcessWriteBuffers() {
  if (!MembarrierRegistered()) {
    SetLastError(ENOSYS);
    return false;
  }
  if (syscall(SYS_membarrier, kMembarrierPrivateExpedited, 0) != 0) {
    SetLastErrorFromErrno();
    return false;
  }
  return true;
}

namespace {

struct ThreadStart {
  ThreadMain main;
  void* argument;
};

void* RunThread(void* raw) {
  // Copied and freed before main runs, so the record does not leak if main ends the thread without
  // returning.
  const ThreadStart start = *static_cast<ThreadStart*>(raw);
  delete static_cast<ThreadStart*>(raw);
  start.main(start.argument);
  return nullptr;
}

}  // namespace

bool StartDetachedThread(ThreadMain main, void* argument) {
  auto* start = new (std::nothrow) ThreadStart{main, argument};
  if (start == nullptr) {
    SetLastError(ENOMEM);
    return false;
  }
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int error = pthread_create(&thread, &attributes, &RunThread, start);
  pthread_attr_destroy(&attributes);
  // On failure RunThread never ran, so the record is still owned here. On success it belongs to
  // the new thread, which may already have deleted it.
  if (error != 0) {
    delete start;
    SetLastError(static_cast<uint32_t>(error));
    return false;
  }
  return true;
}

TlsSlot internal::SystemTlsAllocate(ThreadExitCallback on_thread_exit) {
  pthread_key_t key;
  const int error = pthread_key_create(&key, on_thread_exit);
  if (error != 0) {
    SetLastError(static_cast<uint32_t>(error));
    return kTlsOutOfIndexes;
  }
  static_assert(sizeof(pthread_key_t) <= sizeof(TlsSlot));
  if (static_cast<TlsSlot>(key) == kTlsOutOfIndexes) {  // never handed out as a slot
    pthread_key_delete(key);
    SetLastError(EAGAIN);
    return kTlsOutOfIndexes;
  }
  return static_cast<TlsSlot>(key);
}

bool internal::SystemTlsFree(TlsSlot slot) {
  if (slot == kTlsOutOfIndexes) {
    SetLastError(EINVAL);
    return false;
  }
  // Deleting a key runs no destructors: values that threads still hold in it are left for the
  // callers to release.
  const int error = pthread_key_delete(static_cast<pthread_key_t>(slot));
  if (error != 0) SetLastError(static_cast<uint32_t>(error));
  return error == 0;
}

void* TlsGetValue(TlsSlot slot) {
  if (slot == kTlsOutOfIndexes) return nullptr;
  return pthread_getspecific(static_cast<pthread_key_t>(slot));
}

bool internal::SystemTlsSetValue(TlsSlot slot, void* value) {
  if (slot == kTlsOutOfIndexes) {
    SetLastError(EINVAL);
    return false;
  }
  const int error = pthread_setspecific(static_cast<pthread_key_t>(slot), value);
  if (error != 0) SetLastError(static_cast<uint32_t>(error));
  return error == 0;
}

}  // namespace platform
