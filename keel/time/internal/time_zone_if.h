// The interface of one loaded time zone. Implementations are immutable
// after loading apart from search hints, so every operation may run on any
// thread. Time points are int64 seconds since 1970-01-01 00:00:00 UTC.
#ifndef KEEL_TIME_INTERNAL_TIME_ZONE_IF_H_
#define KEEL_TIME_INTERNAL_TIME_ZONE_IF_H_

#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "keel/time/internal/civil_time.h"

namespace keel {
namespace time_internal {
namespace cctz {

struct AbsoluteLookup {
  CivilSecond cs;
  int32_t offset = 0;  // seconds east of UTC
  bool is_dst = false;
  const char* abbr = "";  // owned by the zone, lives as long as it
};

struct CivilLookup {
  enum CivilKind {
    UNIQUE = 0,    // the civil time names one instant
    SKIPPED = 1,   // inside a forward jump
    REPEATED = 2,  // inside a backward jump
  } kind = UNIQUE;
  // For a unique time all three are the instant. Otherwise `pre` uses the
  // offset before the transition, `post` the one after it, and `trans` is
  // the transition itself.
  int64_t pre = 0;
  int64_t trans = 0;
  int64_t post = 0;
};

// The lookup of a civil time that names exactly the instant t.
inline CivilLookup UniqueLookup(int64_t t) {
  CivilLookup cl;
  cl.kind = CivilLookup::UNIQUE;
  cl.pre = cl.trans = cl.post = t;
  return cl;
}

// v saturated to the range of time points.
inline int64_t ClampToTimePoint(int128 v) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  return v > kMax ? kMax : v < kMin ? kMin : static_cast<int64_t>(v);
}

struct CivilTransition {
  CivilSecond from;  // the civil time just after the last one before the jump
  CivilSecond to;    // the civil time at the transition
};

class TimeZoneIf {
 public:
  // A zone for name: "libc:" names use the C library, everything else zone
  // data; null when the data cannot be loaded.
  static std::unique_ptr<TimeZoneIf> Make(const std::string& name);

  virtual ~TimeZoneIf() = default;
  virtual AbsoluteLookup BreakTime(int64_t t) const = 0;
  virtual CivilLookup MakeTime(const CivilSecond& cs) const = 0;
  // The first transition after t (before t); false when there is none.
  virtual bool NextTransition(int64_t t, CivilTransition* trans) const = 0;
  virtual bool PrevTransition(int64_t t, CivilTransition* trans) const = 0;
  virtual std::string Version() const = 0;
  virtual std::string Description() const = 0;
};

}  // namespace cctz
}  // namespace time_internal
}  // namespace keel

#endif  // KEEL_TIME_INTERNAL_TIME_ZONE_IF_H_
