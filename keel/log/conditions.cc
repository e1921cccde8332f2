#include "keel/log/conditions.h"

#include "keel/base/cycleclock.h"

namespace keel {
namespace log_internal {

// The counters use atomic read-modify-write operations: plain counters
// shared by threads would be data races, and the limits stay exact.
bool LogFirstNState::ShouldLog(int n) {
  std::uint32_t count = counter_.load(std::memory_order_relaxed);
  while (static_cast<std::int64_t>(count) < n) {
    if (counter_.compare_exchange_weak(count, count + 1, std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

bool LogEveryPow2State::ShouldLog() {
  const std::uint32_t count = counter_.fetch_add(1, std::memory_order_relaxed) + 1;
  return (count & (count - 1)) == 0;
}

bool LogEveryNSecState::ShouldLog(double seconds) {
  counter_.fetch_add(1, std::memory_order_relaxed);
  const std::int64_t now = IntervalClockNow();
  std::int64_t next = next_log_time_cycles_.load(std::memory_order_relaxed);
  do {
    if (now <= next) return false;
  } while (!next_log_time_cycles_.compare_exchange_weak(
      next, now + static_cast<std::int64_t>(seconds * IntervalClockFrequency()),
      std::memory_order_relaxed));
  return true;
}

std::int64_t IntervalClockNow() { return base_internal::CycleClock::Now(); }

// Already the rate of the halved counter: the interval is seconds times this,
// with no further halving.
double IntervalClockFrequency() { return base_internal::CycleClock::Frequency(); }

}  // namespace log_internal
}  // namespace keel
