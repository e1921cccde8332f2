// The cycle clock: the processor's time-stamp counter halved, and its
// frequency. Cheap to read from any thread; not synchronised with any
// wall clock.
#ifndef KEEL_BASE_CYCLECLOCK_H_
#define KEEL_BASE_CYCLECLOCK_H_

#include <cstdint>

#include "platform/time/tsc.h"

namespace keel::base_internal {

class CycleClock {
 public:
  // Ticks since an arbitrary start.
  static int64_t Now() { return static_cast<int64_t>(platform::ReadTsc() >> 1); }
  // Ticks per second.
  static double Frequency();

  CycleClock() = delete;
};

}  // namespace keel::base_internal

#endif  // KEEL_BASE_CYCLECLOCK_H_
