#include "platform/thread/thread_object.h"

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace platform {
namespace {

std::mutex mu;
std::vector<int> destroyed;  // values seen by destructors, guarded by mu

struct Tracked {
  int value = -1;
  std::vector<int> payload;  // heap memory the destructor reads
  ~Tracked() {
    std::lock_guard<std::mutex> lock(mu);
    destroyed.push_back(payload.size() == 1000 ? value : -2);
  }
};
struct Other {
  int value = 0;
};

// Each thread gets its own object, made empty on first use, kept across
// calls, apart from other types' objects, and destroyed once at its exit
// with what the thread left in it.
TEST(ThisThreadObject, OnePerThreadDestroyedAtExitWithItsContents) {
  {
    std::lock_guard<std::mutex> lock(mu);
    destroyed.clear();
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([i] {
      Tracked& mine = ThisThreadObject<Tracked>();
      EXPECT_EQ(mine.value, -1);
      mine.value = i;
      mine.payload.assign(1000, i);
      ThisThreadObject<Other>().value = 100 + i;
      EXPECT_EQ(&ThisThreadObject<Tracked>(), &mine);
      EXPECT_EQ(ThisThreadObject<Tracked>().value, i);
      EXPECT_EQ(ThisThreadObject<Other>().value, 100 + i);
    });
  }
  for (std::thread& t : threads) t.join();
  std::lock_guard<std::mutex> lock(mu);
  std::vector<int> seen = destroyed;
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

}  // namespace
}  // namespace platform
