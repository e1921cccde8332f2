/*
 * Turns a second count into calendar fields by integer arithmetic, counting years from 1 March so
 * that a leap day comes last.
 */
#include "platform/time/clock.h"

namespace platform {

LocalTime CalendarTime(int64_t unix_seconds, int64_t offset_seconds, int millisecond) {
  const int64_t local = unix_seconds + offset_seconds;
  int64_t days = local / 86400;
  int64_t seconds = local % 86400;
  // Division truncates toward zero; -1 must become second 86399 of day -1, 1969-12-31 23:59:59.
  if (seconds < 0) {
    seconds += 86400;
    --days;
  }
  // Civil date from days since 1970-01-01, on 400-year eras from 0000-03-01.
  days += 719468;
  // The shift makes negative days round down: day -1 is in era -1.
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t day_of_era = days - era * 146097;
  const int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const int64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // Months count from March as 0: day_of_year 306 gives mp 10, day 1, so 1 January of the next
  // civil year.
  const int64_t mp = (5 * day_of_year + 2) / 153;
  const int64_t day = day_of_year - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
  return LocalTime{static_cast<int>(year),
                   static_cast<int>(month),
                   static_cast<int>(day),
                   static_cast<int>(seconds / 3600),
                   static_cast<int>(seconds / 60 % 60),
                   static_cast<int>(seconds % 60),
                   millisecond};
}

}  // namespace platform
