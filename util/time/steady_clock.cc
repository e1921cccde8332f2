/*
 * Builds the steady-clock operations on keel's monotonic counter and timed waits. A steady time
 * point is turned into the time left until it, by SteadyDifference against SteadyNow, and that
 * duration then drives the sleep or wait. Now, SleepUntil and AwaitWithDeadline go to the borrowed
 * process-wide clock, while Sleep calls keel directly.
 */
#include "util/time/steady_clock.h"

#include <cstdlib>

#include "keel/synchronization/kernel_timeout.h"
#include "keel/time/clock.h"

namespace trimbel {

using keel::synchronization_internal::KernelTimeout;

keel::Duration SteadyDifference(SteadyClock::time_point t, SteadyClock::time_point now) {
  const int64_t n = std::chrono::duration_cast<std::chrono::nanoseconds>(t - now).count();
  const int64_t q = n / 1000000000;
  // Division truncates toward zero, so r has the sign of n. For n = -1500000000, q is -1 and r is
  // -500000000; the branch below makes that -2 s plus 500000000 ns, keeping the nanosecond part
  // between 0 and 999999999.
  const int64_t r = n - q * 1000000000;
  if (r < 0) return keel::Seconds(q - 1) + keel::Nanoseconds(r + 1000000000);
  return keel::Seconds(q) + keel::Nanoseconds(r);
}

RealTimeSteadyClock::RealTimeSteadyClock() : clock_(util::Clock::RealClock()) {}

RealTimeSteadyClock::~RealTimeSteadyClock() { std::abort(); }

keel::Time RealTimeSteadyClock::Now() { return clock_->Now(); }

void RealTimeSteadyClock::Sleep(keel::Duration d) { keel::SleepFor(d); }

void RealTimeSteadyClock::SleepUntil(keel::Time wakeup_time) { clock_->SleepUntil(wakeup_time); }

bool RealTimeSteadyClock::AwaitWithDeadline(keel::Mutex* mu, const keel::Condition& cond,
                                            keel::Time deadline) {
  return clock_->AwaitWithDeadline(mu, cond, deadline);
}

SteadyClock::time_point RealTimeSteadyClock::SteadyNow() {
  return time_point(std::chrono::nanoseconds(keel::time_internal::MonotonicNanos()));
}

void RealTimeSteadyClock::SleepUntilSteady(time_point t) {
  const keel::Duration d = SteadyDifference(t, SteadyNow());
  if (d > keel::ZeroDuration()) keel::SleepFor(d);
}

bool RealTimeSteadyClock::AwaitWithTimeout(keel::Mutex* mu, const keel::Condition& cond,
                                           keel::Duration timeout) {
  return mu->Await(cond, KernelTimeout(timeout));
}

bool RealTimeSteadyClock::AwaitWithSteadyDeadline(keel::Mutex* mu, const keel::Condition& cond,
                                                  time_point t) {
  // The difference is taken once, before waiting; a t already passed becomes a zero or negative
  // timeout.
  return AwaitWithTimeout(mu, cond, SteadyDifference(t, SteadyNow()));
}

bool RealTimeSteadyClock::WaitWithTimeout(keel::CondVar* cv, keel::Mutex* mu,
                                          keel::Duration timeout) {
  return cv->WaitImpl(mu, KernelTimeout(timeout));
}

bool RealTimeSteadyClock::WaitWithDeadline(keel::CondVar* cv, keel::Mutex* mu,
                                           keel::Time deadline) {
  // Built from a keel::Time, this timeout is a wall-clock point, unlike the durations the other
  // waits pass.
  return cv->WaitImpl(mu, KernelTimeout(deadline));
}

bool RealTimeSteadyClock::WaitWithSteadyDeadline(keel::CondVar* cv, keel::Mutex* mu, time_point t) {
  return WaitWithTimeout(cv, mu, SteadyDifference(t, SteadyNow()));
}

}  // namespace trimbel
