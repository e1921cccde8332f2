/*
 * Checks the real-time clocks against the real passage of time, so upper bounds allow for
 * scheduling delay and lower bounds stop a millisecond short of the requested wait. Timed waits
 * are entered with the mutex held and must return with it held. The steady clocks used for waiting
 * sit in function-local statics and are left undeleted, because their destructor aborts.
 */
#include "util/time/clock.h"

#include <atomic>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "keel/time/clock.h"
#include "util/time/steady_clock.h"

namespace util {
namespace {

TEST(RealClock, OneObjectAcrossThreads) {
  std::vector<Clock*> seen(8);
  std::vector<std::thread> threads;
  // Each thread writes its own slot of a vector sized beforehand, so the writes need no lock; the
  // joins make them visible to the comparison below.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&seen, i] { seen[i] = Clock::RealClock(); });
  for (auto& t : threads) t.join();
  for (Clock* c : seen) EXPECT_EQ(c, Clock::RealClock());
  EXPECT_LT(keel::AbsDuration(Clock::RealClock()->Now() - keel::Now()), keel::Milliseconds(50));
}

TEST(RealClock, SleepUntilThePastReturnsAtOnce) {
  Clock* clock = Clock::RealClock();
  const keel::Time start = keel::Now();
  clock->SleepUntil(start - keel::Seconds(10));
  clock->SleepUntil(keel::InfinitePast());
  clock->Sleep(-keel::Seconds(1));
  EXPECT_LT(keel::Now() - start, keel::Milliseconds(500));
  // The 20 ms count from here, while the check below measures from the earlier start, so the
  // elapsed time can only be longer.
  clock->SleepUntil(keel::Now() + keel::Milliseconds(20));
  EXPECT_GE(keel::Now() - start, keel::Milliseconds(19));
}

TEST(RealClock, AwaitWithDeadline) {
  Clock* clock = Clock::RealClock();
  keel::Mutex mu;
  bool flag = false;
  mu.Lock();
  EXPECT_FALSE(
      clock->AwaitWithDeadline(&mu, keel::Condition(&flag), keel::Now() - keel::Seconds(1)));
  mu.AssertHeld();
  // mu is still held here, so the thread can set flag only after the wait below has released it.
  // With no deadline in reach, that change is what ends the wait.
  std::thread t([&] {
    keel::SleepFor(keel::Milliseconds(10));
    keel::MutexLock l(&mu);
    flag = true;
  });
  EXPECT_TRUE(clock->AwaitWithDeadline(&mu, keel::Condition(&flag), keel::InfiniteFuture()));
  mu.Unlock();
  t.join();
}

using RealClockDeathTest = ::testing::Test;

TEST(RealClockDeathTest, DestroyingIsFatal) {
  EXPECT_DEATH(delete Clock::RealClock(),
               "clock\\.cc:[0-9]+\\] RealTimeClock should never be destroyed");
  EXPECT_DEATH(
      {
        auto* steady = new trimbel::RealTimeSteadyClock;
        delete steady;
      },
      "");
}

TEST(SteadyDifference, NormalForm) {
  using trimbel::SteadyClock;
  using trimbel::SteadyDifference;
  const SteadyClock::time_point base(std::chrono::seconds(100));
  EXPECT_EQ(SteadyDifference(base + std::chrono::nanoseconds(1500000000), base),
            keel::Milliseconds(1500));
  // -1.5 s truncates to -1 s with -0.5 s left over, which reaches the branch that borrows a
  // second: -2 s plus 0.5 s.
  EXPECT_EQ(SteadyDifference(base - std::chrono::nanoseconds(1500000000), base),
            -keel::Milliseconds(1500));
  EXPECT_EQ(SteadyDifference(base, base), keel::ZeroDuration());
}

TEST(RealTimeSteadyClock, WaitsAndSleeps) {
  static auto* clock = new trimbel::RealTimeSteadyClock;  // never destroyed
  const auto start = clock->SteadyNow();
  clock->SleepUntilSteady(start - std::chrono::seconds(5));
  clock->SleepUntilSteady(start);
  clock->SleepUntilSteady(start + std::chrono::milliseconds(15));
  EXPECT_GE(clock->SteadyNow() - start, std::chrono::milliseconds(14));

  keel::Mutex mu;
  keel::CondVar cv;
  bool never = false;
  keel::MutexLock l(&mu);
  EXPECT_FALSE(clock->AwaitWithTimeout(&mu, keel::Condition(&never), keel::Milliseconds(5)));
  EXPECT_FALSE(clock->AwaitWithSteadyDeadline(&mu, keel::Condition(&never), clock->SteadyNow()));
  // Nobody signals cv, so these three waits end by timing out. They report that as true, the
  // opposite sense of the Await calls above.
  EXPECT_TRUE(clock->WaitWithTimeout(&cv, &mu, keel::Milliseconds(5)));
  EXPECT_TRUE(clock->WaitWithDeadline(&cv, &mu, clock->Now() + keel::Milliseconds(5)));
  EXPECT_TRUE(
      clock->WaitWithSteadyDeadline(&cv, &mu, clock->SteadyNow() + std::chrono::milliseconds(5)));
  mu.AssertHeld();
  EXPECT_LT(keel::AbsDuration(clock->Now() - keel::Now()), keel::Milliseconds(50));
}

TEST(RealTimeSteadyClock, WaitReturnsFalseWhenSignalled) {
  static auto* clock = new trimbel::RealTimeSteadyClock;
  keel::Mutex mu;
  keel::CondVar cv;
  bool waiting = false;
  bool timed_out = true;
  std::thread t([&] {
    keel::MutexLock l(&mu);
    waiting = true;
    timed_out = clock->WaitWithTimeout(&cv, &mu, keel::Seconds(60));
  });
  for (;;) {
    keel::MutexLock l(&mu);
    // waiting is set under mu, and the other thread gives mu up only inside its wait. Seeing it
    // true with mu held means that thread is already waiting on cv, so the signal can't be lost.
    if (waiting) {
      cv.Signal();
      break;
    }
  }
  t.join();
  EXPECT_FALSE(timed_out);
}

}  // namespace
}  // namespace util
