// FormatTime over the civil breakdown of a zone.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <ostream>
#include <string>

#include "keel/time/time.h"

namespace keel {
namespace {

const char* const kWeekdays[] = {"Sunday", "Monday", "Tuesday", "Wednesday",
                                 "Thursday", "Friday", "Saturday"};
const char* const kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                               "July",    "August",   "September", "October", "November", "December"};

int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DayOfYear(const CivilSecond& cs) {
  static const int kCum[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  return kCum[cs.month() - 1] + cs.day() + (cs.month() > 2 && IsLeap(cs.year()) ? 1 : 0);
}

int Weekday(const CivilSecond& cs) {
  const int64_t days = DaysFromCivil(cs.year(), cs.month(), cs.day());
  int64_t w = (days + 4) % 7;
  if (w < 0) w += 7;
  return static_cast<int>(w);
}

void AppendNumber(std::string* out, int64_t v, int width, char pad = '0') {
  char buf[32];
  if (pad == '0') {
    std::snprintf(buf, sizeof(buf), "%0*lld", width, static_cast<long long>(v));
  } else {
    std::snprintf(buf, sizeof(buf), "%*lld", width, static_cast<long long>(v));
  }
  *out += buf;
}

void AppendOffset(std::string* out, int offset, bool colon) {
  const char sign = offset < 0 ? '-' : '+';
  const int a = offset < 0 ? -offset : offset;
  out->push_back(sign);
  AppendNumber(out, a / 3600, 2);
  if (colon) out->push_back(':');
  AppendNumber(out, (a / 60) % 60, 2);
}

// Femtoseconds of the subsecond as digits; all 15 when digits < 0 drops
// trailing zeros.
void AppendFraction(std::string* out, Duration subsecond, int digits) {
  const uint64_t ticks = time_internal::GetRepLo(subsecond);
  char buf[24];
  std::snprintf(buf, sizeof(buf), "%015llu", static_cast<unsigned long long>(ticks * 250000ULL));
  if (digits < 0) {
    int n = 15;
    while (n > 0 && buf[n - 1] == '0') --n;
    if (n == 0) return;
    out->push_back('.');
    out->append(buf, static_cast<size_t>(n));
    return;
  }
  if (digits == 0) return;
  out->push_back('.');
  for (int i = 0; i < digits; ++i) out->push_back(i < 15 ? buf[i] : '0');
}

}  // namespace

std::string FormatTime(const std::string& format, Time t, TimeZone tz) {
  if (t == InfiniteFuture()) return "infinite-future";
  if (t == InfinitePast()) return "infinite-past";
  const TimeZone::CivilInfo ci = tz.At(t);
  const CivilSecond& cs = ci.cs;
  std::string out;
  for (size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c != '%' || i + 1 == format.size()) {
      out.push_back(c);
      continue;
    }
    const char d = format[++i];
    switch (d) {
      case 'Y':
        AppendNumber(&out, cs.year(), 0);
        continue;
      case 'm':
        AppendNumber(&out, cs.month(), 2);
        continue;
      case 'd':
        AppendNumber(&out, cs.day(), 2);
        continue;
      case 'e':
        AppendNumber(&out, cs.day(), 2, ' ');
        continue;
      case 'H':
        AppendNumber(&out, cs.hour(), 2);
        continue;
      case 'I':
        AppendNumber(&out, (cs.hour() + 11) % 12 + 1, 2);
        continue;
      case 'M':
        AppendNumber(&out, cs.minute(), 2);
        continue;
      case 'S':
        AppendNumber(&out, cs.second(), 2);
        continue;
      case 'p':
        out += cs.hour() < 12 ? "AM" : "PM";
        continue;
      case 'j':
        AppendNumber(&out, DayOfYear(cs), 3);
        continue;
      case 'y': {
        int64_t y = cs.year() % 100;
        AppendNumber(&out, y < 0 ? -y : y, 2);
        continue;
      }
      case 'a':
        out.append(kWeekdays[Weekday(cs)], 3);
        continue;
      case 'A':
        out += kWeekdays[Weekday(cs)];
        continue;
      case 'b':
        out.append(kMonths[cs.month() - 1], 3);
        continue;
      case 'B':
        out += kMonths[cs.month() - 1];
        continue;
      case 'z':
        AppendOffset(&out, ci.offset, false);
        continue;
      case 'Z':
        out += ci.zone_abbr;
        continue;
      case '%':
        out.push_back('%');
        continue;
      case 'E': {
        if (i + 1 < format.size()) {
          const char e = format[i + 1];
          if (e == 'T') {
            out.push_back('T');
            ++i;
            continue;
          }
          if (e == 'z') {
            AppendOffset(&out, ci.offset, true);
            ++i;
            continue;
          }
          if (e == '*' && i + 2 < format.size() && format[i + 2] == 'S') {
            AppendNumber(&out, cs.second(), 2);
            AppendFraction(&out, ci.subsecond, -1);
            i += 2;
            continue;
          }
          size_t j = i + 1;
          int digits = 0;
          while (j < format.size() && format[j] >= '0' && format[j] <= '9' && digits < 100) {
            digits = digits * 10 + (format[j] - '0');
            ++j;
          }
          if (j > i + 1 && j < format.size() && format[j] == 'S') {
            AppendNumber(&out, cs.second(), 2);
            AppendFraction(&out, ci.subsecond, digits);
            i = j;
            continue;
          }
        }
        out += "%E";
        continue;
      }
      default: {
        // Anything else through the C library, when the year fits.
        if (cs.year() < -2147481748 || cs.year() > 2147483647) {
          out.push_back('%');
          out.push_back(d);
          continue;
        }
        struct tm tm;
        std::memset(&tm, 0, sizeof(tm));
        tm.tm_year = static_cast<int>(cs.year() - 1900);
        tm.tm_mon = cs.month() - 1;
        tm.tm_mday = cs.day();
        tm.tm_hour = cs.hour();
        tm.tm_min = cs.minute();
        tm.tm_sec = cs.second();
        tm.tm_wday = Weekday(cs);
        tm.tm_yday = DayOfYear(cs) - 1;
        const char spec[3] = {'%', d, '\0'};
        char buf[128];
        size_t n = std::strftime(buf, sizeof(buf), spec, &tm);
        out.append(buf, n);
        continue;
      }
    }
  }
  return out;
}

std::string FormatTime(Time t) { return FormatTime(RFC3339_full, t, LocalTimeZone()); }

std::string FormatTime(Time t, TimeZone tz) { return FormatTime(RFC3339_full, t, tz); }

std::ostream& operator<<(std::ostream& os, Time t) {
  return os << FormatTime(RFC3339_full, t, UTCTimeZone());
}

}  // namespace keel
