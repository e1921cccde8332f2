/*
 * Implements the system services on Linux through libc, pthreads and raw system calls. The
 * monotonic clock feeds both the performance counter and the frequency measurement, which compares
 * it with the time-stamp counter across a short sleep. Nothing is cached here, so each frequency
 * call measures again and blocks for about 10 ms.
 */
#include "platform/sync/system.h"

#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "platform/sync/tsc.h"

namespace platform {

int LogicalProcessorCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask comes first because a process pinned to 2 of 64 processors should see 2. The
  // online count serves only when the mask cannot be read or is empty.
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 0;
}

namespace {

int64_t MonotonicNanos() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// One reading of both clocks: the counter is read on both sides of the
// monotonic clock and the tightest of a few tries wins, so a preemption
// between the reads does not skew the pair.
void ReadClockPair(int64_t* ns, uint64_t* cycles) {
  uint64_t best = ~uint64_t{0};
  for (int i = 0; i < 5; ++i) {
    const uint64_t before = ReadTsc();
    const int64_t t = MonotonicNanos();
    const uint64_t after = ReadTsc();
    // The midpoint is paired with the clock value: counter reads of 1000 and 1080 give a gap of 80
    // and a cycle value of 1040.
    if (after - before < best) {
      best = after - before;
      *ns = t;
      *cycles = before + (after - before) / 2;
    }
  }
}

}  // namespace

double NominalProcessorFrequencyHz() {
  int64_t t0;
  int64_t t1;
  uint64_t c0;
  uint64_t c1;
  ReadClockPair(&t0, &c0);
  timespec req = {0, 10000000};  // 10 ms keeps the error well under 0.1 %
  // An interrupted nanosleep writes the remaining time into req, so the loop finishes the sleep
  // instead of restarting it.
  while (nanosleep(&req, &req) != 0 && errno == EINTR) {
  }
  ReadClockPair(&t1, &c1);
  // Prevents a division by zero and the wrap-around of an unsigned difference.
  if (t1 <= t0 || c1 <= c0) return 0;
  // For example, 30,000,000 cycles in 10,000,000 ns give 3e9 Hz.
  return static_cast<double>(c1 - c0) * 1e9 / static_cast<double>(t1 - t0);
}

int64_t CurrentThreadId() { return static_cast<int64_t>(syscall(SYS_gettid)); }

void YieldProcessor() { sched_yield(); }

void SleepMilliseconds(uint32_t ms) {
  if (ms == 0) {
    sched_yield();
    return;
  }
  // nanosleep requires the nanosecond part to stay below one second, so 2500 ms becomes 2 s and
  // 500,000,000 ns.
  timespec req = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
  while (nanosleep(&req, &req) != 0 && errno == EINTR) {
  }
}

int64_t SystemTimeMicros() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int64_t PerformanceCounter() { return MonotonicNanos(); }
// Must match the nanosecond unit of PerformanceCounter.
int64_t PerformanceFrequency() { return 1000000000; }

uint64_t ReadTimeStampCounter() { return ReadTsc(); }

size_t AllocationGranularity() {
  long page = sysconf(_SC_PAGESIZE);
  return page > 0 ? static_cast<size_t>(page) : 4096;
}

void* AllocatePages(size_t size) {
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // mmap reports failure as MAP_FAILED, which is not null, so it is translated for callers.
  return p == MAP_FAILED ? nullptr : p;
}

TlsSlot TlsAllocate(void (*on_thread_exit)(void* value)) {
  pthread_key_t key;
  // pthreads runs the callback at thread exit only for non-null values, and clears the slot before
  // calling it.
  if (pthread_key_create(&key, on_thread_exit) != 0) return kTlsOutOfIndexes;
  static_assert(sizeof(pthread_key_t) <= sizeof(TlsSlot));
  return static_cast<TlsSlot>(key);
}

// Deleting a key runs no callbacks, so values still stored in it remain the caller's to release.
void TlsFree(TlsSlot slot) { pthread_key_delete(static_cast<pthread_key_t>(slot)); }

void* TlsGetValue(TlsSlot slot) { return pthread_getspecific(static_cast<pthread_key_t>(slot)); }

bool TlsSetValue(TlsSlot slot, void* value) {
  return pthread_setspecific(static_cast<pthread_key_t>(slot), value) == 0;
}

}  // namespace platform
