/*
 * Converts fixed offsets from UTC into zone names and abbreviations, and reads such names back.
 * FixedOffsetToAbbr cuts its result out of the name FixedOffsetToName builds, so both answer "UTC"
 * for 0 and for offsets beyond 24 hours.
 */
#include "keel/time/internal/time_zone_fixed.h"

#include <cstdio>

namespace keel {
namespace time_internal {
namespace cctz {
namespace {

constexpr char kFixedPrefix[] = "Fixed/UTC";
constexpr int kPrefixLen = sizeof(kFixedPrefix) - 1;

bool TwoDigits(const char* p, int* v) {
  if (p[0] < '0' || p[0] > '9' || p[1] < '0' || p[1] > '9') return false;
  *v = (p[0] - '0') * 10 + (p[1] - '0');
  return true;
}

}  // namespace

bool FixedOffsetFromName(const std::string& name, int32_t* offset) {
  if (name == "UTC" || name == "UTC0") {
    *offset = 0;
    return true;
  }
  // The 9 characters are the sign and hh:mm:ss; checking the exact length first makes the fixed
  // indexes below valid.
  if (name.size() != static_cast<std::size_t>(kPrefixLen) + 9 ||
      name.compare(0, kPrefixLen, kFixedPrefix) != 0) {
    return false;
  }
  const char* p = name.c_str() + kPrefixLen;
  if ((p[0] != '+' && p[0] != '-') || p[3] != ':' || p[6] != ':') return false;
  int hh, mm, ss;
  if (!TwoDigits(p + 1, &hh) || !TwoDigits(p + 4, &mm) || !TwoDigits(p + 7, &ss)) return false;
  if (mm > 59 || ss > 59) return false;
  const int32_t secs = (hh * 60 + mm) * 60 + ss;
  // Two digits allow hours up to 99, so the limit is put on the total: 24:00:00 passes and
  // 24:00:01 does not.
  if (secs > 24 * 3600) return false;
  *offset = p[0] == '-' ? -secs : secs;
  return true;
}

std::string FixedOffsetToName(int32_t offset) {
  if (offset == 0 || offset < -24 * 3600 || offset > 24 * 3600) return "UTC";
  const char sign = offset < 0 ? '-' : '+';
  const int32_t a = offset < 0 ? -offset : offset;
  char buf[sizeof(kFixedPrefix) + 16];
  // An offset of -12600 is written as "Fixed/UTC-03:30:00".
  std::snprintf(buf, sizeof(buf), "%s%c%02d:%02d:%02d", kFixedPrefix, sign, a / 3600, a / 60 % 60,
                a % 60);
  return buf;
}

std::string FixedOffsetToAbbr(int32_t offset) {
  std::string name = FixedOffsetToName(offset);
  if (name.size() != static_cast<std::size_t>(kPrefixLen) + 9) return name;  // "UTC"
  // "+hh:mm:ss" -> "+hhmmss", then drop trailing 00 pairs.
  std::string abbr =
      name.substr(kPrefixLen, 3) + name.substr(kPrefixLen + 4, 2) + name.substr(kPrefixLen + 7, 2);
  // Seconds are tested first, and minutes go only once the seconds are gone: "+050030" keeps its
  // 00 minutes.
  if (abbr.compare(5, 2, "00") == 0) {
    abbr.erase(5);
    if (abbr.compare(3, 2, "00") == 0) abbr.erase(3);
  }
  return abbr;
}

}  // namespace cctz
}  // namespace time_internal
}  // namespace keel
