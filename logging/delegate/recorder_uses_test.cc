// RecorderUse and UsesInProgress: a snapshot waits for the uses in progress
// when it was taken (nested ones count once), not for later ones, not for
// the taking thread's own, and not for threads that have ended.

#include "logging/delegate/recorder_uses.h"

#include <atomic>
#include <thread>

#include "gtest/gtest.h"

namespace morvane::logging::delegate {
namespace {

// A thread inside a use until told to leave.
class UsingThread {
 public:
  UsingThread()
      : thread_([this] {
          RecorderUse use;
          { RecorderUse nested; }
          inside_ = true;
          while (!leave_) std::this_thread::yield();
        }) {
    while (!inside_) std::this_thread::yield();
  }
  ~UsingThread() { Leave(); }
  void Leave() {
    leave_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> inside_{false};
  std::atomic<bool> leave_{false};
  std::thread thread_;
};

TEST(RecorderUsesTest, ASnapshotWaitsForTheUsesInProgressOnly) {
  UsingThread first;
  UsingThread second;
  const UsesInProgress uses = UsesInProgress::Take();
  EXPECT_FALSE(uses.Ended());
  first.Leave();
  EXPECT_FALSE(uses.Ended());
  {
    UsingThread later;  // began after the snapshot
    second.Leave();
    EXPECT_TRUE(uses.Ended());
  }
  // The taking thread's own use does not count: it could never end while
  // the thread waits.
  RecorderUse own;
  EXPECT_TRUE(UsesInProgress::Take().Ended());
}

TEST(RecorderUsesTest, ThreadsThatCameAndWentLeaveNothingToWaitFor) {
  for (int i = 0; i < 100; ++i) {
    std::thread([] { RecorderUse use; }).join();
  }
  UsingThread using_one;
  const UsesInProgress uses = UsesInProgress::Take();
  EXPECT_FALSE(uses.Ended());
  using_one.Leave();
  EXPECT_TRUE(uses.Ended());
}

}  // namespace
}  // namespace morvane::logging::delegate
