// util::Clock: the interface through which components read the time, sleep
// and wait with a deadline, so that a component can be given another clock.
// RealClock() is the process-wide real-time clock, created on first use and
// never destroyed. Implementations are thread-safe.
#ifndef UTIL_TIME_CLOCK_H_
#define UTIL_TIME_CLOCK_H_

#include "keel/synchronization/mutex.h"
#include "keel/time/time.h"

namespace util {

class Clock {
 public:
  // The process-wide real-time clock; never delete it.
  static Clock* RealClock();

  virtual ~Clock();

  // The current wall-clock time.
  virtual keel::Time Now() = 0;
  // Blocks the calling thread for d.
  virtual void Sleep(keel::Duration d) = 0;
  // Blocks until wakeup_time; returns at once when it has passed.
  virtual void SleepUntil(keel::Time wakeup_time) = 0;
  // With mu held: waits until cond holds or the deadline passes; true when
  // cond holds. mu is held again on return.
  virtual bool AwaitWithDeadline(keel::Mutex* mu, const keel::Condition& cond,
                                 keel::Time deadline) = 0;
};

}  // namespace util

#endif  // UTIL_TIME_CLOCK_H_
