// trimbel::SteadyClock: util::Clock plus the monotonic clock, sleeps until a
// steady time point, and timed waits on mutex conditions and condition
// variables. RealTimeSteadyClock forwards its wall-clock operations to
// util::Clock::RealClock(); keep one per process and never destroy it.
// Thread-safe.
#ifndef UTIL_TIME_STEADY_CLOCK_H_
#define UTIL_TIME_STEADY_CLOCK_H_

#include <chrono>

#include "keel/synchronization/mutex.h"
#include "keel/time/time.h"
#include "util/time/clock.h"

namespace trimbel {

class SteadyClock : public util::Clock {
 public:
  // Nanoseconds of the monotonic clock.
  using time_point = std::chrono::steady_clock::time_point;

  virtual time_point SteadyNow() = 0;
  // Sleeps until t; returns at once when it has passed.
  virtual void SleepUntilSteady(time_point t) = 0;
  // With mu held: waits until cond holds or the time-out passes; true when
  // cond holds.
  virtual bool AwaitWithTimeout(keel::Mutex* mu, const keel::Condition& cond,
                                keel::Duration timeout) = 0;
  virtual bool AwaitWithSteadyDeadline(keel::Mutex* mu, const keel::Condition& cond,
                                       time_point t) = 0;
  // With mu held: waits on cv until signalled or timed out; true when the
  // wait timed out.
  virtual bool WaitWithTimeout(keel::CondVar* cv, keel::Mutex* mu, keel::Duration timeout) = 0;
  virtual bool WaitWithDeadline(keel::CondVar* cv, keel::Mutex* mu, keel::Time deadline) = 0;
  virtual bool WaitWithSteadyDeadline(keel::CondVar* cv, keel::Mutex* mu, time_point t) = 0;
};

class RealTimeSteadyClock : public SteadyClock {
 public:
  RealTimeSteadyClock();
  // Destroying it ends the process.
  ~RealTimeSteadyClock() override;

  keel::Time Now() override;
  void Sleep(keel::Duration d) override;
  void SleepUntil(keel::Time wakeup_time) override;
  bool AwaitWithDeadline(keel::Mutex* mu, const keel::Condition& cond,
                         keel::Time deadline) override;
  time_point SteadyNow() override;
  void SleepUntilSteady(time_point t) override;
  bool AwaitWithTimeout(keel::Mutex* mu, const keel::Condition& cond,
                        keel::Duration timeout) override;
  bool AwaitWithSteadyDeadline(keel::Mutex* mu, const keel::Condition& cond, time_point t) override;
  bool WaitWithTimeout(keel::CondVar* cv, keel::Mutex* mu, keel::Duration timeout) override;
  bool WaitWithDeadline(keel::CondVar* cv, keel::Mutex* mu, keel::Time deadline) override;
  bool WaitWithSteadyDeadline(keel::CondVar* cv, keel::Mutex* mu, time_point t) override;

 private:
  util::Clock* const clock_;  // not owned
};

// t - now as a duration in normal form.
keel::Duration SteadyDifference(SteadyClock::time_point t, SteadyClock::time_point now);

}  // namespace trimbel

#endif  // UTIL_TIME_STEADY_CLOCK_H_
