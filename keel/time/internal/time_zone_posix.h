// POSIX TZ rules as they end TZif data, e.g. "PST8PDT,M3.2.0,M11.1.0":
// a standard abbreviation and offset, optionally a daylight abbreviation and
// offset with the dates and times on which daylight time starts and ends.
#ifndef KEEL_TIME_INTERNAL_TIME_ZONE_POSIX_H_
#define KEEL_TIME_INTERNAL_TIME_ZONE_POSIX_H_

#include <cstdint>
#include <string>

namespace keel {
namespace time_internal {
namespace cctz {

struct PosixTransition {
  enum DateFormat { J = 0, N = 1, M = 2 };
  struct Date {
    struct NonLeapDay {
      int16_t day;  // 1-365; February 29 is never counted
    };
    struct Day {
      int16_t day;  // 0-365; February 29 is counted
    };
    struct MonthWeekWeekday {
      int8_t month;    // 1-12
      int8_t week;     // 1-5; 5 is the last such weekday of the month
      int8_t weekday;  // 0-6, 0 is Sunday
    };
    DateFormat fmt = J;
    union {
      NonLeapDay j;
      Day n;
      MonthWeekWeekday m;
    };
    Date() : j{1} {}
  };
  struct Time {
    int32_t offset = 7200;  // seconds after local midnight, -167h to +167h
  };
  Date date;
  Time time;
};

struct PosixTimeZone {
  std::string std_abbr;
  int32_t std_offset = 0;  // seconds east of UTC
  std::string dst_abbr;    // empty without daylight time
  int32_t dst_offset = 0;
  PosixTransition dst_start;
  PosixTransition dst_end;
};

// Parses the whole of spec into *res; false when it is not a valid rule
// (rules starting with ':' are not accepted).
bool ParsePosixSpec(const std::string& spec, PosixTimeZone* res);

}  // namespace cctz
}  // namespace time_internal
}  // namespace keel

#endif  // KEEL_TIME_INTERNAL_TIME_ZONE_POSIX_H_
