// FormatTime over the civil-time formatter of the zone library.
#include <ostream>
#include <string>

#include "keel/time/internal/time_zone_impl.h"
#include "keel/time/time.h"

namespace keel {

std::string FormatTime(const std::string& format, Time t, TimeZone tz) {
  // The infinities are answered before any conversion, since they have no calendar fields.
  if (t == InfiniteFuture()) return "infinite-future";
  if (t == InfinitePast()) return "infinite-past";
  const Duration d = time_internal::ToUnixDuration(t);
  const time_internal::cctz::TimeZoneImpl* impl =
      tz.impl() == nullptr ? time_internal::cctz::TimeZoneImpl::UTC() : tz.impl();
  // The low word counts quarter nanoseconds, 250,000 fs each: a value of 2 becomes 500,000 fs,
  // half a nanosecond.
  const int64_t femtoseconds = int64_t{time_internal::GetRepLo(d)} * 250000;
  return time_internal::cctz::FormatTimePoint(format, time_internal::GetRepHi(d), femtoseconds,
                                              impl->zone());
}

std::string FormatTime(Time t) { return FormatTime(RFC3339_full, t, LocalTimeZone()); }

std::string FormatTime(Time t, TimeZone tz) { return FormatTime(RFC3339_full, t, tz); }

// Streams in UTC, unlike FormatTime(t), so the text does not depend on the local zone.
std::ostream& operator<<(std::ostream& os, Time t) {
  return os << FormatTime(RFC3339_full, t, UTCTimeZone());
}

}  // namespace keel
