/*
 * Maintains the sample that ties the system time to the cycle counter, and adds sleeping and a
 * monotonic reading. The slow path takes the lock, reads the system time between two counter
 * reads, copies the sample, and then interpolates from it or hands it to UpdateClockSample.
 * Writers make seq odd before storing and even afterwards, so lock-free readers can reject a
 * half-written sample. A new rate is set slightly off the measured one, so that the interpolated
 * clock drifts back to the system time instead of jumping.
 */
#include "keel/time/clock.h"

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "keel/base/spinlock.h"
#include "platform/thread/thread.h"
#include "platform/time/clock.h"
#include "platform/time/tsc.h"

namespace keel {
namespace time_internal {

// constinit rules out dynamic initialisation, so initialisers of other globals can already read
// the clock.
constinit ClockState clock_state;

}  // namespace time_internal

namespace {

using time_internal::clock_state;
using time_internal::ClockSample;
using time_internal::kNsScaleShift;

constexpr uint64_t kMinNsBetweenSamples = 2000ULL << 20;

struct ClockSampleCopy {
  uint64_t raw_ns;
  uint64_t base_ns;
  uint64_t base_cycles;
  uint64_t ns_scaled_per_cycle;
  uint64_t min_cycles_per_sample;
};

void ReadSample(const ClockSample& s, ClockSampleCopy* out) {
  out->raw_ns = s.raw_ns.load(std::memory_order_relaxed);
  out->base_ns = s.base_ns.load(std::memory_order_relaxed);
  out->base_cycles = s.base_cycles.load(std::memory_order_relaxed);
  out->ns_scaled_per_cycle = s.ns_scaled_per_cycle.load(std::memory_order_relaxed);
  out->min_cycles_per_sample = s.min_cycles_per_sample.load(std::memory_order_relaxed);
}

// (a << k) / (b >> (30 - k)) for the largest k <= 30 that keeps a << k
// exact; 0 when the shifted divisor is 0.
uint64_t ScaledDivide(uint64_t a, uint64_t b) {
  int safe_shift = kNsScaleShift;
  while (((a << safe_shift) >> safe_shift) != a) safe_shift--;
  // The divisor gives up the bits by which the dividend's shift fell short of 30: a = 2^40 allows
  // a shift of 23, so b loses 7 bits.
  const uint64_t scaled_b = b >> (kNsScaleShift - safe_shift);
  uint64_t quotient = 0;
  if (scaled_b != 0) quotient = (a << safe_shift) / scaled_b;
  return quotient;
}

uint64_t SystemTimeNanos() { return static_cast<uint64_t>(platform::SystemTimeMicros()) * 1000; }

// Reads the system time with the counter on both sides; retries reads that
// took too long or whose counter stepped back a little.
uint64_t ReadSystemTimeWithCycles(uint64_t last_cycles, uint64_t* cycles) {
  uint64_t approx = clock_state.approx_syscall_cycles.load(std::memory_order_relaxed);
  uint64_t ns;
  uint64_t before;
  uint64_t after;
  uint64_t elapsed;
  int loops = 0;
  // The unsigned last_cycles - after is small only when the counter stands at the previous reading
  // or less than 65,536 behind it. A counter that moved ahead wraps to a huge value and passes; so
  // does a larger step back, which UpdateClockSample handles.
  do {
    before = platform::ReadTsc();
    ns = SystemTimeNanos();
    after = platform::ReadTsc();
    elapsed = after - before;
    // Twenty slow reads raise the limit, 10000 to 20002 for example, so the loop can end where the
    // call really takes longer.
    if (elapsed >= approx && ++loops == 20) {
      loops = 0;
      if (approx < 1000 * 1000) approx = (approx + 1) << 1;
      clock_state.approx_syscall_cycles.store(approx, std::memory_order_relaxed);
    }
  } while (elapsed >= approx || last_cycles - after < (static_cast<uint64_t>(1) << 16));
  // The fourth read in a row within half the limit lowers it by an eighth, 10000 to 8750; a slower
  // read restarts the count.
  if (elapsed <= (approx >> 1)) {
    if (clock_state.seen_smaller.fetch_add(1, std::memory_order_relaxed) >= 3) {
      clock_state.approx_syscall_cycles.store(approx - (approx >> 3), std::memory_order_relaxed);
      clock_state.seen_smaller.store(0, std::memory_order_relaxed);
    }
  } else {
    clock_state.seen_smaller.store(0, std::memory_order_relaxed);
  }
  *cycles = after;
  return ns;
}

// The caller holds the lock. Returns the time to report; if the sample is too recent to replace,
// that is now_ns and the sample stays as it was.
uint64_t UpdateClockSample(uint64_t now_cycles, uint64_t now_ns, uint64_t delta_cycles,
                           const ClockSampleCopy& sample) {
  ClockSample& s = clock_state.sample;
  uint64_t estimated_base_ns = now_ns;
  const uint64_t lock_value = clock_state.seq.fetch_add(1, std::memory_order_relaxed);
#ifndef KEEL_TIME_TSAN
  // Orders the odd seq before the stores below: a reader that picks up one of them sees seq
  // changed on its second load.
  std::atomic_thread_fence(std::memory_order_release);
#endif
  if (sample.raw_ns == 0 ||
      sample.raw_ns + static_cast<uint64_t>(5) * 1000 * 1000 * 1000 < now_ns ||
      now_ns < sample.raw_ns || now_cycles < sample.base_cycles) {
    s.raw_ns.store(now_ns, std::memory_order_relaxed);
    s.base_ns.store(now_ns, std::memory_order_relaxed);
    s.base_cycles.store(now_cycles, std::memory_order_relaxed);
    // With a minimum of 0 no delta is small enough for the fast path, so readers come here until a
    // later sample sets a rate.
    s.ns_scaled_per_cycle.store(0, std::memory_order_relaxed);
    s.min_cycles_per_sample.store(0, std::memory_order_relaxed);
  } else if (sample.raw_ns + 500 * 1000 * 1000 < now_ns && sample.base_cycles + 50 < now_cycles) {
    if (sample.ns_scaled_per_cycle != 0) {
      // Estimate from the counter, shifting to avoid overflow.
      uint64_t estimated_scaled_ns;
      int shift = -1;
      // A product that wrapped does not divide back to delta_cycles, so the delta is halved until
      // it does; the final right shift is shortened by the same number of bits.
      do {
        shift++;
        estimated_scaled_ns = (delta_cycles >> shift) * sample.ns_scaled_per_cycle;
      } while (estimated_scaled_ns / sample.ns_scaled_per_cycle != (delta_cycles >> shift));
      estimated_base_ns = sample.base_ns + (estimated_scaled_ns >> (kNsScaleShift - shift));
    }
    const uint64_t measured = ScaledDivide(now_ns - sample.raw_ns, delta_cycles);
    const uint64_t assumed_cycles = ScaledDivide(kMinNsBetweenSamples, measured);
    const int64_t diff_ns = static_cast<int64_t>(now_ns - estimated_base_ns);
    // Closes 15/16 of the gap over the next interval: a clock 1,600,000 ns behind gets a target of
    // 2,097,152,000 + 1,500,000 ns for the same cycles and so runs a little fast.
    const uint64_t target =
        static_cast<uint64_t>(static_cast<int64_t>(kMinNsBetweenSamples) + diff_ns - diff_ns / 16);
    const uint64_t new_scaled = ScaledDivide(target, assumed_cycles);
    // A gap of 100 ms or more is not smoothed: the rate is dropped and the base jumps to the
    // system time.
    if (new_scaled != 0 && diff_ns < 100 * 1000 * 1000 && -diff_ns < 100 * 1000 * 1000) {
      s.ns_scaled_per_cycle.store(new_scaled, std::memory_order_relaxed);
      s.min_cycles_per_sample.store(ScaledDivide(kMinNsBetweenSamples, new_scaled),
                                    std::memory_order_relaxed);
    } else {
      s.ns_scaled_per_cycle.store(0, std::memory_order_relaxed);
      s.min_cycles_per_sample.store(0, std::memory_order_relaxed);
      estimated_base_ns = now_ns;
    }
    s.raw_ns.store(now_ns, std::memory_order_relaxed);
    s.base_ns.store(estimated_base_ns, std::memory_order_relaxed);
    s.base_cycles.store(now_cycles, std::memory_order_relaxed);
  }
  clock_state.seq.store(lock_value + 2, std::memory_order_release);
  return estimated_base_ns;
}

}  // namespace

int64_t time_internal::GetCurrentTimeNanosSlowPath() {
  base_internal::SpinLockHolder l(&clock_state.lock);
  uint64_t now_cycles;
  const uint64_t now_ns = ReadSystemTimeWithCycles(clock_state.last_now_cycles, &now_cycles);
  clock_state.last_now_cycles = now_cycles;
  ClockSampleCopy sample;
  ReadSample(clock_state.sample, &sample);
  const uint64_t delta_cycles = now_cycles - sample.base_cycles;
  uint64_t estimated_base_ns;
  // A counter below base_cycles wraps to a huge delta and so takes the other branch, as does a
  // sample without a rate.
  if (delta_cycles < sample.min_cycles_per_sample) {
    // Another thread refreshed the sample meanwhile.
    estimated_base_ns =
        sample.base_ns + ((delta_cycles * sample.ns_scaled_per_cycle) >> kNsScaleShift);
  } else {
    estimated_base_ns = UpdateClockSample(now_cycles, now_ns, delta_cycles, sample);
  }
  return static_cast<int64_t>(estimated_base_ns);
}

namespace time_internal {

void SleepForWith(Duration d, void (*sleep_ms)(uint32_t)) {
  const Duration kMaxChunk = Milliseconds(int64_t{4294967295});
  while (d > ZeroDuration()) {
    // A chunk is at most 2^32 - 1 ms, about 49.7 days, so the cast to uint32_t loses nothing.
    const Duration chunk = std::min(d, kMaxChunk);
    sleep_ms(static_cast<uint32_t>(ToInt64Milliseconds(chunk)));
    d -= chunk;
  }
}

int64_t MonotonicNanos() {
  const int64_t counter = platform::PerformanceCounter();
  const int64_t freq = platform::PerformanceFrequency();
  // Splitting off whole seconds keeps the multiplication in range. At 10,000,000 counts per
  // second, 25,000,001 gives 2 s and a remainder of 5,000,001, hence 2,500,000,100 ns.
  const int64_t whole = counter / freq;
  const int64_t rem = counter % freq;
  return whole * 1000000000 + rem * 1000000000 / freq;
}

}  // namespace time_internal

void SleepFor(Duration d) { time_internal::SleepForWith(d, &platform::SleepMilliseconds); }

}  // namespace keel
