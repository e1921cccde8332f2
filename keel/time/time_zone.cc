// Time zones for now: UTC, fixed offsets and the C library's current local
// offset. Zone data files come with the time-zone library, which replaces
// LoadZoneImpl below; everything else here stays.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>

#include "keel/base/spinlock.h"
#include "keel/time/time.h"
#include "platform/sync/zone_name.h"

namespace keel {
namespace time_internal {

struct ZoneImpl {
  std::string name;
  int offset;  // seconds east of UTC
  std::string abbr;
};

namespace {

constexpr int kSecsPerDay = 86400;

std::string OffsetAbbr(int offset) {
  if (offset == 0) return "UTC";
  char buf[16];
  const char sign = offset < 0 ? '-' : '+';
  int a = offset < 0 ? -offset : offset;
  const int h = a / 3600;
  const int m = (a / 60) % 60;
  const int s = a % 60;
  if (s != 0) {
    std::snprintf(buf, sizeof(buf), "%c%02d%02d%02d", sign, h, m, s);
  } else if (m != 0) {
    std::snprintf(buf, sizeof(buf), "%c%02d%02d", sign, h, m);
  } else {
    std::snprintf(buf, sizeof(buf), "%c%02d", sign, h);
  }
  return buf;
}

std::string FixedName(int offset) {
  if (offset == 0) return "UTC";
  char buf[32];
  const char sign = offset < 0 ? '-' : '+';
  int a = offset < 0 ? -offset : offset;
  std::snprintf(buf, sizeof(buf), "Fixed/UTC%c%02d:%02d:%02d", sign, a / 3600, (a / 60) % 60,
                a % 60);
  return buf;
}

// Parses "Fixed/UTC+hh:mm:ss".
bool ParseFixedName(const std::string& name, int* offset) {
  static const char kPrefix[] = "Fixed/UTC";
  if (name.compare(0, sizeof(kPrefix) - 1, kPrefix) != 0) return false;
  const char* p = name.c_str() + sizeof(kPrefix) - 1;
  if (std::strlen(p) != 9 || (p[0] != '+' && p[0] != '-') || p[3] != ':' || p[6] != ':') {
    return false;
  }
  auto two = [](const char* q, int* v) {
    if (q[0] < '0' || q[0] > '9' || q[1] < '0' || q[1] > '9') return false;
    *v = (q[0] - '0') * 10 + (q[1] - '0');
    return true;
  };
  int h, m, s;
  if (!two(p + 1, &h) || !two(p + 4, &m) || !two(p + 7, &s)) return false;
  if (h > 24 || m > 59 || s > 59) return false;
  int off = (h * 60 + m) * 60 + s;
  if (off >= kSecsPerDay) return false;
  *offset = p[0] == '-' ? -off : off;
  return true;
}

bool IsUtcName(const std::string& name) {
  static const char* const kNames[] = {"UTC", "UTC0", "GMT", "Etc/UTC", "Etc/GMT", "Etc/UCT",
                                       "Etc/Universal", "Etc/Zulu", "UCT", "Universal", "Zulu"};
  for (const char* n : kNames) {
    if (name == n) return true;
  }
  return false;
}

base_internal::SpinLock registry_lock;
std::map<std::string, const ZoneImpl*>* registry = nullptr;

const ZoneImpl* Register(const std::string& key, int offset, const std::string& name) {
  base_internal::SpinLockHolder l(&registry_lock);
  if (registry == nullptr) registry = new std::map<std::string, const ZoneImpl*>;
  auto it = registry->find(key);
  if (it != registry->end()) return it->second;
  const ZoneImpl* impl = new ZoneImpl{name, offset, OffsetAbbr(offset)};
  registry->emplace(key, impl);
  return impl;
}

// The zone for name, or null (UTC) with *ok false when it cannot be loaded.
const ZoneImpl* LoadZoneImpl(const std::string& name, bool* ok) {
  *ok = true;
  if (IsUtcName(name)) return nullptr;
  int offset = 0;
  if (ParseFixedName(name, &offset)) {
    return offset == 0 ? nullptr : Register(FixedName(offset), offset, FixedName(offset));
  }
  if (name == "localtime") {
    time_t now = std::time(nullptr);
    struct tm tm;
    if (localtime_r(&now, &tm) != nullptr) {
      const int off = static_cast<int>(tm.tm_gmtoff);
      return Register("localtime:" + std::to_string(off), off, "localtime");
    }
  }
  *ok = false;
  return nullptr;
}

// Days since 1970-01-01 to a civil date.
void CivilFromDays(int64_t z, int64_t* y, int* m, int* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *y = yoe + era * 400 + (*m <= 2 ? 1 : 0);
}

}  // namespace
}  // namespace time_internal

std::string TimeZone::name() const { return impl_ == nullptr ? "UTC" : impl_->name; }

TimeZone::CivilInfo TimeZone::At(Time t) const {
  CivilInfo ci;
  if (t == InfiniteFuture()) {
    ci.cs = CivilSecond(std::numeric_limits<int64_t>::max(), 12, 31, 23, 59, 59);
    ci.subsecond = InfiniteDuration();
    ci.offset = 0;
    ci.is_dst = false;
    ci.zone_abbr = "-00";
    return ci;
  }
  if (t == InfinitePast()) {
    ci.cs = CivilSecond(std::numeric_limits<int64_t>::min(), 1, 1, 0, 0, 0);
    ci.subsecond = -InfiniteDuration();
    ci.offset = 0;
    ci.is_dst = false;
    ci.zone_abbr = "-00";
    return ci;
  }
  const Duration d = time_internal::ToUnixDuration(t);
  const int offset = impl_ == nullptr ? 0 : impl_->offset;
  // The civil year of the most extreme seconds still fits in int64.
  const __int128 secs = static_cast<__int128>(time_internal::GetRepHi(d)) + offset;
  __int128 days = secs / time_internal::kSecsPerDay;
  __int128 sod = secs % time_internal::kSecsPerDay;
  if (sod < 0) {
    sod += time_internal::kSecsPerDay;
    days -= 1;
  }
  int64_t y;
  int m, dd;
  time_internal::CivilFromDays(static_cast<int64_t>(days), &y, &m, &dd);
  const int s = static_cast<int>(sod);
  ci.cs = CivilSecond(y, m, dd, s / 3600, (s / 60) % 60, s % 60);
  ci.subsecond = time_internal::MakeDuration(0, time_internal::GetRepLo(d));
  ci.offset = offset;
  ci.is_dst = false;
  ci.zone_abbr = impl_ == nullptr ? "UTC" : impl_->abbr.c_str();
  return ci;
}

TimeZone UTCTimeZone() { return TimeZone(); }

TimeZone FixedTimeZone(int seconds) {
  if (seconds <= -time_internal::kSecsPerDay || seconds >= time_internal::kSecsPerDay) {
    return UTCTimeZone();
  }
  if (seconds == 0) return UTCTimeZone();
  const std::string name = time_internal::FixedName(seconds);
  return TimeZone(time_internal::Register(name, seconds, name));
}

bool LoadTimeZone(const std::string& name, TimeZone* tz) {
  bool ok;
  const time_internal::ZoneImpl* impl = time_internal::LoadZoneImpl(name, &ok);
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
