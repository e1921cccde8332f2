// Built-in TZif data, generated from the system's zone files at build time.
#ifndef BASE_CRITICAL_ZONE_DATA_H_
#define BASE_CRITICAL_ZONE_DATA_H_

#include <cstddef>

namespace base {
namespace internal {

extern const unsigned char kLosAngelesZoneInfo[];
extern const std::size_t kLosAngelesZoneInfoSize;

}  // namespace internal
}  // namespace base

#endif  // BASE_CRITICAL_ZONE_DATA_H_
