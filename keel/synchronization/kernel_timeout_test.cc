/*
 * Checks the raw encoding of KernelTimeout and its conversion to milliseconds. One test covers
 * values without a deadline, clamping and the clock bit; the other compares remaining times, with
 * bounds where the running clock makes the exact number unpredictable.
 */
#include "keel/synchronization/kernel_timeout.h"

#include <limits>

#include "gtest/gtest.h"
#include "keel/time/clock.h"

namespace keel::synchronization_internal {
namespace {

TEST(KernelTimeout, Encodings) {
  EXPECT_FALSE(KernelTimeout::Never().has_timeout());
  EXPECT_EQ(KernelTimeout::Never().RawForTesting(), ~uint64_t{0});
  EXPECT_FALSE(KernelTimeout(InfiniteFuture()).has_timeout());
  EXPECT_FALSE(KernelTimeout(InfiniteDuration()).has_timeout());
  EXPECT_FALSE(KernelTimeout(FromUnixNanos(std::numeric_limits<int64_t>::max())).has_timeout());
  // The clock bit is 0 for an absolute time, so the word is the nanoseconds shifted left by one:
  // 12345 gives 24690.
  EXPECT_EQ(KernelTimeout(FromUnixNanos(12345)).RawForTesting(), uint64_t{12345} * 2);
  // Times before the epoch are clamped to it, which encodes as 0 and is still a deadline.
  EXPECT_EQ(KernelTimeout(InfinitePast()).RawForTesting(), 0u);
  EXPECT_TRUE(KernelTimeout(FromUnixNanos(5)).is_absolute_timeout());
  KernelTimeout rel(Seconds(1));
  EXPECT_TRUE(rel.is_relative_timeout());
  EXPECT_EQ(rel.RawForTesting() & 1, 1u);
  // Beyond the int64 range of the monotonic clock: no deadline.
  EXPECT_FALSE(
      KernelTimeout(Seconds(std::numeric_limits<int64_t>::max() / 1000000000)).has_timeout());
}

TEST(KernelTimeout, MillisecondsFromNow) {
  EXPECT_EQ(KernelTimeout::Never().MillisecondsFromNow(), 0xFFFFFFFFu);
  EXPECT_EQ(KernelTimeout(Now() - Seconds(1)).MillisecondsFromNow(), 0u);
  EXPECT_EQ(KernelTimeout(-Seconds(1)).MillisecondsFromNow(), 0u);
  EXPECT_EQ(KernelTimeout(ZeroDuration()).MillisecondsFromNow(), 0u);
  // 1 ns away rounds up to 1 ms (unless it already passed).
  EXPECT_LE(KernelTimeout(Nanoseconds(1)).MillisecondsFromNow(), 1u);
  // About 100 ms may pass between the two clock reads before the lower bound fails.
  const uint32_t ms = KernelTimeout(Seconds(10)).MillisecondsFromNow();
  EXPECT_GT(ms, 9900u);
  EXPECT_LE(ms, 10000u);
  // More than 2^32 ms left does not fit.
  EXPECT_EQ(KernelTimeout(Hours(24 * 365)).MillisecondsFromNow(), 0xFFFFFFFFu);
  EXPECT_EQ(KernelTimeout(Now() + Hours(24 * 365)).MillisecondsFromNow(), 0xFFFFFFFFu);
}

}  // namespace
}  // namespace keel::synchronization_internal
