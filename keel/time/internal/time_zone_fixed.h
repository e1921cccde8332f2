// Names of fixed-offset zones: "UTC", "UTC0" and "Fixed/UTC+hh:mm:ss".
#ifndef KEEL_TIME_INTERNAL_TIME_ZONE_FIXED_H_
#define KEEL_TIME_INTERNAL_TIME_ZONE_FIXED_H_

#include <cstdint>
#include <string>

namespace keel {
namespace time_internal {
namespace cctz {

// True for "UTC", "UTC0" (offset 0) and "Fixed/UTC" followed by a sign and
// hh:mm:ss of at most 24 hours ('-' west of UTC); *offset is seconds east.
bool FixedOffsetFromName(const std::string& name, int32_t* offset);
// "UTC" for 0 and offsets beyond 24 hours; else "Fixed/UTC+hh:mm:ss".
std::string FixedOffsetToName(int32_t offset);
// The abbreviation: "UTC", or the sign with hours, minutes unless both
// minutes and seconds are 00, and seconds unless they are 00 ("+05", "-0330").
std::string FixedOffsetToAbbr(int32_t offset);

}  // namespace cctz
}  // namespace time_internal
}  // namespace keel

#endif  // KEEL_TIME_INTERNAL_TIME_ZONE_FIXED_H_
