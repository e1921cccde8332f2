// keel::TimeZone over the zone registry of keel/time/internal.
#include <cstdlib>
#include <limits>
#include <string>

#include "keel/time/internal/time_zone_fixed.h"
#include "keel/time/internal/time_zone_impl.h"
#include "keel/time/time.h"
#include "platform/time/zone_name.h"

namespace keel {
namespace {

using time_internal::cctz::TimeZoneImpl;

// Maps a null pointer to the UTC zone, so name() and At() can use the result whatever impl_ holds.
const TimeZoneImpl& ImplOf(const TimeZoneImpl* impl) {
  return impl == nullptr ? *TimeZoneImpl::UTC() : *impl;
}

}  // namespace

std::string TimeZone::name() const { return ImplOf(impl_).Name(); }

TimeZone::CivilInfo TimeZone::At(Time t) const {
  CivilInfo ci;
  // The infinities have no second count to look up, so they are answered before the conversion
  // below, with the same values in every zone.
  if (t == InfiniteFuture()) {
    ci.cs = CivilSecond::Max();
    ci.subsecond = InfiniteDuration();
    ci.offset = 0;
    ci.is_dst = false;
    ci.zone_abbr = "-00";
    return ci;
  }
  if (t == InfinitePast()) {
    ci.cs = CivilSecond::Min();
    ci.subsecond = -InfiniteDuration();
    ci.offset = 0;
    ci.is_dst = false;
    ci.zone_abbr = "-00";
    return ci;
  }
  // The zone is asked about whole seconds (the high part); the fraction (the low part) goes
  // straight into subsecond.
  const Duration d = time_internal::ToUnixDuration(t);
  const time_internal::cctz::AbsoluteLookup al =
      ImplOf(impl_).zone().BreakTime(time_internal::GetRepHi(d));
  ci.cs = al.cs;
  ci.subsecond = time_internal::MakeDuration(0, time_internal::GetRepLo(d));
  ci.offset = al.offset;
  ci.is_dst = al.is_dst;
  ci.zone_abbr = al.abbr;
  return ci;
}

TimeZone UTCTimeZone() { return TimeZone(); }

TimeZone FixedTimeZone(int seconds) {
  TimeZone tz;
  // The result can be ignored because LoadTimeZone assigns tz on failure too.
  LoadTimeZone(time_internal::cctz::FixedOffsetToName(seconds), &tz);
  return tz;
}

bool LoadTimeZone(const std::string& name, TimeZone* tz) {
  const TimeZoneImpl* impl = nullptr;
  const bool ok = time_internal::cctz::LoadTimeZone(name, &impl);
  *tz = TimeZone(impl);
  return ok;
}

std::string LocalTimeZoneName() {
  std::string name;
  if (const char* tz = std::getenv("TZ")) {
    name = tz;
  } else {
    name = platform::SystemTimeZoneName();
    if (name.empty()) name = ":localtime";
  }
  // Drops one leading colon, so ":UTC" gives "UTC". This must come before the test below, which
  // lets ":localtime" reach the LOCALTIME lookup as well.
  if (!name.empty() && name[0] == ':') name.erase(0, 1);
  if (name == "localtime") {
    if (const char* lt = std::getenv("LOCALTIME")) name = lt;
  }
  return name;
}

TimeZone LocalTimeZone() {
  TimeZone tz;
  LoadTimeZone(LocalTimeZoneName(), &tz);
  return tz;
}

}  // namespace keel
