/*
 * Tests the rate limiters first as bare state objects, then through the log macros, and last under
 * contention from several threads. The macro tests send lines to a capturing sink only, so the
 * surviving texts show which iterations were logged. Each state object or macro statement keeps
 * its own budget, which is why the cases do not disturb one another.
 */
#include "keel/log/conditions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "keel/log/log.h"
#include "testing/log_matchers.h"

namespace keel::log_internal {
namespace {

using ::testing::ElementsAre;

TEST(LogConditionsTest, FirstN) {
  LogFirstNState none;
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(none.ShouldLog(0));
  LogFirstNState three;
  std::vector<bool> results;
  for (int i = 0; i < 6; ++i) results.push_back(three.ShouldLog(3));
  EXPECT_THAT(results, ElementsAre(true, true, true, false, false, false));
  LogFirstNState negative;
  // The count is widened to a signed 64-bit value before the comparison, so 0 < -1 is false; an
  // unsigned comparison would let the call through.
  EXPECT_FALSE(negative.ShouldLog(-1));
}

TEST(LogConditionsTest, EveryPow2) {
  LogEveryPow2State state;
  std::vector<int> logged;
  for (int call = 1; call <= 20; ++call) {
    if (state.ShouldLog()) logged.push_back(call);
  }
  EXPECT_THAT(logged, ElementsAre(1, 2, 4, 8, 16));
}

TEST(LogConditionsTest, EveryNSec) {
  LogEveryNSecState state;
  EXPECT_TRUE(state.ShouldLog(3600.0));
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(state.ShouldLog(3600.0));
  // A zero interval lets a call through as soon as the clock moved on.
  LogEveryNSecState zero;
  // The next log time starts at 0, so the first call passes once the clock reads above 0.
  EXPECT_TRUE(zero.ShouldLog(0.0));
  bool again = false;
  // A call on the same tick is refused because now must exceed the stored time, so the loop
  // retries until the clock advances and the bound keeps it finite.
  for (int i = 0; i < 1000000 && !again; ++i) again = zero.ShouldLog(0.0);
  EXPECT_TRUE(again);
}

TEST(LogConditionsTest, MacrosBuildOnlyTheChosenLines) {
  mv_testing::CapturingLogSink sink;
  int built = 0;
  auto count = [&built] { return ++built; };
  // Each text holds i followed by the build count, so "first 12" is i = 1 on the second build. A
  // final count of 3 proves that the seven refused iterations never evaluated count().
  for (int i = 0; i < 10; ++i) {
    LOG_FIRST_N(INFO, 3).ToSinkOnly(&sink) << "first " << i << count();
  }
  for (int i = 1; i <= 10; ++i) {
    LOG_EVERY_POW2(INFO).ToSinkOnly(&sink) << "pow2 " << i;
  }
  for (int i = 0; i < 10; ++i) {
    LOG_EVERY_N_SEC(INFO, 3600).ToSinkOnly(&sink) << "sec " << i;
  }
  for (int i = 0; i < 10; ++i) {
    // A false condition does not use up the budget.
    LOG_IF_FIRST_N(INFO, i >= 5, 2).ToSinkOnly(&sink) << "if " << i;
  }
  EXPECT_THAT(sink.texts(), ElementsAre("first 01", "first 12", "first 23", "pow2 1", "pow2 2",
                                        "pow2 4", "pow2 8", "sec 0", "if 5", "if 6"));
  EXPECT_EQ(built, 3);
}

TEST(LogConditionsTest, AnElseBindsToTheOuterIf) {
  mv_testing::CapturingLogSink sink;
  for (int i = 0; i < 4; ++i) {
    // The branches have no braces: if the macro expanded to a bare if, the else would attach to it
    // and the odd lines would be lost.
    if (i % 2 == 0)
      LOG_FIRST_N(INFO, 100).ToSinkOnly(&sink) << "even " << i;
    else
      LOG(INFO).ToSinkOnly(&sink) << "odd " << i;
  }
  EXPECT_THAT(sink.texts(), ElementsAre("even 0", "odd 1", "even 2", "odd 3"));
}

TEST(LogConditionsTest, LimitsHoldAcrossThreads) {
  LogFirstNState first;
  LogEveryPow2State pow2;
  LogEveryNSecState sec;
  std::atomic<int> first_count{0}, pow2_count{0}, sec_count{0};
  constexpr int kThreads = 8;
  constexpr int kCalls = 1024;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) {
        // All threads share the three state objects, so the totals below test the limits for the
        // whole process and not per thread.
        if (first.ShouldLog(100)) ++first_count;
        if (pow2.ShouldLog()) ++pow2_count;
        if (sec.ShouldLog(3600)) ++sec_count;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // The compare-exchange claims one slot per success, so exactly 100 of the 8192 calls win.
  EXPECT_EQ(first_count.load(), 100);
  // Powers of two up to 8 x 1024 = 2^13: 14 of them.
  EXPECT_EQ(pow2_count.load(), 14);
  // A thread that loses the exchange reloads the next log time, now an hour ahead, and returns
  // false.
  EXPECT_EQ(sec_count.load(), 1);
}

}  // namespace
}  // namespace keel::log_internal
