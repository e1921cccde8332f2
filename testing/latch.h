// A one-shot count-down latch for tests, with the interface of std::latch,
// over a mutex and a condition variable. The Windows build's std::latch
// (libstdc++ 12 without a futex) can miss a wake-up and leave a waiter
// blocked for good; this one cannot. Thread-safe.
//
//   mv_testing::Latch started(2);
//   std::thread t([&] { started.arrive_and_wait(); ... });
//   started.arrive_and_wait();
#ifndef TESTING_LATCH_H_
#define TESTING_LATCH_H_

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace mv_testing {

class Latch {
 public:
  // A latch that opens after `count` count-downs.
  explicit Latch(std::ptrdiff_t count) : count_(count) {}
  Latch(const Latch&) = delete;
  Latch& operator=(const Latch&) = delete;

  // Counts down by n; the last count-down wakes every waiter.
  void count_down(std::ptrdiff_t n = 1) {
    std::lock_guard<std::mutex> lock(mu_);
    count_ -= n;
    if (count_ <= 0) opened_.notify_all();
  }

  // Whether the latch is open, without blocking.
  bool try_wait() const {
    std::lock_guard<std::mutex> lock(mu_);
    return count_ <= 0;
  }

  // Blocks until the latch is open.
  void wait() const {
    std::unique_lock<std::mutex> lock(mu_);
    opened_.wait(lock, [this] { return count_ <= 0; });
  }

  void arrive_and_wait(std::ptrdiff_t n = 1) {
    count_down(n);
    wait();
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable opened_;
  std::ptrdiff_t count_;  // guarded by mu_
};

}  // namespace mv_testing

#endif  // TESTING_LATCH_H_
