// The per-thread instant buffers: takes split at a number, across blocks;
// several threads merged by number; records of ended threads kept until a
// take; buffers that outlive their recorder; threads that record into
// several recorders.

#include "metricsrecorder/instant_buffers.h"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace drelm::orvik::metricsrecorder {
namespace {

InstantRecord WithEvent(int64_t event) {
  InstantRecord r;
  r.event = event;
  return r;
}

std::vector<int64_t> Events(const InstantBuffers::Taken& taken) {
  std::vector<int64_t> events;
  for (const InstantRecord* r : taken.records()) events.push_back(r->event);
  return events;
}

TEST(InstantBuffersTest, TakesWhatIsNumberedBelowTheLimitAcrossBlocks) {
  InstantBuffers buffers;
  std::atomic<int64_t> sequence{1};
  for (int64_t i = 0; i < 2000; ++i) {  // several blocks
    InstantRecord r = WithEvent(i);
    ASSERT_TRUE(buffers.Append(r, sequence));
  }
  EXPECT_EQ(buffers.Pending(), 2000);
  EXPECT_TRUE(buffers.HasPending());
  {
    InstantBuffers::Taken taken = buffers.Take(701, nullptr);  // numbers 1 to 700
    ASSERT_EQ(taken.records().size(), 700u);
    EXPECT_EQ(taken.records().front()->sequence, 1);
    EXPECT_EQ(taken.records().back()->sequence, 700);
  }
  EXPECT_EQ(buffers.Pending(), 1300);
  InstantBuffers::Taken rest = buffers.Take(sequence.load(), nullptr);
  ASSERT_EQ(rest.records().size(), 1300u);
  EXPECT_EQ(rest.records().front()->event, 700);
  EXPECT_EQ(rest.records().back()->event, 1999);
  EXPECT_EQ(buffers.Pending(), 0);
  EXPECT_FALSE(buffers.HasPending());
  EXPECT_TRUE(buffers.Take(sequence.load(), nullptr).records().empty());
}

TEST(InstantBuffersTest, ThreadsAndTheQueuesOwnRecordsMergeByNumber) {
  InstantBuffers buffers;
  std::atomic<int64_t> sequence{1};
  // Three threads take turns, so that the numbers interleave; the queue's
  // own records (already in order) join them.
  std::vector<InstantRecord> own;
  std::atomic<int> turn{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 600; ++i) {
        while (turn.load() % 4 != t) std::this_thread::yield();
        InstantRecord r = WithEvent(turn.load());
        ASSERT_TRUE(buffers.Append(r, sequence));
        ++turn;
      }
      // The threads end before the take: their records stay.
    });
  }
  for (int i = 0; i < 600; ++i) {
    while (turn.load() % 4 != 3) std::this_thread::yield();
    InstantRecord& r = own.emplace_back(WithEvent(turn.load()));
    r.sequence = sequence.fetch_add(1);
    ++turn;
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(buffers.Pending(), 1800);
  const std::vector<int64_t> events = Events(buffers.Take(sequence.load(), &own));
  ASSERT_EQ(events.size(), 2400u);
  for (size_t i = 0; i < events.size(); ++i) ASSERT_EQ(events[i], static_cast<int64_t>(i));
  EXPECT_FALSE(buffers.HasPending());
}

TEST(InstantBuffersTest, BuffersOutliveTheirRecorderAndThreadsMoveOn) {
  std::atomic<int64_t> sequence{1};
  auto first = std::make_unique<InstantBuffers>();
  auto second = std::make_unique<InstantBuffers>();
  std::atomic<int> step{0};
  std::thread thread([&] {
    // Into two at once, in turn.
    for (int i = 0; i < 10; ++i) {
      InstantRecord a = WithEvent(i);
      InstantRecord b = WithEvent(100 + i);
      ASSERT_TRUE(first->Append(a, sequence));
      ASSERT_TRUE(second->Append(b, sequence));
    }
    step = 1;
    while (step.load() != 2) std::this_thread::yield();
    // The first is gone, with the records it held; its successor (maybe at
    // the same address) gets a buffer of its own.
    InstantRecord c = WithEvent(7);
    ASSERT_TRUE(first->Append(c, sequence));
    InstantRecord d = WithEvent(110);
    ASSERT_TRUE(second->Append(d, sequence));
  });
  while (step.load() != 1) std::this_thread::yield();
  EXPECT_EQ(first->Pending(), 10);
  first.reset();
  first = std::make_unique<InstantBuffers>();
  step = 2;
  thread.join();
  EXPECT_EQ(Events(first->Take(sequence.load(), nullptr)), std::vector<int64_t>{7});
  const std::vector<int64_t> events = Events(second->Take(sequence.load(), nullptr));
  ASSERT_EQ(events.size(), 11u);
  EXPECT_EQ(events.front(), 100);
  EXPECT_EQ(events.back(), 110);
}

}  // namespace
}  // namespace drelm::orvik::metricsrecorder
