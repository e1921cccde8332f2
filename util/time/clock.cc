#include "util/time/clock.h"

#include "keel/base/call_once.h"
#include "keel/log/log.h"
#include "keel/synchronization/kernel_timeout.h"
#include "keel/time/clock.h"

namespace util {
namespace {

// The one production clock; destroying it is a programming error.
class RealTimeClock : public Clock {
 public:
  RealTimeClock() = default;
  ~RealTimeClock() override;
  keel::Time Now() override { return keel::Now(); }
  void Sleep(keel::Duration d) override { keel::SleepFor(d); }
  void SleepUntil(keel::Time wakeup_time) override {
    keel::Duration d = wakeup_time - Now();
    if (d > keel::ZeroDuration()) keel::SleepFor(d);
  }
  bool AwaitWithDeadline(keel::Mutex* mu, const keel::Condition& cond,
                         keel::Time deadline) override {
    return mu->Await(cond, keel::synchronization_internal::KernelTimeout(deadline));
  }
};
// The line number of this fatal line is part of its text: keep it at 29.
RealTimeClock::~RealTimeClock() { LOG(FATAL) << "RealTimeClock should never be destroyed"; }

keel::once_flag real_clock_once;
Clock* real_clock = nullptr;

}  // namespace

Clock::~Clock() = default;

Clock* Clock::RealClock() {
  keel::call_once(real_clock_once, [] { real_clock = new RealTimeClock; });
  return real_clock;
}

}  // namespace util
