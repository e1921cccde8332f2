// Opening a time-zone data file: a name the host or the environment gives
// can name a FIFO, a device or a folder, whose open or read would block or
// fail strangely, so only regular files are opened, and without blocking.
// The C library's own time conversions read such a file too, so callers ask
// first whether that one is safe. Safe on any thread.
#ifndef PLATFORM_TIME_ZONE_FILE_H_
#define PLATFORM_TIME_ZONE_FILE_H_

#include <cstdint>
#include <cstdio>
#include <ctime>

namespace platform {

// The file at path opened for binary reading, or null when it cannot be
// opened or is not a regular file. The caller closes it with fclose.
std::FILE* OpenZoneFile(const char* path);

// Whether the C library's time conversions (localtime_r, gmtime_r, mktime,
// tzset and strftime's zone name) may be called. On their first use they
// read the zone file that TZ names (one leading ':' dropped, a relative name
// below TZDIR or the system's zone folder; /etc/localtime when TZ is unset),
// and a FIFO or terminal there would block them for ever. False when that
// file exists and is not a regular file; callers then use UTC. Always true
// where the C library reads no zone file (Windows).
bool CLibraryZoneIsSafe();

// Gives a broken-down time its zone where the C library keeps one in it
// (offset east of UTC, abbreviation, which must outlive *tm), so that
// strftime names that zone instead of reading the local one.
void SetCalendarTimeZone(std::tm* tm, int32_t offset_seconds, const char* abbreviation);

// The zone of a broken-down local time that localtime_r filled for instant
// t: its offset east of UTC in seconds, and its abbreviation (valid until
// the C library's zone settings change). Read from *tm where the C library
// keeps them there; on Windows the offset is the difference of the two
// readings and the abbreviation the runtime's standard or daylight name.
int64_t CalendarTimeOffset(const std::tm& local, std::time_t t);
const char* CalendarTimeAbbreviation(const std::tm& local);

}  // namespace platform

#endif  // PLATFORM_TIME_ZONE_FILE_H_
