#include "drelmlog/cplusplus/store/in_memory_log_store.h"

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "drelmlog/cplusplus/proto/log_context_util.h"
#include "testing/log_matchers.h"
#include "testing/status_matchers.h"

namespace wireless_vistrel_drelm_drelmlog {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A context of its own for each test, so that tests sharing the process-wide
// registry never share a store by accident.
LogContext ContextNamed(const std::string& account) {
  LogContext context = cplusplus::proto::LogContextForLogSource(LogSourceEnum::MORVANE_RECORDER);
  context.set_account_name(account);
  return context;
}

std::unique_ptr<LogEvent> EventAt(int64_t time_ms) {
  auto event = std::make_unique<LogEvent>();
  event->set_event_time_ms(time_ms);
  event->set_source_extension("batch " + std::to_string(time_ms));
  return event;
}

std::vector<int64_t> Times(const LogEventSet& set) {
  std::vector<int64_t> times;
  for (const LogEvent& event : set.log_events()) times.push_back(event.event_time_ms());
  return times;
}

std::unique_ptr<LogEventSet> TakeSet(LogStore& store) {
  auto set = store.GetNextLogEventSet();
  EXPECT_OK(set);
  return set.ok() ? std::move(*set) : nullptr;
}

TEST(InMemoryLogStoreTest, EmptyStoreGivesOkWithoutSet) {
  InMemoryLogStore store({ContextNamed("empty"), 1000});
  auto set = store.GetNextLogEventSet();
  ASSERT_OK(set);
  EXPECT_EQ(*set, nullptr);
}

TEST(InMemoryLogStoreTest, SetsHoldTheOldestEventsAndRemovalForgetsOnlyThem) {
  InMemoryLogStore store({ContextNamed("sets"), 1000});
  for (int i = 0; i < 1500; ++i) ASSERT_OK(store.AddLogEvent(EventAt(i)));

  std::unique_ptr<LogEventSet> first = TakeSet(store);
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(first->log_events().size(), 1000u);
  EXPECT_THAT(first->serialized_log_events(), IsEmpty());
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(first->log_events()[i].event_time_ms(), i);
  EXPECT_EQ(first->log_events()[7].source_extension(), "batch 7");
  // The events stay stored until the set is removed.
  EXPECT_EQ(store.SizeForTesting(), 1500u);

  // Added while the set is out: later ids, not in the set, kept by removal.
  ASSERT_OK(store.AddLogEvent(EventAt(1500)));
  store.RemoveLogEventSet(std::move(first));
  EXPECT_EQ(store.SizeForTesting(), 501u);

  std::unique_ptr<LogEventSet> second = TakeSet(store);
  ASSERT_NE(second, nullptr);
  ASSERT_EQ(second->log_events().size(), 501u);
  EXPECT_EQ(second->log_events().front().event_time_ms(), 1000);
  EXPECT_EQ(second->log_events().back().event_time_ms(), 1500);
}

TEST(InMemoryLogStoreTest, OverlappingSetsHoldDifferentEventsAndRemovalErasesNothingTwice) {
  InMemoryLogStore store({ContextNamed("overlap"), 2});
  for (int i = 0; i < 3; ++i) ASSERT_OK(store.AddLogEvent(EventAt(i)));
  // Two uploads at once never take the same events: the second takes what
  // the first does not hold, and a third finds nothing left.
  std::unique_ptr<LogEventSet> a = TakeSet(store);
  std::unique_ptr<LogEventSet> b = TakeSet(store);
  EXPECT_THAT(Times(*a), ElementsAre(0, 1));
  EXPECT_THAT(Times(*b), ElementsAre(2));
  auto none = store.GetNextLogEventSet();
  ASSERT_OK(none);
  EXPECT_EQ(*none, nullptr);
  // A set given up without removal hands its events back, in their place.
  b.reset();
  std::unique_ptr<LogEventSet> again = TakeSet(store);
  EXPECT_THAT(Times(*again), ElementsAre(2));
  store.RemoveLogEventSet(std::move(a));
  store.RemoveLogEventSet(std::move(again));
  EXPECT_EQ(store.SizeForTesting(), 0u);

  // Removing what is gone already, or a null set, changes nothing.
  ASSERT_OK(store.AddLogEvent(EventAt(3)));
  std::unique_ptr<LogEventSet> c = TakeSet(store);
  std::unique_ptr<LogEventSet> split = c->SplitOffNewerHalf();
  EXPECT_EQ(split, nullptr);  // one event: nothing to split
  store.RemoveLogEventSet(std::move(c));
  store.RemoveLogEventSet(nullptr);
  EXPECT_EQ(store.SizeForTesting(), 0u);
}

// Halves of a set are sets of the store in their own right: each is removed
// or handed back on its own.
TEST(InMemoryLogStoreTest, SplitHalvesAreRemovedOrHandedBackOnTheirOwn) {
  InMemoryLogStore store({ContextNamed("split"), 10});
  for (int i = 0; i < 5; ++i) ASSERT_OK(store.AddLogEvent(EventAt(i)));
  std::unique_ptr<LogEventSet> older = TakeSet(store);
  std::unique_ptr<LogEventSet> newer = older->SplitOffNewerHalf();
  ASSERT_NE(newer, nullptr);
  EXPECT_THAT(Times(*older), ElementsAre(0, 1));
  EXPECT_THAT(Times(*newer), ElementsAre(2, 3, 4));
  store.RemoveLogEventSet(std::move(older));
  newer.reset();
  EXPECT_THAT(Times(*TakeSet(store)), ElementsAre(2, 3, 4));
}

// A set holds the stored events themselves: one handed back, whole or in
// halves, leaves each event as it was stored.
TEST(InMemoryLogStoreTest, HandedBackEventsAreWhole) {
  InMemoryLogStore store({ContextNamed("lent"), 10});
  for (int i = 0; i < 5; ++i) ASSERT_OK(store.AddLogEvent(EventAt(i)));
  for (int round = 0; round < 2; ++round) {
    std::unique_ptr<LogEventSet> older = TakeSet(store);
    std::unique_ptr<LogEventSet> newer = round == 0 ? older->SplitOffNewerHalf() : nullptr;
    newer.reset();
    older.reset();
  }
  std::unique_ptr<LogEventSet> all = TakeSet(store);
  ASSERT_EQ(all->log_events().size(), 5u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(all->log_events()[i].SerializeAsString(), EventAt(i)->SerializeAsString()) << i;
  }
  EXPECT_EQ(store.SizeForTesting(), 5u);
}

TEST(InMemoryLogStoreTest, ASetSizeOfZeroStillTakesOneEvent) {
  InMemoryLogStore store({ContextNamed("zero"), 0});
  ASSERT_OK(store.AddLogEvent(EventAt(1)));
  ASSERT_OK(store.AddLogEvent(EventAt(2)));
  EXPECT_THAT(Times(*TakeSet(store)), ElementsAre(1));
}

// Ids are 64-bit: passing the largest 32-bit id neither wraps onto a stored
// event nor drops the new one.
TEST(InMemoryLogStoreTest, IdsPastThirtyTwoBitsKeepEveryEventInOrder) {
  InMemoryLogStore store({ContextNamed("ids"), 10});
  ASSERT_OK(store.AddLogEvent(EventAt(0)));  // id 0 stays stored
  store.SetNextIdForTesting(std::numeric_limits<uint32_t>::max());
  for (int i = 1; i <= 3; ++i) ASSERT_OK(store.AddLogEvent(EventAt(i)));
  auto* set = static_cast<InMemoryLogEventSet*>(TakeSet(store).release());
  std::unique_ptr<LogEventSet> owned(set);
  EXPECT_THAT(Times(*set), ElementsAre(0, 1, 2, 3));
  EXPECT_THAT(set->ids(),
              ElementsAre(0u, 0xffffffffu, uint64_t{0x100000000}, uint64_t{0x100000001}));

  // A clash of ids (only reachable through the test hook) moves the new
  // event to the next free id instead of dropping it.
  store.SetNextIdForTesting(0);
  ASSERT_OK(store.AddLogEvent(EventAt(4)));
  EXPECT_EQ(store.SizeForTesting(), 5u);
}

TEST(InMemoryLogStoreTest, ForeignSetsAreIgnoredWithAnErrorLine) {
  class OtherSet : public LogEventSet {
   public:
    const std::vector<LogEvent>& log_events() const override { return events_; }
    const std::vector<std::string>& serialized_log_events() const override { return bytes_; }

   private:
    std::vector<LogEvent> events_;
    std::vector<std::string> bytes_;
  };
  InMemoryLogStore store({ContextNamed("foreign"), 10});
  ASSERT_OK(store.AddLogEvent(EventAt(1)));
  mv_testing::ScopedLogCapture capture;
  store.RemoveLogEventSet(std::make_unique<OtherSet>());
  EXPECT_EQ(store.SizeForTesting(), 1u);
  EXPECT_THAT(capture.texts(),
              ElementsAre("Ignoring a log event set that no in-memory log store handed out."));
}

TEST(InMemoryLogStoreDeathTest, SetsOfUnequalLengthsAreFatal) {
  EXPECT_DEATH(InMemoryLogEventSet(std::vector<LogEvent>(2), std::vector<uint64_t>(1)),
               "Check failed: log_events.size\\(\\) == ids.size\\(\\) The size of log_event "
               "does not march the size of ids");
}

TEST(InMemoryLogStoreRegistryTest, OneStorePerSerializedContext) {
  auto first = InMemoryLogStore::GetOrCreate({ContextNamed("registry"), 1000});
  auto again = InMemoryLogStore::GetOrCreate({ContextNamed("registry"), 2});
  ASSERT_OK(first);
  ASSERT_OK(again);
  EXPECT_EQ(*first, *again);
  // The known store took the new set size.
  for (int i = 0; i < 3; ++i) ASSERT_OK((*first)->AddLogEvent(EventAt(i)));
  EXPECT_THAT(Times(*TakeSet(**first)), ElementsAre(0, 1));
  EXPECT_EQ((*first)->GetLogContext().account_name(), "registry");

  // Present-but-empty and absent account names serialize differently.
  LogContext absent = ContextNamed("");
  absent.clear_account_name();
  auto with_empty = InMemoryLogStore::GetOrCreate({ContextNamed(""), 1000});
  auto without = InMemoryLogStore::GetOrCreate({absent, 1000});
  ASSERT_OK(with_empty);
  ASSERT_OK(without);
  EXPECT_NE(*with_empty, *without);
  EXPECT_NE(*with_empty, *first);
  EXPECT_FALSE((*without)->GetLogContext().has_account_name());
}

TEST(InMemoryLogStoreRegistryTest, ConcurrentCallsForANewContextGetTheSameStore) {
  std::vector<LogStore*> seen(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&seen, t] {
      auto store = InMemoryLogStore::GetOrCreate({ContextNamed("race"), 1000});
      seen[t] = store.ok() ? *store : nullptr;
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_NE(seen[0], nullptr);
  for (LogStore* store : seen) EXPECT_EQ(store, seen[0]);
}

TEST(InMemoryLogStoreTest, UpdateConfigRefusesAnotherContext) {
  InMemoryLogStore store({ContextNamed("update"), 1000});
  mv_testing::ScopedLogCapture capture;
  store.UpdateConfig({ContextNamed("someone else"), 1});
  EXPECT_THAT(capture.texts(),
              ElementsAre("Updating a log store config with different log context."));
  EXPECT_EQ(store.GetLogContext().account_name(), "update");
  for (int i = 0; i < 3; ++i) ASSERT_OK(store.AddLogEvent(EventAt(i)));
  EXPECT_EQ(TakeSet(store)->log_events().size(), 3u);  // still 1000 per set

  store.UpdateConfig({ContextNamed("update"), 1});
  EXPECT_EQ(TakeSet(store)->log_events().size(), 1u);
}

// Writers add while uploaders take and remove sets: every event is delivered
// exactly once (overlapping uploads never take one event both) and the
// store ends empty.
TEST(InMemoryLogStoreTest, ConcurrentAddersAndUploadersDeliverEveryEvent) {
  constexpr int kWriters = 4;
  constexpr int kPerWriter = 2000;
  InMemoryLogStore store({ContextNamed("concurrent"), 100});
  std::atomic<int> writers_left{kWriters};
  std::vector<std::set<int64_t>> delivered(2);

  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        EXPECT_OK(store.AddLogEvent(EventAt(int64_t{w} * kPerWriter + i)));
      }
      writers_left.fetch_sub(1);
    });
  }
  for (int u = 0; u < 2; ++u) {
    threads.emplace_back([&, u] {
      for (;;) {
        const bool last_round = writers_left.load() == 0;
        auto set = store.GetNextLogEventSet();
        ASSERT_OK(set);
        if (*set == nullptr) {
          if (last_round) return;
          std::this_thread::yield();
          continue;
        }
        for (const LogEvent& event : (*set)->log_events()) {
          delivered[u].insert(event.event_time_ms());
        }
        store.RemoveLogEventSet(std::move(*set));
      }
    });
  }
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(store.SizeForTesting(), 0u);
  std::set<int64_t> all = delivered[0];
  all.insert(delivered[1].begin(), delivered[1].end());
  EXPECT_EQ(all.size(), size_t{kWriters} * kPerWriter);
  EXPECT_EQ(delivered[0].size() + delivered[1].size(), size_t{kWriters} * kPerWriter);
}

}  // namespace
}  // namespace wireless_vistrel_drelm_drelmlog
