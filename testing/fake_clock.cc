/*
 * Keeps a wall time and a steady time under mu_ and makes waiting threads measure their deadlines
 * against them. The Await and Wait methods block on the caller's mutex or condition variable for
 * at most one real millisecond at a time and then read the fake time, so Advance and SetNow need
 * not wake anyone. waiters_ is raised around each such block, which lets a test hold back its
 * Advance until the code under test is waiting.
 */
#include "testing/fake_clock.h"

#include "keel/time/clock.h"

#include <chrono>

namespace mv_testing {

FakeClock::FakeClock(keel::Time now, int64_t steady_nanos)
    : now_(now), steady_nanos_(steady_nanos) {}

void FakeClock::Advance(keel::Duration d) {
  keel::MutexLock lock(&mu_);
  now_ += d;
  steady_nanos_ += keel::ToInt64Nanoseconds(d);
}

void FakeClock::SetNow(keel::Time now) {
  keel::MutexLock lock(&mu_);
  now_ = now;
}

int64_t FakeClock::steady_nanos() const {
  keel::MutexLock lock(&mu_);
  return steady_nanos_;
}

// Reads a snapshot: a waiting thread lowers the count for a moment between its one-millisecond
// rounds.
void FakeClock::WaitForWaiters(int n) const {
  while (waiters_.load() < n) keel::SleepFor(keel::Milliseconds(1));
}

keel::Time FakeClock::Now() {
  keel::MutexLock lock(&mu_);
  return now_;
}

void FakeClock::Sleep(keel::Duration d) {
  // Time passes as the test says; a sleep takes none of it.
  (void)d;
}

// Another thread must move the clock: with Now() at 1000 s and a wake-up at 1005 s, this blocks
// until the wall time is 1005 s or later.
void FakeClock::SleepUntil(keel::Time wakeup_time) {
  while (Now() < wakeup_time) keel::SleepFor(keel::Milliseconds(1));
}

bool FakeClock::AwaitWithDeadline(keel::Mutex* mu, const keel::Condition& cond,
                                  keel::Time deadline) {
  while (true) {
    // Checked before the deadline, so a condition that holds wins even when the deadline has
    // passed too. The caller holds mu here.
    if (cond.Eval()) return true;
    if (Now() >= deadline) {
      ++deadlines_reached_;
      return false;
    }
    ++waiters_;
    // Real time bounds each wait, so that a moved fake clock is seen.
    mu->AwaitWithTimeout(cond, keel::Milliseconds(1));
    --waiters_;
  }
}

FakeClock::time_point FakeClock::SteadyNow() {
  keel::MutexLock lock(&mu_);
  return time_point(std::chrono::nanoseconds(steady_nanos_));
}

void FakeClock::SleepUntilSteady(time_point t) {
  while (SteadyNow() < t) keel::SleepFor(keel::Milliseconds(1));
}

bool FakeClock::AwaitWithTimeout(keel::Mutex* mu, const keel::Condition& cond,
                                 keel::Duration timeout) {
  // The deadline is fixed in wall time at the call, so SetNow can end this wait as well as
  // Advance.
  return AwaitWithDeadline(mu, cond, Now() + timeout);
}

bool FakeClock::AwaitWithSteadyDeadline(keel::Mutex* mu, const keel::Condition& cond,
                                        time_point t) {
  while (true) {
    if (cond.Eval()) return true;
    if (SteadyNow() >= t) {
      ++deadlines_reached_;
      return false;
    }
    ++waiters_;
    mu->AwaitWithTimeout(cond, keel::Milliseconds(1));
    --waiters_;
  }
}

bool FakeClock::WaitWithTimeout(keel::CondVar* cv, keel::Mutex* mu, keel::Duration timeout) {
  return WaitWithDeadline(cv, mu, Now() + timeout);
}

bool FakeClock::WaitWithDeadline(keel::CondVar* cv, keel::Mutex* mu, keel::Time deadline) {
  ++waiters_;
  // One real millisecond at most; a signal ends the wait early.
  cv->WaitWithTimeout(mu, keel::Milliseconds(1));
  --waiters_;
  // Tells whether the fake deadline has come, not whether a signal did. False may just mean that
  // the real millisecond ran out, so callers recheck their predicate in a loop.
  return Now() >= deadline;
}

bool FakeClock::WaitWithSteadyDeadline(keel::CondVar* cv, keel::Mutex* mu, time_point t) {
  ++waiters_;
  cv->WaitWithTimeout(mu, keel::Milliseconds(1));
  --waiters_;
  return SteadyNow() >= t;
}

}  // namespace mv_testing
