// A clock that moves only when a test moves it: wall time and steady time
// both start at values the test chooses and advance together with Advance.
// Waits with a deadline return false once the fake time reaches the
// deadline and true as soon as their condition holds (checked whenever the
// waited-on mutex is released, and every millisecond of real time), so a
// thread waiting for 60 fake seconds wakes when the test advances the clock
// or sets the flag it waits for.
//
//   mv_testing::FakeClock clock(keel::FromUnixSeconds(1000));
//   StartComponentThatWaits(&clock);
//   clock.WaitForWaiters(1);         // the component is waiting now
//   clock.Advance(keel::Seconds(60));
//
// Thread-safe.
#ifndef TESTING_FAKE_CLOCK_H_
#define TESTING_FAKE_CLOCK_H_

#include <atomic>
#include <cstdint>

#include "keel/synchronization/mutex.h"
#include "keel/time/time.h"
#include "util/time/steady_clock.h"

namespace mv_testing {

class FakeClock : public trimbel::SteadyClock {
 public:
  explicit FakeClock(keel::Time now = keel::FromUnixSeconds(1700000000),
                     int64_t steady_nanos = 1000000000);

  // Moves wall and steady time forward (a negative d moves them back).
  void Advance(keel::Duration d);
  // Sets the wall time only (a clock jump); steady time stays.
  void SetNow(keel::Time now);
  int64_t steady_nanos() const;

  // Blocks until at least n threads wait in AwaitWithDeadline (or another
  // wait of this clock) at once.
  void WaitForWaiters(int n) const;
  int waiters() const { return waiters_.load(); }
  // How many waits ended because their deadline (wall or steady) was
  // reached.
  int64_t deadlines_reached() const { return deadlines_reached_.load(); }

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
  mutable keel::Mutex mu_;
  keel::Time now_ KEEL_GUARDED_BY(mu_);
  int64_t steady_nanos_ KEEL_GUARDED_BY(mu_);
  std::atomic<int> waiters_{0};
  std::atomic<int64_t> deadlines_reached_{0};
};

}  // namespace mv_testing

#endif  // TESTING_FAKE_CLOCK_H_
