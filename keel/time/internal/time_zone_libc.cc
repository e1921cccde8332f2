#include "keel/time/internal/time_zone_libc.h"

#include <ctime>
#include <limits>
#include <mutex>
#include <set>

#include "platform/time/zone_file.h"

namespace keel {
namespace time_internal {
namespace cctz {
namespace {

constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();

// The C library's abbreviation texts may move when its zone settings
// change; lookups hand out interned copies that live for the process.
const char* InternAbbr(const char* abbr) {
  static std::mutex* const mu = new std::mutex;
  static std::set<std::string>* const abbrs = new std::set<std::string>;
  std::lock_guard<std::mutex> lock(*mu);
  return abbrs->insert(abbr == nullptr ? "" : abbr).first->c_str();
}

bool LocalOffset(int64_t t, int32_t* offset) {
  if (t < std::numeric_limits<std::time_t>::min() || t > std::numeric_limits<std::time_t>::max()) {
    return false;
  }
  const std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm;
  if (localtime_r(&tt, &tm) == nullptr) return false;
  *offset = static_cast<int32_t>(platform::CalendarTimeOffset(tm, tt));
  return true;
}

// The first instant in (lo, hi] whose offset differs from lo's.
int64_t FindTransition(int64_t lo, int64_t hi) {
  int32_t lo_offset = 0;
  if (!LocalOffset(lo, &lo_offset)) return hi;
  while (hi - lo > 1) {
    const int64_t mid = lo + (hi - lo) / 2;
    int32_t mid_offset = 0;
    if (LocalOffset(mid, &mid_offset) && mid_offset == lo_offset) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return hi;
}

}  // namespace

// A local zone whose file the C library cannot read safely is UTC.
TimeZoneLibC::TimeZoneLibC(const std::string& name)
    : local_(name == "localtime" && platform::CLibraryZoneIsSafe()) {
  if (local_) tzset();
}

AbsoluteLookup TimeZoneLibC::BreakTime(int64_t t) const {
  AbsoluteLookup al;
  std::tm tm{};
  bool ok = false;
  if (t >= std::numeric_limits<std::time_t>::min() &&
      t <= std::numeric_limits<std::time_t>::max()) {
    const std::time_t tt = static_cast<std::time_t>(t);
    if (local_) {
      ok = localtime_r(&tt, &tm) != nullptr;
    } else if (platform::CLibraryZoneIsSafe()) {
      ok = gmtime_r(&tt, &tm) != nullptr;
    } else {
      // The C library's UTC conversion, too, reads the local zone first.
      al.cs = CivilSecond(1970, 1, 1, 0, 0, 0) + t;
      al.offset = 0;
      al.is_dst = false;
      al.abbr = "UTC";
      return al;
    }
  }
  if (!ok) {
    al.cs = t < 0 ? CivilSecond::Min() : CivilSecond::Max();
    al.offset = 0;
    al.is_dst = false;
    al.abbr = "-00";
    return al;
  }
  al.cs = CivilSecond(int64_t{tm.tm_year} + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                      tm.tm_sec);
  al.is_dst = tm.tm_isdst > 0;
  if (local_) {
    al.offset = static_cast<int32_t>(platform::CalendarTimeOffset(tm, static_cast<std::time_t>(t)));
    al.abbr = InternAbbr(platform::CalendarTimeAbbreviation(tm));
  } else {
    al.offset = 0;
    al.abbr = "UTC";
  }
  return al;
}

CivilLookup TimeZoneLibC::MakeTime(const CivilSecond& cs) const {
  const int128 local_secs = cs.Seconds128();
  if (!local_) return UniqueLookup(ClampToTimePoint(local_secs));
  // Beyond what the C library converts, saturate on the side of the epoch.
  constexpr int128 kLimit = int128{1} << 55;
  if (local_secs > kLimit || local_secs < -kLimit) {
    return UniqueLookup(local_secs < 0 ? kInt64Min : kInt64Max);
  }
  const int64_t ls = static_cast<int64_t>(local_secs);
  // The offsets a day either side bracket any transition near this time:
  // try the civil time under each and keep those that convert back.
  int32_t before = 0, after = 0;
  if (!LocalOffset(ls - 86400, &before) || !LocalOffset(ls + 86400, &after)) {
    return UniqueLookup(ls < 0 ? kInt64Min : kInt64Max);
  }
  const int64_t t_before = ls - before;
  const int64_t t_after = ls - after;
  int32_t check = 0;
  const bool before_ok = LocalOffset(t_before, &check) && check == before;
  const bool after_ok = LocalOffset(t_after, &check) && check == after;
  if (before == after || (before_ok != after_ok)) {
    return UniqueLookup(after_ok && !before_ok ? t_after : t_before);
  }
  CivilLookup cl;
  cl.pre = t_before;
  cl.post = t_after;
  if (before_ok) {
    // Both valid: a backward jump repeats the civil time.
    cl.kind = CivilLookup::REPEATED;
    cl.trans = FindTransition(t_before, t_after);
  } else {
    // Neither valid: a forward jump skipped it.
    cl.kind = CivilLookup::SKIPPED;
    cl.trans = FindTransition(t_after, t_before);
  }
  return cl;
}

bool TimeZoneLibC::NextTransition(int64_t, CivilTransition*) const { return false; }
bool TimeZoneLibC::PrevTransition(int64_t, CivilTransition*) const { return false; }

}  // namespace cctz
}  // namespace time_internal
}  // namespace keel
