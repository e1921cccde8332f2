/*
 * Follows weak references from creation to the referent's death: what Acquire returns before and
 * after, which allocator the proxy uses, what happens to an unowned referent, and two races. Node
 * reports its destruction through a counter and a flag, and CountingAllocator shows how many
 * blocks are out, so the object's end can be told from the proxy's. The race tests line threads up
 * on a latch and repeat, since one round may miss the overlap.
 */
#include "yarl/base/weakreferent.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "testing/latch.h"
#include "testing/stderr_capture.h"
#include "yarl/base/test_allocator.h"

namespace yarl::base {
namespace {

class Node : public WeakReferent {
 public:
  explicit Node(std::atomic<int>* destroyed = nullptr) : destroyed_(destroyed) {}
  // Clearing the flag first lets the revival test recognise a node whose destruction has begun.
  ~Node() override {
    alive_.store(false);
    if (destroyed_ != nullptr) destroyed_->fetch_add(1);
  }
  bool alive() const { return alive_.load(); }

 private:
  std::atomic<int>* const destroyed_;
  std::atomic<bool> alive_{true};
};

TEST(WeakReferentPtr, AcquiresWhileTheReferentLivesAndNothingAfter) {
  std::atomic<int> destroyed{0};
  ReferentPtr<Node> strong(new Node(&destroyed));
  WeakReferentPtr<Node> weak(strong);
  EXPECT_EQ(strong->GetRefCount(), 1);  // a weak reference adds no count
  {
    ReferentPtr<Node> acquired = weak.Acquire();
    EXPECT_EQ(acquired.Get(), strong.Get());
    EXPECT_EQ(strong->GetRefCount(), 2);
  }
  EXPECT_EQ(strong->GetRefCount(), 1);
  strong.Reset();
  EXPECT_EQ(destroyed.load(), 1);
  EXPECT_FALSE(weak.Acquire());
  EXPECT_FALSE(weak.IsEmpty());  // still holds the proxy
  weak.Reset();
  EXPECT_TRUE(weak.IsEmpty());
  EXPECT_FALSE(weak.Acquire());
}

TEST(WeakReferentPtr, ProxyComesFromTheReferentsAllocatorAndGoesWithTheLastWeakReference) {
  AllocatorPtr allocator(new CountingAllocator);
  auto* counting = static_cast<CountingAllocator*>(allocator.Get());
  ReferentPtr<Node> strong(new (allocator) Node);
  EXPECT_EQ(counting->allocations(), 1);
  EXPECT_EQ(strong->GetProxyForTesting(), nullptr);  // made lazily
  WeakReferentPtr<Node> first(strong.Get());
  WeakReferentPtr<Node> second = first;
  EXPECT_EQ(counting->allocations(), 2);
  // This borrowed pointer stays usable after strong is reset, because first and second still count
  // the proxy. Its count goes from 3 to 2, 1 and 0 in the three resets below.
  WeakReferent::Proxy* proxy = strong->GetProxyForTesting();
  ASSERT_NE(proxy, nullptr);
  EXPECT_EQ(proxy->GetRefCount(), 3);  // the referent's and two weak ones

  strong.Reset();
  EXPECT_EQ(counting->live(), 1);  // the object is freed, not the proxy
  EXPECT_FALSE(proxy->HasReferent());
  first.Reset();
  EXPECT_EQ(counting->live(), 1);
  second.Reset();
  EXPECT_EQ(counting->live(), 0);
  EXPECT_EQ(counting->deallocations(), 2);
}

TEST(WeakReferentPtr, UnownedReferentIsLoggedAndDeleted) {
  std::atomic<int> destroyed{0};
  auto* unowned = new Node(&destroyed);
  mv_testing::StderrCapture capture;
  // The node's count is 0 here. Making the reference raises it to 1 and drops it again, which
  // deletes the node, so unowned dangles from this line on while weak keeps a proxy without a
  // referent.
  WeakReferentPtr<Node> weak(unowned);
  const std::string& err = capture.Stop();
  EXPECT_THAT(err, testing::MatchesRegex("ERROR \\[yarl/base/weakreferent\\.cc:[0-9]+\\] Input "
                                         "pointer was not owned by a ReferentPtr and will be "
                                         "deleted\n"));
  EXPECT_EQ(destroyed.load(), 1);
  EXPECT_FALSE(weak.Acquire());
  EXPECT_FALSE(weak.IsEmpty());
}

TEST(WeakReferentPtr, RacingFirstWeakReferencesShareOneProxy) {
  constexpr int kThreads = 8;
  for (int round = 0; round < 50; ++round) {
    AllocatorPtr allocator(new CountingAllocator);
    auto* counting = static_cast<CountingAllocator*>(allocator.Get());
    ReferentPtr<Node> strong(new (allocator) Node);
    std::vector<WeakReferentPtr<Node>> weaks(kThreads);
    mv_testing::Latch start(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      // Each thread's copy holds a count of the node, and each thread writes its own element of
      // weaks, as one WeakReferentPtr must not be changed by two threads at once.
      threads.emplace_back([&, i, copy = strong] {
        start.arrive_and_wait();
        weaks[i].Reset(copy.Get());
      });
    }
    for (std::thread& t : threads) t.join();
    // The object and exactly one proxy are left; every loser was freed.
    EXPECT_EQ(counting->live(), 2);
    WeakReferent::Proxy* proxy = strong->GetProxyForTesting();
    ASSERT_NE(proxy, nullptr);
    // Eight weak references and the referent's own count make 9.
    EXPECT_EQ(proxy->GetRefCount(), kThreads + 1);
    for (const auto& weak : weaks) EXPECT_EQ(weak.Acquire().Get(), strong.Get());
  }
}

// Acquire racing with the release of the last counted reference either
// returns a live object or nothing; it never brings a dying one back.
TEST(WeakReferentPtr, AcquireNeverRevivesADyingReferent) {
  for (int round = 0; round < 400; ++round) {
    std::atomic<int> destroyed{0};
    ReferentPtr<Node> strong(new Node(&destroyed));
    WeakReferentPtr<Node> weak(strong);
    mv_testing::Latch start(2);
    std::thread releaser([&] {
      start.arrive_and_wait();
      strong.Reset();
    });
    start.arrive_and_wait();
    bool saw_empty = false;
    while (!saw_empty) {
      // If the releaser resets strong while acquired is held, the node lives on until the end of
      // this iteration and dies on this thread; the next Acquire is then empty.
      ReferentPtr<Node> acquired = weak.Acquire();
      if (!acquired) {
        saw_empty = true;
      } else {
        EXPECT_TRUE(acquired->alive());
      }
    }
    // Acquire can come back empty before the releaser has finished destroying the node, so the
    // counter is read only after the join.
    releaser.join();
    EXPECT_EQ(destroyed.load(), 1);
    EXPECT_FALSE(weak.Acquire());
  }
}

}  // namespace
}  // namespace yarl::base
