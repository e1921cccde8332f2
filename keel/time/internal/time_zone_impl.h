// The process-wide registry of loaded zones and the civil-time formatter.
// A zone is loaded once per name and never freed; a name that cannot be
// loaded is registered as UTC so it is never tried again. All functions may
// run on any thread.
#ifndef KEEL_TIME_INTERNAL_TIME_ZONE_IMPL_H_
#define KEEL_TIME_INTERNAL_TIME_ZONE_IMPL_H_

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "keel/time/internal/time_zone_if.h"

namespace keel {
namespace time_internal {
namespace cctz {

class TimeZoneImpl {
 public:
  // The zone named "UTC" over the built-in UTC data.
  static const TimeZoneImpl* UTC();

  const std::string& Name() const { return name_; }
  const TimeZoneIf& zone() const { return *zone_; }

  TimeZoneImpl(const TimeZoneImpl&) = delete;
  TimeZoneImpl& operator=(const TimeZoneImpl&) = delete;

 private:
  friend bool LoadTimeZone(const std::string& name, const TimeZoneImpl** impl);
  explicit TimeZoneImpl(std::string name) : name_(std::move(name)) {}

  const std::string name_;
  std::unique_ptr<TimeZoneIf> zone_;
};

// The registered zone for name (loading it on first use). True when it was
// loaded (a UTC name counts); otherwise *impl is the UTC zone.
bool LoadTimeZone(const std::string& name, const TimeZoneImpl** impl);

// The civil-time formatter behind keel::FormatTime: t (Unix seconds) and
// femtoseconds (0 to 10^15 - 1) broken down in zone and written by format.
std::string FormatTimePoint(const std::string& format, int64_t t, int64_t femtoseconds,
                            const TimeZoneIf& zone);

}  // namespace cctz
}  // namespace time_internal
}  // namespace keel

#endif  // KEEL_TIME_INTERNAL_TIME_ZONE_IMPL_H_
