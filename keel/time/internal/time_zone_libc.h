// A zone over the C library's conversions: its local time (for the name
// "localtime") or UTC (any other name).
#ifndef KEEL_TIME_INTERNAL_TIME_ZONE_LIBC_H_
#define KEEL_TIME_INTERNAL_TIME_ZONE_LIBC_H_

#include <string>

#include "keel/time/internal/time_zone_if.h"

namespace keel {
namespace time_internal {
namespace cctz {

class TimeZoneLibC : public TimeZoneIf {
 public:
  explicit TimeZoneLibC(const std::string& name);

  AbsoluteLookup BreakTime(int64_t t) const override;
  CivilLookup MakeTime(const CivilSecond& cs) const override;
  bool NextTransition(int64_t t, CivilTransition* trans) const override;
  bool PrevTransition(int64_t t, CivilTransition* trans) const override;
  std::string Version() const override { return std::string(); }
  std::string Description() const override { return local_ ? "localtime" : "UTC"; }

 private:
  const bool local_;
};

}  // namespace cctz
}  // namespace time_internal
}  // namespace keel

#endif  // KEEL_TIME_INTERNAL_TIME_ZONE_LIBC_H_
