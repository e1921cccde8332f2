// FormatTimePoint: the directives of the time library are written here; any
// other directive goes to the C library's strftime together with the text
// before it.
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "keel/time/internal/time_zone_impl.h"
#include "platform/time/zone_file.h"

namespace keel {
namespace time_internal {
namespace cctz {
namespace {

constexpr int kDigits10_15 = 15;  // femtosecond digits

// The width includes the sign and pads with zeros, so -5 at width 4 is "-005"; width 0 adds no
// padding.
void AppendInt(std::string* out, int64_t v, int width) {
  char buf[32];
  const int n = std::snprintf(buf, sizeof(buf), "%0*lld", width, static_cast<long long>(v));
  out->append(buf, static_cast<std::size_t>(n));
}

// v must be 0 to 99, or the characters written are not digits.
void Append2(std::string* out, int v) {
  out->push_back(static_cast<char>('0' + v / 10));
  out->push_back(static_cast<char>('0' + v % 10));
}

// For five and a half hours east these give +0530, +05:30, +05:30:00 and +05:30; for five hours
// kShortest gives +05.
enum class OffsetStyle { kHhmm, kHhColonMm, kHhColonMmColonSs, kShortest };

void AppendOffset(std::string* out, int32_t offset, OffsetStyle style) {
  char sign = offset < 0 ? '-' : '+';
  const int32_t a = offset < 0 ? -offset : offset;
  const int hh = a / 3600;
  const int mm = a / 60 % 60;
  const int ss = a % 60;
  const bool show_secs =
      style == OffsetStyle::kHhColonMmColonSs || (style == OffsetStyle::kShortest && ss != 0);
  const bool show_mins = style != OffsetStyle::kShortest || mm != 0 || ss != 0;
  // An offset of under a minute west, with its seconds not shown, would read as minus zero; it is
  // written with '+'.
  if (!show_secs && hh == 0 && mm == 0) sign = '+';
  out->push_back(sign);
  Append2(out, hh);
  if (show_mins) {
    if (style != OffsetStyle::kHhmm) out->push_back(':');
    Append2(out, mm);
  }
  if (show_secs) {
    out->push_back(':');
    Append2(out, ss);
  }
}

// The 15 femtosecond digits.
void FractionDigits(int64_t fs, char (&digits)[kDigits10_15 + 1]) {
  // Leading zeros carry the place value: 250000 fs is "000000000250000". fs must be from 0 to
  // below 10^15 to fit the 15 digits.
  std::snprintf(digits, sizeof(digits), "%015lld", static_cast<long long>(fs));
}

// Digits without trailing zeros (none for 0).
std::size_t TrimmedLength(const char* digits) {
  std::size_t n = kDigits10_15;
  while (n > 0 && digits[n - 1] == '0') --n;
  return n;
}

// Cuts the digits without rounding; places past the fifteenth are filled with '0'.
void AppendFixedFraction(std::string* out, const char* digits, int count) {
  for (int i = 0; i < count; ++i) out->push_back(i < kDigits10_15 ? digits[i] : '0');
}

std::tm ToTM(const AbsoluteLookup& al) {
  std::tm tm;
  std::memset(&tm, 0, sizeof(tm));
  const int64_t year = al.cs.year();
  // tm_year is an int counted from 1900, so years outside its range are pinned to its limits
  // rather than wrapped.
  if (year < int64_t{INT_MIN} + 1900) {
    tm.tm_year = INT_MIN;
  } else if (year > int64_t{INT_MAX} + 1900) {
    tm.tm_year = INT_MAX;
  } else {
    tm.tm_year = static_cast<int>(year - 1900);
  }
  tm.tm_mon = al.cs.month() - 1;
  tm.tm_mday = al.cs.day();
  tm.tm_hour = al.cs.hour();
  tm.tm_min = al.cs.minute();
  tm.tm_sec = al.cs.second();
  // GetWeekday starts at Monday 0 and tm_wday at Sunday 0, so Sunday's 6 becomes 0.
  tm.tm_wday = (GetWeekday(al.cs) + 1) % 7;
  tm.tm_yday = GetYearDay(al.cs) - 1;
  tm.tm_isdst = al.is_dst ? 1 : 0;
  // A directive strftime expands into a zone name (%c in some locales)
  // would otherwise read the C library's local zone.
  platform::SetCalendarTimeZone(&tm, al.offset, al.abbr);
  return tm;
}

// strftime of [begin, end) into out, in growing buffers; nothing when even
// sixteen times the piece's length does not hold the result.
void FormatTM(std::string* out, const char* begin, const char* end, const std::tm& tm) {
  const std::string piece(begin, end);
  // strftime returns 0 both for a buffer that is too small and for an empty result, so the retries
  // are bounded at factors 2, 4, 8 and 16.
  for (std::size_t factor = 2; factor <= 16; factor *= 2) {
    std::vector<char> buf(piece.size() * factor);
    const std::size_t n = std::strftime(buf.data(), buf.size(), piece.c_str(), &tm);
    if (n > 0) {
      out->append(buf.data(), n);
      return;
    }
  }
}

}  // namespace

// Scans the format once, with pending marking the start of text not yet written. A directive
// handled here first flushes that text and then adds its own; for others, pending text and
// directive go to FormatTM as one piece.
std::string FormatTimePoint(const std::string& format, int64_t t, int64_t femtoseconds,
                            const TimeZoneIf& zone) {
  const AbsoluteLookup al = zone.BreakTime(t);
  const CivilSecond& cs = al.cs;
  std::string out;
  out.reserve(format.size() + 16);
  char digits[kDigits10_15 + 1];
  bool have_digits = false;
  // The digits are made on first use and kept for further fraction directives in the same format.
  auto fraction = [&]() -> const char* {
    if (!have_digits) {
      FractionDigits(femtoseconds, digits);
      have_digits = true;
    }
    return digits;
  };

  const char* const fmt_end = format.data() + format.size();
  const char* pending = format.data();  // ordinary text not yet written
  const char* p = pending;
  while (p != fmt_end) {
    if (*p != '%' || p + 1 == fmt_end) {  // a lone trailing '%' is ordinary text
      ++p;
      continue;
    }
    const char* const directive = p;
    const char c = p[1];
    const char* next = p + 2;  // just past a handled directive
    bool handled = true;
    std::string text;
    switch (c) {
      case '%':
        text = "%";
        break;
      case 'Y':
        AppendInt(&text, cs.year(), 0);
        break;
      case 'm':
        Append2(&text, cs.month());
        break;
      case 'd':
        Append2(&text, cs.day());
        break;
      case 'e':
        Append2(&text, cs.day());
        if (text[0] == '0') text[0] = ' ';
        break;
      case 'H':
        Append2(&text, cs.hour());
        break;
      case 'M':
        Append2(&text, cs.minute());
        break;
      case 'S':
        Append2(&text, cs.second());
        break;
      case 'U':
      case 'W': {
        const int yday = GetYearDay(cs) - 1;
        const int wday = (GetWeekday(cs) + 1) % 7;  // Sunday 0
        // Counts the days since the week began, on Sunday for %U and Monday for %W. When January 1
        // is a Monday, %U gives (0 + 7 - 1) / 7 = 0 and %W gives (0 + 7 - 0) / 7 = 1.
        const int week_start = c == 'U' ? wday : (wday + 6) % 7;
        Append2(&text, (yday + 7 - week_start) / 7);
        break;
      }
      case 'u':
        text.push_back(static_cast<char>('1' + GetWeekday(cs)));
        break;
      case 'w':
        text.push_back(static_cast<char>('0' + (GetWeekday(cs) + 1) % 7));
        break;
      case 'z':
        AppendOffset(&text, al.offset, OffsetStyle::kHhmm);
        break;
      case 'Z':
        text = al.abbr;
        break;
      case 's':
        AppendInt(&text, t, 0);
        break;
      case ':': {
        const char* q = p + 1;
        int colons = 0;
        // One to three colons before z choose the style; a fourth colon or another character
        // leaves the directive to strftime.
        while (q != fmt_end && *q == ':' && colons < 3) {
          ++colons;
          ++q;
        }
        if (q != fmt_end && *q == 'z') {
          AppendOffset(&text, al.offset,
                       colons == 1   ? OffsetStyle::kHhColonMm
                       : colons == 2 ? OffsetStyle::kHhColonMmColonSs
                                     : OffsetStyle::kShortest);
          next = q + 1;
        } else {
          handled = false;
        }
        break;
      }
      case 'E': {
        const char* q = p + 2;
        if (q == fmt_end) {
          handled = false;
          break;
        }
        if (*q == 'z') {
          AppendOffset(&text, al.offset, OffsetStyle::kHhColonMm);
          next = q + 1;
        } else if (*q == 'T') {
          text = "T";
          next = q + 1;
        } else if (*q == '*' && q + 1 != fmt_end && (q[1] == 'S' || q[1] == 'f' || q[1] == 'z')) {
          if (q[1] == 'z') {
            AppendOffset(&text, al.offset, OffsetStyle::kHhColonMmColonSs);
          } else {
            const char* f = fraction();
            const std::size_t n = TrimmedLength(f);
            // %E*S leaves out the point when the fraction is zero, while %E*f then writes "0";
            // half a second past 5 gives "05.5" and "5".
            if (q[1] == 'S') {
              Append2(&text, cs.second());
              if (n > 0) {
                text.push_back('.');
                text.append(f, n);
              }
            } else {
              text = n > 0 ? std::string(f, n) : "0";
            }
          }
          next = q + 2;
        } else if (*q >= '0' && *q <= '9') {
          int width = 0;
          const char* r = q;
          // Stopping once width passes 1024 keeps it from overflowing on a long run of digits;
          // such a width is then refused below.
          while (r != fmt_end && *r >= '0' && *r <= '9' && width <= 1024) {
            width = width * 10 + (*r - '0');
            ++r;
          }
          if (r != fmt_end && width <= 1024 && (*r == 'S' || *r == 'f')) {
            // At most 18 digits are written: %E20f gives the 15 real ones and three zeros.
            const int count = width > 18 ? 18 : width;
            if (*r == 'S') {
              Append2(&text, cs.second());
              if (count > 0) {
                text.push_back('.');
                AppendFixedFraction(&text, fraction(), count);
              }
            } else {
              AppendFixedFraction(&text, fraction(), count);
            }
            next = r + 1;
          } else if (r != fmt_end && *r == 'Y' && r == q + 1 && *q == '4') {
            // Taken only for the single digit 4; the year 33 is written as "0033".
            AppendInt(&text, cs.year(), 4);
            next = r + 1;
          } else {
            handled = false;
          }
        } else {
          handled = false;
        }
        break;
      }
      default:
        handled = false;
        break;
    }
    if (handled) {
      // The pending text must go out before the directive's own text to keep the order of the
      // format.
      out.append(pending, directive);
      out += text;
      pending = p = next;
      continue;
    }
    // The C library writes this directive and the text pending before it.
    const char* end = p + 2;
    // E and O are modifiers, so the character after them belongs to the directive and is passed on
    // with it.
    if ((c == 'E' || c == 'O') && end != fmt_end) ++end;
    FormatTM(&out, pending, end, ToTM(al));
    pending = p = end;
  }
  // Writes what follows the last directive, including a lone '%' at the end.
  out.append(pending, fmt_end);
  return out;
}

}  // namespace cctz
}  // namespace time_internal
}  // namespace keel
