// A zone over TZif data (RFC 8536): its transitions, extended 401 years into
// the future by the POSIX rule at the end of the data, or a built-in fixed
// offset. Immutable after loading except for the two search hints.
#ifndef KEEL_TIME_INTERNAL_TIME_ZONE_INFO_H_
#define KEEL_TIME_INTERNAL_TIME_ZONE_INFO_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "keel/time/internal/civil_time.h"
#include "keel/time/internal/time_zone_if.h"
#include "keel/time/internal/zone_info_source.h"

namespace keel {
namespace time_internal {
namespace cctz {

struct Transition {
  int64_t unix_time = 0;
  uint8_t type_index = 0;
  CivilSecond civil_sec;       // local time at the transition
  CivilSecond prev_civil_sec;  // local time one second before, in the previous type
};

struct TransitionType {
  int32_t utc_offset = 0;  // seconds east
  CivilSecond civil_max;   // latest local time representable under this offset
  CivilSecond civil_min;   // earliest
  bool is_dst = false;
  uint8_t abbr_index = 0;
};

class TimeZoneInfo : public TimeZoneIf {
 public:
  TimeZoneInfo() = default;
  TimeZoneInfo(const TimeZoneInfo&) = delete;
  TimeZoneInfo& operator=(const TimeZoneInfo&) = delete;

  // Loads the named zone: a fixed-offset name is built in; anything else
  // is read from the source the factory gives. False when nothing can be
  // loaded or the data is invalid.
  bool Load(const std::string& name);
  // Reads TZif data; false (leaving the zone unusable) when it is invalid.
  bool Load(ZoneInfoSource* zip);
  // A zone of one fixed offset.
  void ResetToBuiltinUTC(int32_t offset);

  AbsoluteLookup BreakTime(int64_t t) const override;
  CivilLookup MakeTime(const CivilSecond& cs) const override;
  bool NextTransition(int64_t t, CivilTransition* trans) const override;
  bool PrevTransition(int64_t t, CivilTransition* trans) const override;
  std::string Version() const override { return version_; }
  std::string Description() const override;

 private:
  struct Header;

  bool GetTransitionType(int32_t utc_offset, bool is_dst, const std::string& abbr, uint8_t* index);
  bool EquivTransitions(uint8_t tt1_index, uint8_t tt2_index) const;
  bool ExtendTransitions();
  bool FinishTransitions();  // sentinels, civil times and limits
  AbsoluteLookup LocalTime(int64_t unix_time, const TransitionType& tt) const;
  AbsoluteLookup LocalTime(int64_t unix_time, const Transition& tr) const;
  CivilLookup TimeLocal(const CivilSecond& cs, int64_t cycles) const;

  std::vector<Transition> transitions_;
  std::vector<TransitionType> transition_types_;
  uint8_t default_transition_type_ = 0;
  std::string abbreviations_;
  std::string version_;
  std::string future_spec_;
  bool extended_ = false;
  int64_t last_year_ = 0;
  mutable std::atomic<std::size_t> local_time_hint_{0};
  mutable std::atomic<std::size_t> time_local_hint_{0};
};

}  // namespace cctz
}  // namespace time_internal
}  // namespace keel

#endif  // KEEL_TIME_INTERNAL_TIME_ZONE_INFO_H_
