/*
 * Implements the session's record counter, random session ids and steady-time arithmetic on int64
 * nanoseconds. The counter hands out numbers under its own mutex, singly or as a block, and the
 * arithmetic clamps to the int64 limits where a plain sum or difference would overflow.
 */
#include "metricsrecorder/session.h"

#include <chrono>
#include <limits>
#include <utility>

#include "keel/random/random_string.h"

namespace drelm::orvik::metricsrecorder {

Session::Session(std::string_view id, keel::Time start_time,
                 std::unique_ptr<tessera::Message> invariants)
    : id_(id), start_time_(start_time), invariants_(std::move(invariants)) {}

int64_t Session::NextCounterValue() {
  keel::MutexLock lock(&counter_mu_);
  return counter_++;
}

// Reserves the whole block under one lock, so no other caller's number falls inside it: with the
// counter at 5 and n = 3 the caller owns 5, 6 and 7, and the next value is 8.
int64_t Session::NextCounterValues(int64_t n) {
  keel::MutexLock lock(&counter_mu_);
  const int64_t first = counter_;
  counter_ += n;
  return first;
}

std::string BaseSessionIdGenerator::Generate() {
  return keel::RandomString(kIdLength, "abcdefghijklmnopqrstuvwxyz");
}

trimbel::SteadyClock* GetRealTimeSteadyClock() {
  // Never destroyed, so code that runs during process exit can still use the pointer.
  static trimbel::SteadyClock* const clock = new trimbel::RealTimeSteadyClock;
  return clock;
}

int64_t SteadyNowNanos(trimbel::SteadyClock* clock) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock->SteadyNow().time_since_epoch())
      .count();
}

int64_t AddDurationToSteadyTime(int64_t t, keel::Duration d) {
  const int64_t nanos = keel::ToInt64Nanoseconds(d);
  int64_t sum;
  if (__builtin_add_overflow(t, nanos, &sum)) {
    // A sum can only overflow in the direction of the added duration, so its sign picks the limit.
    return nanos < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return sum;
}

keel::Duration SteadyTimeDifference(int64_t a, int64_t b) {
  int64_t diff;
  if (__builtin_sub_overflow(a, b, &diff)) {
    // Subtracting a negative b can only overflow upwards, and a positive b only downwards.
    diff = b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return keel::Nanoseconds(diff);
}

}  // namespace drelm::orvik::metricsrecorder
