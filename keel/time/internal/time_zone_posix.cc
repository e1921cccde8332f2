#include "keel/time/internal/time_zone_posix.h"

#include <cstring>
#include <limits>

namespace keel {
namespace time_internal {
namespace cctz {
namespace {

// Decimal digits into an int in [min, max]; null on no digits, int32
// overflow or a value out of range.
const char* ParseInt(const char* p, int min, int max, int* vp) {
  int value = 0;
  const char* start = p;
  while (*p >= '0' && *p <= '9') {
    const int d = *p - '0';
    if (value > (std::numeric_limits<int32_t>::max() - d) / 10) return nullptr;
    value = value * 10 + d;
    ++p;
  }
  if (p == start || value < min || value > max) return nullptr;
  *vp = value;
  return p;
}

// [+|-]hh[:mm[:ss]] with hours in [min_hour, max_hour]; the value times
// sign is stored, so callers choose what a missing sign means.
const char* ParseOffset(const char* p, int min_hour, int max_hour, int sign, int32_t* offset) {
  if (p == nullptr) return nullptr;
  if (*p == '+' || *p == '-') {
    if (*p++ == '-') sign = -sign;
  }
  int hours = 0, minutes = 0, seconds = 0;
  p = ParseInt(p, min_hour, max_hour, &hours);
  if (p == nullptr) return nullptr;
  if (*p == ':') {
    p = ParseInt(p + 1, 0, 59, &minutes);
    if (p == nullptr) return nullptr;
    if (*p == ':') {
      p = ParseInt(p + 1, 0, 59, &seconds);
      if (p == nullptr) return nullptr;
    }
  }
  *offset = sign * ((hours * 60 + minutes) * 60 + seconds);
  return p;
}

// <text> or a run of at least three characters other than digits, '+',
// '-' and ','.
const char* ParseAbbr(const char* p, std::string* abbr) {
  if (p == nullptr) return nullptr;
  if (*p == '<') {
    const char* end = std::strchr(p + 1, '>');
    if (end == nullptr) return nullptr;
    abbr->assign(p + 1, static_cast<std::size_t>(end - (p + 1)));
    return end + 1;
  }
  const char* start = p;
  while (*p != '\0' && std::strchr("0123456789+-,", *p) == nullptr) ++p;
  if (p - start < 3) return nullptr;
  abbr->assign(start, static_cast<std::size_t>(p - start));
  return p;
}

// ,date[/time]
const char* ParseDateTime(const char* p, PosixTransition* res) {
  if (p == nullptr || *p != ',') return nullptr;
  ++p;
  int value = 0;
  if (*p == 'M') {
    int month = 0, week = 0, weekday = 0;
    p = ParseInt(p + 1, 1, 12, &month);
    if (p == nullptr || *p != '.') return nullptr;
    p = ParseInt(p + 1, 1, 5, &week);
    if (p == nullptr || *p != '.') return nullptr;
    p = ParseInt(p + 1, 0, 6, &weekday);
    if (p == nullptr) return nullptr;
    res->date.fmt = PosixTransition::M;
    res->date.m.month = static_cast<int8_t>(month);
    res->date.m.week = static_cast<int8_t>(week);
    res->date.m.weekday = static_cast<int8_t>(weekday);
  } else if (*p == 'J') {
    p = ParseInt(p + 1, 1, 365, &value);
    if (p == nullptr) return nullptr;
    res->date.fmt = PosixTransition::J;
    res->date.j.day = static_cast<int16_t>(value);
  } else {
    p = ParseInt(p, 0, 365, &value);
    if (p == nullptr) return nullptr;
    res->date.fmt = PosixTransition::N;
    res->date.n.day = static_cast<int16_t>(value);
  }
  res->time.offset = 2 * 60 * 60;
  if (*p == '/') {
    p = ParseOffset(p + 1, -167, 167, 1, &res->time.offset);
  }
  return p;
}

}  // namespace

bool ParsePosixSpec(const std::string& spec, PosixTimeZone* res) {
  const char* p = spec.c_str();
  if (*p == ':') return false;
  p = ParseAbbr(p, &res->std_abbr);
  if (p == nullptr) return false;
  if (*p == '\0') return true;  // an abbreviation alone
  // A missing sign means west of UTC.
  p = ParseOffset(p, 0, 24, -1, &res->std_offset);
  if (p == nullptr) return false;
  if (*p == '\0') return true;
  p = ParseAbbr(p, &res->dst_abbr);
  if (p == nullptr) return false;
  res->dst_offset = res->std_offset + 60 * 60;
  if (*p != ',') p = ParseOffset(p, 0, 24, -1, &res->dst_offset);
  p = ParseDateTime(p, &res->dst_start);
  p = ParseDateTime(p, &res->dst_end);
  return p != nullptr && *p == '\0' && spec.size() == static_cast<std::size_t>(p - spec.c_str());
}

}  // namespace cctz
}  // namespace time_internal
}  // namespace keel
