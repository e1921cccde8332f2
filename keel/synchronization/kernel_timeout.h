// KernelTimeout: the deadline of a wait in one 64-bit word. All ones means
// no deadline. Otherwise the low bit selects the clock: 0 = absolute, the
// upper 63 bits are Unix nanoseconds of the system clock; 1 = relative, the
// upper 63 bits are the deadline on the monotonic clock. A value type.
#ifndef KEEL_SYNCHRONIZATION_KERNEL_TIMEOUT_H_
#define KEEL_SYNCHRONIZATION_KERNEL_TIMEOUT_H_

#include <cstdint>

#include "keel/time/time.h"

namespace keel::synchronization_internal {

class KernelTimeout {
 public:
  // An absolute deadline; the infinite future means none, the past counts
  // as the epoch.
  explicit KernelTimeout(keel::Time t);
  // A deadline d from now on the monotonic clock; infinite means none and a
  // negative d counts as zero.
  explicit KernelTimeout(keel::Duration d);

  static constexpr KernelTimeout Never() { return KernelTimeout(); }

  bool has_timeout() const { return rep_ != kNoTimeout; }
  bool is_absolute_timeout() const { return has_timeout() && (rep_ & 1) == 0; }
  bool is_relative_timeout() const { return has_timeout() && (rep_ & 1) == 1; }

  // Milliseconds left for a system wait, rounded up; 0xFFFFFFFF without a
  // deadline or when the rest does not fit in 32 bits.
  uint32_t MillisecondsFromNow() const;

  uint64_t RawForTesting() const { return rep_; }

 private:
  static constexpr uint64_t kNoTimeout = ~uint64_t{0};
  constexpr KernelTimeout() : rep_(kNoTimeout) {}
  uint64_t rep_;
};

}  // namespace keel::synchronization_internal

#endif  // KEEL_SYNCHRONIZATION_KERNEL_TIMEOUT_H_
