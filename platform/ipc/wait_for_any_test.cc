// A wait on more handles than the platform's own call takes (Windows waits
// in groups on threads of its own beyond it): each handle wakes it, only
// the ready ones are marked, and an event keeps its signal, whichever group
// it is in.
#include <cstddef>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/ipc/pipes.h"
#include "platform/last_error.h"

namespace platform::ipc {
namespace {

std::vector<size_t> Marked(const std::vector<WaitItem>& items) {
  std::vector<size_t> marked;
  for (size_t i = 0; i < items.size(); ++i)
    if (items[i].ready) marked.push_back(i);
  return marked;
}

TEST(WaitForAnyOfMany, EveryEventWakesTheWaitAndOnlyTheReadyAreMarked) {
  for (const size_t count : {kMaxWaitItems, kMaxWaitItems + 1, size_t{200}, size_t{500}}) {
    SCOPED_TRACE(count);
    std::vector<Handle> events;
    std::vector<WaitItem> items;
    for (size_t i = 0; i < count; ++i) {
      events.push_back(CreateEvent());
      ASSERT_NE(events.back(), kInvalidHandle);
      items.push_back({events.back(), WaitKind::kEvent});
    }
    EXPECT_EQ(WaitForAny(items.data(), count, 10), WaitResult::kTimeout);
    EXPECT_EQ(platform::GetLastError(), kErrorTimeout);
    EXPECT_TRUE(Marked(items).empty());

    // Each position on its own: the first and last of a group, the last.
    for (const size_t at : {size_t{0}, size_t{62}, size_t{63}, count / 2, count - 1}) {
      SCOPED_TRACE(at);
      std::thread setter([&events, at] { SetEvent(events[at]); });
      EXPECT_EQ(WaitForAny(items.data(), count, kInfinite), WaitResult::kSignaled);
      setter.join();
      EXPECT_EQ(Marked(items), std::vector<size_t>{at});
      EXPECT_EQ(WaitForEvent(events[at], 0), WaitResult::kSignaled);
      EXPECT_EQ(WaitForAny(items.data(), count, 0), WaitResult::kTimeout);
    }

    // Two ready at once, far apart: both marked, both keep their signal.
    SetEvent(events[1]);
    SetEvent(events[count - 2]);
    EXPECT_EQ(WaitForAny(items.data(), count, 5000), WaitResult::kSignaled);
    EXPECT_EQ(Marked(items), (std::vector<size_t>{1, count - 2}));
    EXPECT_EQ(WaitForEvent(events[1], 0), WaitResult::kSignaled);
    EXPECT_EQ(WaitForEvent(events[count - 2], 0), WaitResult::kSignaled);
    EXPECT_EQ(WaitForAny(items.data(), count, 0), WaitResult::kTimeout);

    for (Handle event : events) CloseHandle(event);
  }
}

}  // namespace
}  // namespace platform::ipc
