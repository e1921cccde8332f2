// ManualClockForTesting: a util::Clock for the upload client's tests whose
// time moves only when the test moves it. Only Now() is used by the code
// under test; the waits poll the manual time every millisecond. Thread-safe.
#ifndef DRELMLOG_CPLUSPLUS_MANUAL_CLOCK_FOR_TESTING_H_
#define DRELMLOG_CPLUSPLUS_MANUAL_CLOCK_FOR_TESTING_H_

#include "keel/base/thread_annotations.h"
#include "keel/synchronization/mutex.h"
#include "keel/time/clock.h"
#include "keel/time/time.h"
#include "util/time/clock.h"

namespace wireless_vistrel_drelm_drelmlog {

class ManualClockForTesting : public util::Clock {
 public:
  explicit ManualClockForTesting(keel::Time now) : now_(now) {}

  keel::Time Now() override {
    keel::MutexLock lock(&mu_);
    return now_;
  }
  void Sleep(keel::Duration d) override { SleepUntil(Now() + d); }
  void SleepUntil(keel::Time wakeup_time) override {
    while (Now() < wakeup_time) keel::SleepFor(keel::Milliseconds(1));
  }
  bool AwaitWithDeadline(keel::Mutex* mu, const keel::Condition& cond,
                         keel::Time deadline) override {
    while (!cond.Eval()) {
      if (Now() >= deadline) return false;
      mu->AwaitWithTimeout(cond, keel::Milliseconds(1));
    }
    return true;
  }

  void Advance(keel::Duration d) {
    keel::MutexLock lock(&mu_);
    now_ += d;
  }
  void SetNow(keel::Time now) {
    keel::MutexLock lock(&mu_);
    now_ = now;
  }

 private:
  keel::Mutex mu_;
  keel::Time now_ KEEL_GUARDED_BY(mu_);
};

}  // namespace wireless_vistrel_drelm_drelmlog

#endif  // DRELMLOG_CPLUSPLUS_MANUAL_CLOCK_FOR_TESTING_H_
