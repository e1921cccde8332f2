/*
 * Checks that a sleep nobody wakes reports kTimeout, and that another thread's WakeOne ends an
 * unlimited sleep once the flag is set under the lock.
 */
#include "platform/sync/wait_lock.h"

#include <thread>

#include "gtest/gtest.h"

namespace platform {
namespace {

TEST(WaitLock, TimesOutAndWakes) {
  WaitLock w;
  w.Lock();
  EXPECT_EQ(w.SleepCondition(1), WaitLock::kTimeout);
  w.Unlock();
  bool flag = false;
  std::thread t([&] {
    w.Lock();
    flag = true;
    w.WakeOne();
    w.Unlock();
  });
  w.Lock();
  while (!flag) EXPECT_NE(w.SleepCondition(WaitLock::kInfinite), WaitLock::kTimeout);
  w.Unlock();
  t.join();
}

}  // namespace
}  // namespace platform
