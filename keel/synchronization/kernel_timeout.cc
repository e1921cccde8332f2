/*
 * Packs a deadline and its clock into one word and turns it back into milliseconds for a system
 * wait. The constructors start from kNoTimeout and return early when the deadline is infinite or
 * out of range.
 */
#include "keel/synchronization/kernel_timeout.h"

#include <limits>

#include "keel/time/clock.h"

namespace keel::synchronization_internal {
namespace {
constexpr int64_t kMaxNanos = std::numeric_limits<int64_t>::max();
}  // namespace

KernelTimeout::KernelTimeout(keel::Time t) : rep_(kNoTimeout) {
  if (t == keel::InfiniteFuture()) return;
  int64_t n = keel::ToUnixNanos(t);
  if (n == kMaxNanos) return;
  if (n < 0) n = 0;
  rep_ = static_cast<uint64_t>(n) << 1;
}

KernelTimeout::KernelTimeout(keel::Duration d) : rep_(kNoTimeout) {
  if (d == keel::InfiniteDuration()) return;
  int64_t n = keel::ToInt64Nanoseconds(d);
  if (n < 0) n = 0;
  const int64_t now = keel::time_internal::MonotonicNanos();
  // Tests by subtraction, since now + n could overflow.
  if (n > kMaxNanos - now) return;
  rep_ = (static_cast<uint64_t>(now + n) << 1) | 1;
}

uint32_t KernelTimeout::MillisecondsFromNow() const {
  if (!has_timeout()) return 0xFFFFFFFFu;
  const int64_t deadline = static_cast<int64_t>(rep_ >> 1);
  const int64_t now =
      (rep_ & 1) != 0 ? keel::time_internal::MonotonicNanos() : keel::GetCurrentTimeNanos();
  int64_t remaining = deadline - now;
  if (remaining < 0) remaining = 0;
  // Leaves room for the 999999 added below.
  if (remaining > kMaxNanos - 999999) return 0xFFFFFFFFu;
  // Rounding up keeps a wait from ending early: 1 ns gives 1 ms, 1000001 ns gives 2 ms.
  const uint64_t ms = (static_cast<uint64_t>(remaining) + 999999) / 1000000;
  if (ms > 0xFFFFFFFFu) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(ms);
}

}  // namespace keel::synchronization_internal
