// The name of the machine's configured time zone, as the system's own
// settings give it: the first line of /etc/timezone, else the zone that the
// /etc/localtime link points at below a zoneinfo folder. Empty when neither
// names one.
#ifndef PLATFORM_TIME_ZONE_NAME_H_
#define PLATFORM_TIME_ZONE_NAME_H_

#include <string>

namespace platform {

std::string SystemTimeZoneName();

// The same with other file locations, for tests.
std::string SystemTimeZoneNameFrom(const char* timezone_file, const char* localtime_link);

}  // namespace platform

#endif  // PLATFORM_TIME_ZONE_NAME_H_
