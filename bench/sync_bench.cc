// Locks, once-flags, the current time and random bits beside their
// standard-library peers, in one run:
//   uncontended Lock/Unlock and ReaderLock/ReaderUnlock: keel::Mutex vs
//     std::mutex and std::shared_mutex;
//   contended exclusive and mostly-reader workloads with 2, 8 and 20 threads;
//   GetCurrentTimeNanos vs clock_gettime(CLOCK_REALTIME);
//   keel::call_once vs std::call_once on a done flag;
//   Randen engine and pool bytes per second.
#include <time.h>

#include <cstdint>
#include <mutex>
#include <shared_mutex>

#include "benchmark/benchmark.h"
#include "keel/base/call_once.h"
#include "keel/random/pool_urbg.h"
#include "keel/random/randen_engine.h"
#include "keel/synchronization/mutex.h"
#include "keel/time/clock.h"

namespace {

// Each function times one operation in its state loop; what stands before the loop is setup and is
// not timed. Uncontended benchmarks own a function-local static lock, while the threaded ones
// share namespace-level locks and integers, because the library calls the function on every
// thread. The two sides of each lock and call_once pair have matching loop bodies, so a change to
// one needs the same change in its peer.
void BM_KeelMutex_Uncontended(benchmark::State& state) {
  static keel::Mutex mu;
  for (auto _ : state) {
    mu.Lock();
    benchmark::ClobberMemory();
    mu.Unlock();
  }
}
BENCHMARK(BM_KeelMutex_Uncontended);

void BM_StdMutex_Uncontended(benchmark::State& state) {
  static std::mutex mu;
  for (auto _ : state) {
    mu.lock();
    benchmark::ClobberMemory();
    mu.unlock();
  }
}
BENCHMARK(BM_StdMutex_Uncontended);

void BM_KeelMutex_ReaderUncontended(benchmark::State& state) {
  static keel::Mutex mu;
  for (auto _ : state) {
    mu.ReaderLock();
    benchmark::ClobberMemory();
    mu.ReaderUnlock();
  }
}
BENCHMARK(BM_KeelMutex_ReaderUncontended);

void BM_StdSharedMutex_ReaderUncontended(benchmark::State& state) {
  static std::shared_mutex mu;
  for (auto _ : state) {
    mu.lock_shared();
    benchmark::ClobberMemory();
    mu.unlock_shared();
  }
}
BENCHMARK(BM_StdSharedMutex_ReaderUncontended);

// Contended: every thread increments one shared counter under the lock,
// with a little work outside it.
keel::Mutex contended_keel;
std::mutex contended_std;
// Both contended benchmarks increment this, each under its own mutex. The two locks do not exclude
// each other; the count relies on the library running one benchmark at a time.
int64_t contended_counter = 0;

inline void OutsideWork() {
  // DoNotOptimize keeps the twenty empty rounds from being removed, so a thread spends some time
  // between releasing the lock and asking for it again.
  for (int i = 0; i < 20; ++i) benchmark::DoNotOptimize(i);
}

void BM_KeelMutex_Contended(benchmark::State& state) {
  for (auto _ : state) {
    contended_keel.Lock();
    ++contended_counter;
    contended_keel.Unlock();
    OutsideWork();
  }
}
// Timing uses the wall clock because a thread blocked on the lock uses little CPU time, and its
// waiting would otherwise hardly show.
BENCHMARK(BM_KeelMutex_Contended)->Threads(2)->Threads(8)->Threads(20)->UseRealTime();

void BM_StdMutex_Contended(benchmark::State& state) {
  for (auto _ : state) {
    contended_std.lock();
    ++contended_counter;
    contended_std.unlock();
    OutsideWork();
  }
}
BENCHMARK(BM_StdMutex_Contended)->Threads(2)->Threads(8)->Threads(20)->UseRealTime();

// Mostly readers: one access in 16 writes.
keel::Mutex rw_keel;
std::shared_mutex rw_std;
int64_t rw_value = 0;

void BM_KeelMutex_ReadMostly(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    // i is local to each thread: rounds 1 to 15 take the reader lock, and at 16 the low four bits
    // are zero, so that round writes.
    if ((++i & 15) == 0) {
      rw_keel.Lock();
      ++rw_value;
      rw_keel.Unlock();
    } else {
      rw_keel.ReaderLock();
      benchmark::DoNotOptimize(rw_value);
      rw_keel.ReaderUnlock();
    }
    OutsideWork();
  }
}
BENCHMARK(BM_KeelMutex_ReadMostly)->Threads(2)->Threads(8)->Threads(20)->UseRealTime();

void BM_StdSharedMutex_ReadMostly(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    if ((++i & 15) == 0) {
      rw_std.lock();
      ++rw_value;
      rw_std.unlock();
    } else {
      rw_std.lock_shared();
      benchmark::DoNotOptimize(rw_value);
      rw_std.unlock_shared();
    }
    OutsideWork();
  }
}
BENCHMARK(BM_StdSharedMutex_ReadMostly)->Threads(2)->Threads(8)->Threads(20)->UseRealTime();

void BM_GetCurrentTimeNanos(benchmark::State& state) {
  // The fast path needs a calibrated slope: two samples 0.5 s apart.
  static const bool calibrated = [] {
    keel::GetCurrentTimeNanos();
    // The sleep outlasts the half second needed between samples. As part of a static initializer
    // it runs once per process, not each time the library calls this function again.
    keel::SleepFor(keel::Milliseconds(600));
    keel::GetCurrentTimeNanos();
    return true;
  }();
  benchmark::DoNotOptimize(calibrated);
  for (auto _ : state) benchmark::DoNotOptimize(keel::GetCurrentTimeNanos());
}
BENCHMARK(BM_GetCurrentTimeNanos);

void BM_ClockGettimeRealtime(benchmark::State& state) {
  for (auto _ : state) {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    benchmark::DoNotOptimize(ts);
  }
}
BENCHMARK(BM_ClockGettimeRealtime);

void BM_KeelCallOnce_Done(benchmark::State& state) {
  static keel::once_flag flag;
  static int n = 0;
  // The first entry runs this lambda, so the loop meets only a finished flag and its own lambda
  // never runs.
  keel::call_once(flag, [] { ++n; });
  for (auto _ : state) {
    keel::call_once(flag, [] { ++n; });
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_KeelCallOnce_Done);

void BM_StdCallOnce_Done(benchmark::State& state) {
  static std::once_flag flag;
  static int n = 0;
  std::call_once(flag, [] { ++n; });
  for (auto _ : state) {
    std::call_once(flag, [] { ++n; });
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_StdCallOnce_Done);

void BM_RandenEngine(benchmark::State& state) {
  keel::BitGen gen;
  for (auto _ : state) benchmark::DoNotOptimize(gen());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 8);
}
BENCHMARK(BM_RandenEngine);

void BM_RandenPoolFill(benchmark::State& state) {
  uint8_t buf[4096];
  for (auto _ : state) {
    keel::random_internal::RandenPool<uint8_t>::Fill(buf);
    benchmark::DoNotOptimize(buf);
  }
  // buf is an array here, so sizeof gives 4096 and not a pointer's size: ten iterations count as
  // 40,960 bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * sizeof(buf));
}
BENCHMARK(BM_RandenPoolFill);

}  // namespace

BENCHMARK_MAIN();
