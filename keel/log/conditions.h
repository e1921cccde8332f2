// The state objects of the rate-limited log statements (LOG_FIRST_N,
// LOG_EVERY_POW2, LOG_EVERY_N_SEC). Each statement owns one static object;
// ShouldLog may be called from any number of threads at once.
#ifndef KEEL_LOG_CONDITIONS_H_
#define KEEL_LOG_CONDITIONS_H_

#include <atomic>
#include <cstdint>

namespace keel {
namespace log_internal {

// True for the first n calls.
class LogFirstNState {
 public:
  bool ShouldLog(int n);

 private:
  std::atomic<std::uint32_t> counter_{0};
};

// True on calls 1, 2, 4, 8, ...
class LogEveryPow2State {
 public:
  bool ShouldLog();

 private:
  std::atomic<std::uint32_t> counter_{0};
};

// True at most once per interval of `seconds`, and on the first call.
class LogEveryNSecState {
 public:
  bool ShouldLog(double seconds);

 private:
  std::atomic<std::uint32_t> counter_{0};
  // In ticks of the interval clock; 0 lets the first call through.
  std::atomic<std::int64_t> next_log_time_cycles_{0};
};

// The clock behind LogEveryNSecState (the cycle clock) and its rate in ticks
// per second.
std::int64_t IntervalClockNow();
double IntervalClockFrequency();

}  // namespace log_internal
}  // namespace keel

#endif  // KEEL_LOG_CONDITIONS_H_
