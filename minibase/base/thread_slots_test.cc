/*
 * Tests slot destructors by letting short-lived threads exit and reading the events they logged,
 * and tests the recursive lock with a second thread. Each join makes sure the exit work is done
 * before the main thread looks at the results.
 */
#include "minibase/base/thread_slots.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "minibase/base/critical_section_lock.h"

namespace base {
namespace {

// Globals, because a slot destructor is a plain function pointer and its lambda can capture
// nothing.
std::vector<int>* g_events = nullptr;
int g_slot_a = 0;
int g_slot_b = 0;
int g_again_left = 0;

TEST(ThreadSlotsTest, DestructorsRunAtThreadExitHighestSlotFirst) {
  std::vector<int> events;
  g_events = &events;
  g_slot_a =
      AllocateThreadSlot([](void* value) { g_events->push_back(*static_cast<int*>(value)); });
  g_slot_b = AllocateThreadSlot([](void* value) {
    g_events->push_back(*static_cast<int*>(value));
    // A destructor that stores again is run again in a later pass.
    static int again = 30;
    if (g_again_left-- > 0) SetThreadSlotValue(g_slot_b, &again);
  });
  ASSERT_GT(g_slot_a, 0);
  ASSERT_GT(g_slot_b, g_slot_a);
  static int a = 1, b = 2;
  g_again_left = 2;
  std::thread([] {
    EXPECT_EQ(GetThreadSlotValue(g_slot_a), nullptr);
    EXPECT_TRUE(SetThreadSlotValue(g_slot_a, &a));
    EXPECT_TRUE(SetThreadSlotValue(g_slot_b, &b));
    EXPECT_EQ(GetThreadSlotValue(g_slot_b), &b);
  }).join();
  // The first pass logs 2, stores 30 again, then logs 1. The second logs 30 and stores it once
  // more, the third logs 30 with no stores left, and the fourth finds nothing and ends the loop.
  EXPECT_EQ(events, (std::vector<int>{2, 1, 30, 30}));

  // A thread that never stored anything runs no destructor.
  events.clear();
  std::thread([] { EXPECT_EQ(GetThreadSlotValue(g_slot_a), nullptr); }).join();
  EXPECT_TRUE(events.empty());
  EXPECT_FALSE(SetThreadSlotValue(0, &a));
  // 255 is a valid number but has not been handed out, so the store is refused.
  EXPECT_FALSE(SetThreadSlotValue(255, &a));
}

TEST(CriticalSectionLockTest, IsRecursiveForItsOwner) {
  CriticalSectionLock lock;
  std::atomic<int> counter{0};
  lock.Acquire();
  lock.Acquire();
  std::thread other([&] {
    lock.Acquire();
    counter = 1;
    lock.Release();
  });
  lock.Release();
  // Two acquires need two releases, so the other thread cannot have passed its own Acquire yet.
  EXPECT_EQ(counter.load(), 0);  // still held once
  lock.Release();
  other.join();
  EXPECT_EQ(counter.load(), 1);
}

}  // namespace
}  // namespace base
