// Session ids, the session counter, the invariants hand-over, the steady
// clock singleton and the saturating steady-time arithmetic.

#include "metricsrecorder/session.h"

#include <limits>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "keel/time/time.h"
#include "protos/net/tessera/proto/descriptor.pb.h"

namespace drelm::orvik::metricsrecorder {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(SessionTest, IdsAreThirtySixLowercaseLetters) {
  BaseSessionIdGenerator generator;
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = generator.Generate();
    ASSERT_EQ(id.size(), 36u);
    for (char c : id) ASSERT_TRUE(c >= 'a' && c <= 'z') << id;
    seen.insert(id);
  }
  // With 26 choices for each of 36 letters, a repeat among 200 ids would point to a broken
  // generator and not to chance.
  EXPECT_EQ(seen.size(), 200u);
}

TEST(SessionTest, HoldsIdStartTimeAndInvariants) {
  auto invariants = std::make_unique<tessera::FileDescriptorProto>();
  invariants->set_name("machine");
  // Kept before the move, so the checks below can show that the very same object is handed along
  // and not a copy.
  tessera::Message* raw = invariants.get();
  const keel::Time start = keel::FromUnixMillis(1500);
  Session session("abc", start, std::move(invariants));
  EXPECT_EQ(session.id(), "abc");
  EXPECT_EQ(session.start_time(), start);
  EXPECT_EQ(session.invariants(), raw);

  // Handing over leaves the old session without invariants.
  Session next("def", start, session.ReleaseInvariants());
  EXPECT_EQ(session.invariants(), nullptr);
  EXPECT_EQ(next.invariants(), raw);
}

TEST(SessionTest, CounterCountsFromZeroAcrossThreads) {
  Session session("s", keel::UnixEpoch(), nullptr);
  EXPECT_EQ(session.NextCounterValue(), 0);
  EXPECT_EQ(session.NextCounterValue(), 1);
  std::vector<std::thread> threads;
  // One vector per thread, all created before the threads start, so the threads share nothing but
  // the session and need no lock here.
  std::vector<std::vector<int64_t>> drawn(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i)
        drawn[static_cast<size_t>(t)].push_back(session.NextCounterValue());
    });
  }
  // The vectors may be read only after every thread has finished.
  for (auto& th : threads) th.join();
  std::set<int64_t> all;
  for (const auto& d : drawn) all.insert(d.begin(), d.end());
  // The two draws above took 0 and 1, so the threads' 4 x 1000 draws must be 2 to 4001. A set of
  // 4000 distinct values with these ends has neither a gap nor a duplicate.
  EXPECT_EQ(all.size(), 4000u);
  EXPECT_EQ(*all.begin(), 2);
  EXPECT_EQ(*all.rbegin(), 4001);
}

TEST(SessionTest, SteadyClockIsOneProcessWideClock) {
  trimbel::SteadyClock* clock = GetRealTimeSteadyClock();
  ASSERT_NE(clock, nullptr);
  EXPECT_EQ(clock, GetRealTimeSteadyClock());
  const int64_t a = SteadyNowNanos(clock);
  const int64_t b = SteadyNowNanos(clock);
  // Equal readings are allowed, since the clock may not advance between two calls.
  EXPECT_LE(a, b);
}

struct AddCase {
  int64_t t;
  keel::Duration d;
  int64_t expected;
};

TEST(SessionTest, AddDurationToSteadyTimeSaturates) {
  // Covers plain sums, such as 100 + 3 microseconds = 3100, a sum that lands on the limit without
  // overflowing (kMax - 1 plus 1), sums that pass either limit, and infinite durations, which end
  // at the limit of their sign.
  const AddCase cases[] = {
      {0, keel::Milliseconds(kMax), kMax},  {5, keel::Nanoseconds(-10), -5},
      {100, keel::Microseconds(3), 3100},   {kMax - 1, keel::Nanoseconds(1), kMax},
      {kMax, keel::Nanoseconds(1), kMax},   {kMin + 1, keel::Nanoseconds(-1), kMin},
      {kMin, keel::Nanoseconds(-5), kMin},  {0, keel::InfiniteDuration(), kMax},
      {0, -keel::InfiniteDuration(), kMin}, {42, keel::ZeroDuration(), 42},
  };
  for (const AddCase& c : cases) {
    EXPECT_EQ(AddDurationToSteadyTime(c.t, c.d), c.expected) << c.t;
  }
}

TEST(SessionTest, SteadyTimeDifference) {
  EXPECT_EQ(SteadyTimeDifference(4000000, 1000000), keel::Milliseconds(3));
  EXPECT_EQ(SteadyTimeDifference(1000000, 4000000), keel::Milliseconds(-3));
  EXPECT_EQ(SteadyTimeDifference(5, 5), keel::ZeroDuration());
  // The true difference is kMax + 1, one more than int64 holds, so it stays at kMax; the next line
  // is the mirror case, where kMin - 1 stays at kMin.
  EXPECT_EQ(SteadyTimeDifference(kMax, -1), keel::Nanoseconds(kMax));
  EXPECT_EQ(SteadyTimeDifference(kMin, 1), keel::Nanoseconds(kMin));
}

}  // namespace
}  // namespace drelm::orvik::metricsrecorder
