/*
 * Turns TZif bytes or a fixed offset into a sorted table of transitions and answers lookups in
 * both directions by binary search over it. Loading decodes the table, adds a sentinel, appends
 * the years the POSIX rule yields, and ends in FinishTransitions, which computes the civil times
 * that MakeTime compares against. Lookups beyond an extended table are moved back by whole
 * 400-year cycles and the result is moved forward again. Lookups write nothing but the two hints,
 * which are checked against the table before use.
 */
#include "keel/time/internal/time_zone_info.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "keel/time/internal/time_zone_fixed.h"
#include "keel/time/internal/time_zone_posix.h"

namespace keel {
namespace time_internal {
namespace cctz {
namespace {

// The Gregorian calendar repeats after 146097 days (400 * 365 + 97 leap days). That is exactly
// 20871 weeks, so weekdays repeat too and "second Sunday" rules fall on the same dates.
constexpr int64_t kSecsPer400Years = int64_t{146097} * 86400;
// The first transition of every zone, long before any civil record.
constexpr int64_t kBigBang = -(int64_t{1} << 59);
constexpr int64_t kMaxInt32 = 2147483647;
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();
// Years from which the rule can add 402 years of time points.
constexpr int64_t kMaxExtendYear = 290000000000;
constexpr int64_t kMinExtendYear = -290000000000;

// Big-endian, with the sign restored by the cast: FF FF FF FF gives -1.
int64_t Decode32(const unsigned char* p) {
  const uint32_t v =
      (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
  return static_cast<int32_t>(v);
}

int64_t Decode64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return static_cast<int64_t>(v);
}

// Reads exactly len bytes, or false.
bool ReadFull(ZoneInfoSource* zip, void* buf, std::size_t len) {
  char* p = static_cast<char*>(buf);
  while (len > 0) {
    // A source may return fewer bytes than asked for, so reading goes on until len is used up; a
    // read of zero bytes means the data ended early.
    const std::size_t n = zip->Read(p, len);
    if (n == 0) return false;
    p += n;
    len -= n;
  }
  return true;
}

// Reads exactly len bytes into *out, growing it only as bytes arrive, so a
// header that claims more data than the source holds costs no more memory
// than the source's real size.
bool ReadBlock(ZoneInfoSource* zip, std::size_t len, std::string* out) {
  constexpr std::size_t kChunk = 64 * 1024;
  out->clear();
  while (out->size() < len) {
    const std::size_t old = out->size();
    const std::size_t want = std::min(kChunk, len - old);
    out->resize(old + want);
    const std::size_t got = zip->Read(&(*out)[old], want);
    // Cutting back to the bytes received keeps size() equal to the real data, which is what the
    // loop condition counts.
    out->resize(old + got);
    if (got == 0) return false;
  }
  return true;
}

// In the middle half of the int64 range the offset can be added directly. Nearer the ends that sum
// could overflow, so the two parts are added to the CivilSecond one after the other.
CivilSecond CivilAt(int64_t unix_time, int32_t offset) {
  if (unix_time > kInt64Min / 2 && unix_time < kInt64Max / 2) {
    return CivilSecond() + (unix_time + offset);
  }
  return CivilSecond() + unix_time + offset;
}

// Seconds from the start of the year (local time) to a rule's transition.
int64_t TransOffset(bool leap_year, int jan1_weekday, const PosixTransition& pt) {
  int64_t days = 0;
  switch (pt.date.fmt) {
    case PosixTransition::J:
      // J days run from 1 and never count February 29. J60 is March 1 in every year: 59 days after
      // January 1 in a common year, 60 in a leap year.
      days = pt.date.j.day - 1 + ((leap_year && pt.date.j.day >= 60) ? 1 : 0);
      break;
    case PosixTransition::N:
      // N days start at 0 and do count February 29, so no correction is needed.
      days = pt.date.n.day;
      break;
    case PosixTransition::M: {
      static constexpr int kCum[2][12] = {{0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334},
                                          {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335}};
      static constexpr int kLen[2][12] = {{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
                                          {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31}};
      const int month = pt.date.m.month - 1;
      const int first = kCum[leap_year][month];
      const int first_weekday = (jan1_weekday + first) % 7;
      // The first matching weekday of the month plus whole weeks, zero-based. For M3.2.0 in 2024,
      // January 1 is a Monday (1) and March 1 is day 60, a Friday (5), so day = 2 + 7 = 9, March
      // 10. Week 5 means the last such weekday: for M10.5.0 in 2024 day starts as 5 + 28 = 33, and
      // the loop below takes it back to 26, October 27.
      int day = (pt.date.m.weekday - first_weekday + 7) % 7 + 7 * (pt.date.m.week - 1);
      while (day >= kLen[leap_year][month]) day -= 7;
      days = first + day;
      break;
    }
  }
  return days * 86400 + pt.time.offset;
}

// For a cs strictly between prev_civil_sec and civil_sec. If clocks jump from 02:00 to 03:00 at T,
// prev_civil_sec is 01:59:59 and 02:30 gives pre = T - 1 + 1801 = T + 1800 and post = T - 1800, so
// pre is the later instant.
CivilLookup Skipped(const Transition& tr, const CivilSecond& cs) {
  CivilLookup cl;
  cl.kind = CivilLookup::SKIPPED;
  cl.pre = tr.unix_time - 1 + (cs - tr.prev_civil_sec);
  cl.trans = tr.unix_time;
  cl.post = tr.unix_time - (tr.civil_sec - cs);
  return cl;
}

// For a cs from civil_sec to prev_civil_sec, both included. If clocks fall back from 02:00 to
// 01:00 at T, 01:30 gives pre = T - 1 - 1799 = T - 1800 and post = T + 1800.
CivilLookup Repeated(const Transition& tr, const CivilSecond& cs) {
  CivilLookup cl;
  cl.kind = CivilLookup::REPEATED;
  cl.pre = tr.unix_time - 1 - (tr.prev_civil_sec - cs);
  cl.trans = tr.unix_time;
  cl.post = tr.unix_time + (cs - tr.civil_sec);
  return cl;
}

}  // namespace

// The record counts of one TZif data block. Load builds it once for 32-bit data and again from the
// second header when a 64-bit block follows.
struct TimeZoneInfo::Header {
  std::size_t timecnt;
  std::size_t typecnt;
  std::size_t charcnt;
  std::size_t leapcnt;
  std::size_t ttisstdcnt;
  std::size_t ttisutcnt;

  // From the six counts of a 44-byte header; each must be below 2^31.
  bool Build(const unsigned char* tzh) {
    // A count of 2^31 or more decodes as negative, which the check below rejects before the
    // conversion to size_t.
    const int64_t counts[6] = {Decode32(tzh + 20), Decode32(tzh + 24), Decode32(tzh + 28),
                               Decode32(tzh + 32), Decode32(tzh + 36), Decode32(tzh + 40)};
    for (int64_t c : counts) {
      if (c < 0) return false;
    }
    ttisutcnt = static_cast<std::size_t>(counts[0]);
    ttisstdcnt = static_cast<std::size_t>(counts[1]);
    leapcnt = static_cast<std::size_t>(counts[2]);
    timecnt = static_cast<std::size_t>(counts[3]);
    typecnt = static_cast<std::size_t>(counts[4]);
    charcnt = static_cast<std::size_t>(counts[5]);
    return true;
  }

  // Bytes of the data block with time_len-byte times.
  std::size_t DataLength(std::size_t time_len) const {
    // Each transition takes a time and a one-byte type index, each type six bytes, each leap
    // record a time and four bytes, each indicator one byte. With 4-byte times, 2 transitions, 1
    // type and 4 abbreviation characters this is 8 + 2 + 6 + 4 = 20.
    return time_len * timecnt + timecnt + 6 * typecnt + charcnt + (time_len + 4) * leapcnt +
           ttisstdcnt + ttisutcnt;
  }
};

// True when switching between the two types would change nothing a caller can see. Abbreviations
// are compared as text because equal names may be stored at different positions.
bool TimeZoneInfo::EquivTransitions(uint8_t tt1_index, uint8_t tt2_index) const {
  if (tt1_index == tt2_index) return true;
  const TransitionType& a = transition_types_[tt1_index];
  const TransitionType& b = transition_types_[tt2_index];
  return a.utc_offset == b.utc_offset && a.is_dst == b.is_dst &&
         std::strcmp(abbreviations_.c_str() + a.abbr_index,
                     abbreviations_.c_str() + b.abbr_index) == 0;
}

// Finds a type with these properties or appends one, so the rule reuses the file's own types where
// it can. False when a new type or its abbreviation would need an index above 255, which the
// one-byte fields cannot hold.
bool TimeZoneInfo::GetTransitionType(int32_t utc_offset, bool is_dst, const std::string& abbr,
                                     uint8_t* index) {
  for (std::size_t i = 0; i < transition_types_.size(); ++i) {
    const TransitionType& tt = transition_types_[i];
    if (tt.utc_offset == utc_offset && tt.is_dst == is_dst &&
        abbr == abbreviations_.c_str() + tt.abbr_index) {
      *index = static_cast<uint8_t>(i);
      return true;
    }
  }
  if (transition_types_.size() > 255) return false;
  std::string needle = abbr;
  needle.push_back('\0');
  // The search includes the NUL, so a match may be the tail of a longer name: "EST" is found at
  // index 1 of a stored "AEST". That works because abbreviations are read from their index up to
  // the NUL.
  std::size_t abbr_index = abbreviations_.find(needle);
  if (abbr_index == std::string::npos) {
    abbr_index = abbreviations_.size();
    if (abbr_index > 255) return false;
    abbreviations_ += needle;
  } else if (abbr_index > 255) {
    return false;
  }
  TransitionType tt;
  tt.utc_offset = utc_offset;
  tt.is_dst = is_dst;
  tt.abbr_index = static_cast<uint8_t>(abbr_index);
  transition_types_.push_back(tt);
  *index = static_cast<uint8_t>(transition_types_.size() - 1);
  return true;
}

// Appends the transitions the footer rule yields, from the year of the last recorded one through
// 401 years later. Needs at least one transition in the table. True does not imply an extension:
// an empty rule, a rule without changes and a start year out of range also return true, with
// extended_ left false. False means the rule is malformed, contradicts the last recorded type or
// needs too many types.
bool TimeZoneInfo::ExtendTransitions() {
  extended_ = false;
  if (future_spec_.empty()) return true;
  PosixTimeZone posix;
  if (!ParsePosixSpec(future_spec_, &posix)) return false;

  uint8_t std_ti;
  if (!GetTransitionType(posix.std_offset, false, posix.std_abbr, &std_ti)) return false;
  if (posix.dst_abbr.empty()) {
    // The rule only restates the last type.
    return EquivTransitions(transitions_.back().type_index, std_ti);
  }
  uint8_t dst_ti;
  if (!GetTransitionType(posix.dst_offset, true, posix.dst_abbr, &dst_ti)) return false;
  // Recognizes daylight time that ends exactly when the next year's begins. In EST5EDT,0/0,J365/25
  // the end is 90000 seconds into December 31 in daylight time; adding -18000 + 14400 gives 86400,
  // midnight in standard time. There are then no real changes to generate, only a type to check.
  const bool all_year_dst =
      posix.dst_start.date.fmt == PosixTransition::N && posix.dst_start.date.n.day == 0 &&
      posix.dst_start.time.offset == 0 && posix.dst_end.date.fmt == PosixTransition::J &&
      posix.dst_end.date.j.day == 365 &&
      posix.dst_end.time.offset + (posix.std_offset - posix.dst_offset) == 86400;
  if (all_year_dst) return EquivTransitions(transitions_.back().type_index, dst_ti);

  const Transition last = transitions_.back();
  int64_t start_year =
      CivilAt(last.unix_time, transition_types_[last.type_index].utc_offset).year();
  // Data of a rule alone (no transitions) would otherwise extend from the
  // sentinel's year, and the 400-year mapping would miss the present: the
  // rule starts in 1970, and the sentinel takes the type in force then.
  const bool rule_alone = last.unix_time == kBigBang;
  if (rule_alone) start_year = 1970;
  if (start_year > kMaxExtendYear || start_year < kMinExtendYear)
    return true;  // beyond time points
  // Two transitions for each of the 402 years from start_year to start_year + 401 make 804, the
  // same as 2 + 401 * 2.
  transitions_.reserve(transitions_.size() + 2 + 401 * 2);
  extended_ = true;
  // The first year may be partly covered by recorded data. Going 401 years further ensures that a
  // time moved back one cycle from the end of the table lands in a later year, where the rule
  // alone applies.
  for (int64_t year = start_year; year <= start_year + 401; ++year) {
    const int64_t jan1_days = civil_internal::DaysFromCivil<int64_t>(year, 1, 1);
    const int64_t jan1 = jan1_days * 86400;
    // Weekdays count from Sunday as 0, and 1970-01-01 was a Thursday, hence the 4. FloorMod keeps
    // the result in 0 to 6 for years before 1970.
    const int jan1_weekday = static_cast<int>(civil_internal::FloorMod<int64_t>(jan1_days + 4, 7));
    const bool leap = civil_internal::IsLeapYear(year);
    Transition dst;
    // Rule times are local, so each is converted with the offset in force just before it: standard
    // for the start, daylight for the end. For New York in 2024, 1704067200 + 69 * 86400 + 7200 +
    // 18000 = 1710054000, which is 07:00 UTC on March 10.
    dst.unix_time = jan1 + TransOffset(leap, jan1_weekday, posix.dst_start) - posix.std_offset;
    dst.type_index = dst_ti;
    Transition std;
    std.unix_time = jan1 + TransOffset(leap, jan1_weekday, posix.dst_end) - posix.dst_offset;
    std.type_index = std_ti;
    // Where summer spans the new year, as in the southern hemisphere, the end comes before the
    // start within a calendar year; the pair must be appended in time order.
    const Transition& first = dst.unix_time < std.unix_time ? dst : std;
    const Transition& second = dst.unix_time < std.unix_time ? std : dst;
    // Drops rule transitions at or before the last recorded one, so the data wins where both cover
    // a year and the table stays strictly increasing.
    if (first.unix_time > transitions_.back().unix_time) transitions_.push_back(first);
    if (second.unix_time > transitions_.back().unix_time) transitions_.push_back(second);
  }
  last_year_ = start_year + 401;
  // The first generated transition switches away from the type in force before it, so the sentinel
  // gets the opposite one.
  if (rule_alone && transitions_.size() > 1) {
    transitions_[0].type_index = transitions_[1].type_index == dst_ti ? std_ti : dst_ti;
  }
  return true;
}

// Must run after the last change to the transitions or types, as it derives civil times from both.
// False means the table cannot be searched by civil time.
bool TimeZoneInfo::FinishTransitions() {
  uint8_t prev_type = default_transition_type_;
  for (std::size_t i = 0; i < transitions_.size(); ++i) {
    Transition& tr = transitions_[i];
    tr.civil_sec = CivilAt(tr.unix_time, transition_types_[tr.type_index].utc_offset);
    // The old type's clock one second before the change. In a forward jump civil_sec is more than
    // one second after it; in a backward jump civil_sec is at or before it. MakeTime tells gaps
    // and overlaps apart by this alone.
    tr.prev_civil_sec = CivilAt(tr.unix_time, transition_types_[prev_type].utc_offset) - 1;
    prev_type = tr.type_index;
    // MakeTime searches by civil_sec, so it must strictly increase. A backward jump large enough
    // to reach the previous transition's local time makes the data invalid.
    if (i > 0 && !(transitions_[i - 1].civil_sec < tr.civil_sec)) return false;
  }
  for (TransitionType& tt : transition_types_) {
    tt.civil_max = CivilAt(kInt64Max, tt.utc_offset);
    tt.civil_min = CivilAt(kInt64Min, tt.utc_offset);
  }
  // Zero means no hint to BreakTime. To MakeTime it is a real index, before the first transition,
  // and is tested like any other.
  local_time_hint_.store(0, std::memory_order_relaxed);
  time_local_hint_.store(0, std::memory_order_relaxed);
  return true;
}

void TimeZoneInfo::ResetToBuiltinUTC(int32_t offset) {
  transition_types_.assign(1, TransitionType());
  transition_types_[0].utc_offset = offset;
  transition_types_[0].is_dst = false;
  transition_types_[0].abbr_index = 0;
  // Redundant yearly transitions keep searches near the present short.
  static constexpr int64_t kTimes[] = {kBigBang,   1420070400, 1451606400, 1483228800,
                                       1514764800, 1546300800, 1577836800, 1609459200,
                                       1640995200, 1672531200, 1704067200, 1735689600};
  transitions_.clear();
  for (int64_t t : kTimes) {
    Transition tr;
    tr.unix_time = t;
    tr.type_index = 0;
    transitions_.push_back(tr);
  }
  default_transition_type_ = 0;
  abbreviations_ = FixedOffsetToAbbr(offset);
  abbreviations_.push_back('\0');
  version_.clear();
  future_spec_.clear();
  // With a single type there is no rule to follow: times past the last entry just use the fixed
  // offset.
  extended_ = false;
  last_year_ = 0;
  // Cannot fail here: the times increase and share one offset, so their civil times increase too.
  FinishTransitions();
}

bool TimeZoneInfo::Load(ZoneInfoSource* zip) {
  unsigned char tzh[44];
  if (!ReadFull(zip, tzh, sizeof(tzh)) || std::memcmp(tzh, "TZif", 4) != 0) return false;
  Header hdr;
  if (!hdr.Build(tzh)) return false;
  std::size_t time_len = 4;
  // A nonzero version byte means a second header and block with 8-byte times follow the first. The
  // second header must carry a nonzero version as well, and its counts replace the first ones.
  if (tzh[4] != 0) {
    // Skip the 32-bit data and use the 64-bit copy that follows it.
    if (zip->Skip(hdr.DataLength(4)) != 0) return false;
    if (!ReadFull(zip, tzh, sizeof(tzh)) || std::memcmp(tzh, "TZif", 4) != 0 || tzh[4] == 0) {
      return false;
    }
    if (!hdr.Build(tzh)) return false;
    time_len = 8;
  }
  if (hdr.typecnt == 0 || hdr.typecnt > 256) return false;  // type indices are one byte
  if (hdr.leapcnt != 0) return false;                       // leap seconds are not supported
  if (hdr.ttisstdcnt != 0 && hdr.ttisstdcnt != hdr.typecnt) return false;
  if (hdr.ttisutcnt != 0 && hdr.ttisutcnt != hdr.typecnt) return false;

  std::string block;
  // The whole block is in memory before parsing, and its length comes from the same counts that
  // bound the loops below, so bp stays inside it.
  if (!ReadBlock(zip, hdr.DataLength(time_len), &block)) return false;
  const unsigned char* bp = reinterpret_cast<const unsigned char*>(block.data());

  transitions_.clear();
  transitions_.resize(hdr.timecnt);
  for (std::size_t i = 0; i < hdr.timecnt; ++i) {
    transitions_[i].unix_time = time_len == 4 ? Decode32(bp) : Decode64(bp);
    bp += time_len;
    // Binary searches need strictly increasing times, so duplicates are rejected too.
    if (i > 0 && transitions_[i].unix_time <= transitions_[i - 1].unix_time) return false;
  }
  bool seen_type_0 = false;
  for (std::size_t i = 0; i < hdr.timecnt; ++i) {
    if (*bp >= hdr.typecnt) return false;
    if (*bp == 0) seen_type_0 = true;
    transitions_[i].type_index = *bp++;
  }
  transition_types_.clear();
  transition_types_.resize(hdr.typecnt);
  for (std::size_t i = 0; i < hdr.typecnt; ++i) {
    TransitionType& tt = transition_types_[i];
    const int64_t offset = Decode32(bp);
    // Offsets must be less than a day either way.
    if (offset <= -86400 || offset >= 86400) return false;
    tt.utc_offset = static_cast<int32_t>(offset);
    tt.is_dst = bp[4] != 0;
    // The abbreviation must start inside the character block, which is copied only after the types
    // are read.
    if (bp[5] >= hdr.charcnt) return false;
    tt.abbr_index = bp[5];
    bp += 6;
  }

  // Chooses the type for times before the first transition. Type 0 serves when no transition uses
  // it. Otherwise a standard type is preferred: if type 0 is daylight, the search steps down from
  // the first transition's type, then up. With types daylight, standard, daylight and a first
  // transition to type 2, it steps to 1 and stops. If all types are daylight, 0 stays.
  default_transition_type_ = 0;
  if (seen_type_0 && hdr.timecnt != 0) {
    std::size_t index = 0;
    if (transition_types_[0].is_dst) {
      index = transitions_[0].type_index;
      while (index != 0 && transition_types_[index].is_dst) --index;
    }
    while (index != hdr.typecnt && transition_types_[index].is_dst) ++index;
    if (index != hdr.typecnt) default_transition_type_ = static_cast<uint8_t>(index);
  }

  abbreviations_.assign(reinterpret_cast<const char*>(bp), hdr.charcnt);
  // The leap records (none), standard/wall and UT/local indicators follow;
  // nothing here needs them.

  future_spec_.clear();
  // Only the 64-bit form has a footer: the POSIX rule between two newlines, possibly empty.
  if (time_len == 8) {
    char c;
    if (zip->Read(&c, 1) != 1 || c != '\n') return false;
    for (;;) {
      if (zip->Read(&c, 1) != 1) return false;  // unterminated footer
      if (c == '\n') break;
      future_spec_.push_back(c);
    }
  }
  version_ = zip->Version();

  // Trailing transitions that change nothing only cost searches.
  while (transitions_.size() > 1 &&
         EquivTransitions(transitions_[transitions_.size() - 2].type_index,
                          transitions_.back().type_index)) {
    // The later of the two goes, since the earlier one already puts the same type in force. This
    // comes before the extension, which takes its starting year from the last entry.
    transitions_.pop_back();
  }
  // Guarantees a first entry, which BreakTime, MakeTime and ExtendTransitions read without
  // checking. Its time lies before 1970, so inserting it in front keeps the order.
  if (transitions_.empty() || transitions_.front().unix_time >= 0) {
    Transition tr;
    tr.unix_time = kBigBang;
    tr.type_index = default_transition_type_;
    transitions_.insert(transitions_.begin(), tr);
  }
  if (!ExtendTransitions()) return false;
  // Runs after the extension, so it applies only when neither the data nor the rule reached 1970.
  // The added entry repeats the last type; local times stay the same and NextTransition and
  // PrevTransition pass over it.
  if (transitions_.back().unix_time < 0) {
    Transition tr;
    tr.unix_time = kMaxInt32;
    tr.type_index = transitions_.back().type_index;
    transitions_.push_back(tr);
  }
  return FinishTransitions();
}

bool TimeZoneInfo::Load(const std::string& name) {
  int32_t offset = 0;
  // Fixed-offset names are settled here, so the source factory is not asked for them.
  if (FixedOffsetFromName(name, &offset)) {
    ResetToBuiltinUTC(offset);
    return true;
  }
  std::unique_ptr<ZoneInfoSource> zip = zone_info_source_factory(name, DefaultZoneInfoSource);
  return zip != nullptr && Load(zip.get());
}

// For times before the first transition, which have no entry to count from. The abbreviation
// pointer refers into abbreviations_, so that string must not change after loading.
AbsoluteLookup TimeZoneInfo::LocalTime(int64_t unix_time, const TransitionType& tt) const {
  AbsoluteLookup al;
  al.cs = CivilAt(unix_time, tt.utc_offset);
  al.offset = tt.utc_offset;
  al.is_dst = tt.is_dst;
  al.abbr = abbreviations_.c_str() + tt.abbr_index;
  return al;
}

AbsoluteLookup TimeZoneInfo::LocalTime(int64_t unix_time, const Transition& tr) const {
  const TransitionType& tt = transition_types_[tr.type_index];
  AbsoluteLookup al;
  // Counts from the transition's stored local time, which already includes the offset.
  al.cs = tr.civil_sec + (unix_time - tr.unix_time);
  al.offset = tt.utc_offset;
  al.is_dst = tt.is_dst;
  al.abbr = abbreviations_.c_str() + tt.abbr_index;
  return al;
}

AbsoluteLookup TimeZoneInfo::BreakTime(int64_t t) const {
  const std::size_t timecnt = transitions_.size();
  if (t < transitions_[0].unix_time) {
    return LocalTime(t, transition_types_[default_transition_type_]);
  }
  const Transition& last = transitions_[timecnt - 1];
  if (t >= last.unix_time) {
    if (!extended_) return LocalTime(t, last);
    // Map back by whole 400-year cycles into the precomputed years.
    const uint64_t diff = static_cast<uint64_t>(t) - static_cast<uint64_t>(last.unix_time);
    // The difference is taken unsigned because t - last.unix_time may not fit in int64. Adding one
    // puts back strictly before the last transition, by at most one cycle: a difference of 0
    // already gives shift 1. The recursive call therefore ends in the table.
    const int64_t shift = static_cast<int64_t>(diff / static_cast<uint64_t>(kSecsPer400Years)) + 1;
    const int64_t back = static_cast<int64_t>(int128{t} - int128{shift} * kSecsPer400Years);
    AbsoluteLookup al = BreakTime(back);
    const CivilSecond& cs = al.cs;
    // Only the year changes, since month, day, weekday and leap years repeat with the cycle.
    // Offset, daylight flag and abbreviation are kept from the mapped time.
    al.cs = CivilSecond(cs.year() + shift * 400, cs.month(), cs.day(), cs.hour(), cs.minute(),
                        cs.second());
    return al;
  }
  // The hint is the index of the first transition after t. Relaxed order is enough: a stale value
  // from another thread fails the range test and costs only a search.
  std::size_t hint = local_time_hint_.load(std::memory_order_relaxed);
  if (!(hint > 0 && hint < timecnt && transitions_[hint - 1].unix_time <= t &&
        t < transitions_[hint].unix_time)) {
    const auto it =
        std::upper_bound(transitions_.begin(), transitions_.end(), t,
                         [](int64_t value, const Transition& tr) { return value < tr.unix_time; });
    hint = static_cast<std::size_t>(it - transitions_.begin());
    local_time_hint_.store(hint, std::memory_order_relaxed);
  }
  // t lies between the first and last transitions here, so the hint is at least 1 and the entry
  // before it is in force.
  return LocalTime(t, transitions_[hint - 1]);
}

// Completes MakeTime for a cs already moved back by that many cycles. The sum is made in 128 bits
// so that far years saturate instead of overflowing.
CivilLookup TimeZoneInfo::TimeLocal(const CivilSecond& cs, int64_t cycles) const {
  CivilLookup cl = MakeTime(cs);
  const int128 add = int128{cycles} * kSecsPer400Years;
  cl.pre = ClampToTimePoint(cl.pre + add);
  cl.trans = ClampToTimePoint(cl.trans + add);
  cl.post = ClampToTimePoint(cl.post + add);
  return cl;
}

// Finds i, the number of transitions whose civil_sec is at or before cs. Then cs can only be in
// the gap before transition i, in the overlap after transition i - 1, or unique between them;
// either end of the table lacks one of these neighbours.
CivilLookup TimeZoneInfo::MakeTime(const CivilSecond& cs) const {
  const std::size_t timecnt = transitions_.size();
  std::size_t i = time_local_hint_.load(std::memory_order_relaxed);
  if (!(i <= timecnt && (i == 0 || transitions_[i - 1].civil_sec <= cs) &&
        (i == timecnt || cs < transitions_[i].civil_sec))) {
    const auto it = std::upper_bound(
        transitions_.begin(), transitions_.end(), cs,
        [](const CivilSecond& value, const Transition& tr) { return value < tr.civil_sec; });
    i = static_cast<std::size_t>(it - transitions_.begin());
    time_local_hint_.store(i, std::memory_order_relaxed);
  }

  if (i == 0) {
    const Transition& first = transitions_[0];
    if (cs > first.prev_civil_sec) return Skipped(first, cs);
    const int32_t offset = transition_types_[default_transition_type_].utc_offset;
    return UniqueLookup(ClampToTimePoint(cs.Seconds128() - offset));  // saturates below civil_min
  }
  if (i == timecnt) {
    const Transition& last = transitions_[timecnt - 1];
    if (cs > last.prev_civil_sec) {
      if (extended_ && cs.year() > last_year_) {
        // Brings the year into the last 400 years of the table. With last_year_ 2408, year 2409
        // gives shift 1 and 2009, 2808 gives shift 1 and 2408, and 2809 gives shift 2 and 2009.
        const int64_t shift = (cs.year() - last_year_ - 1) / 400 + 1;
        const int64_t year = static_cast<int64_t>(int128{cs.year()} - int128{shift} * 400);
        return TimeLocal(
            CivilSecond(year, cs.month(), cs.day(), cs.hour(), cs.minute(), cs.second()), shift);
      }
      const int32_t offset = transition_types_[last.type_index].utc_offset;
      return UniqueLookup(
          ClampToTimePoint(cs.Seconds128() - offset));  // saturates beyond civil_max
    }
    return Repeated(last, cs);
  }
  const Transition& next = transitions_[i];
  if (cs > next.prev_civil_sec) return Skipped(next, cs);
  const Transition& prev = transitions_[i - 1];
  // cs is at or after prev.civil_sec here, so being no later than the old clock's last second
  // means both clocks showed it.
  if (cs <= prev.prev_civil_sec) return Repeated(prev, cs);
  return UniqueLookup(prev.unix_time + (cs - prev.civil_sec));
}

bool TimeZoneInfo::NextTransition(int64_t t, CivilTransition* trans) const {
  const Transition* const begin = transitions_.data();
  const Transition* const end = begin + transitions_.size();
  const Transition* first = begin;
  if (first != end && first->unix_time <= kBigBang) ++first;  // never reported
  const Transition* tr = std::upper_bound(
      first, end, t, [](int64_t value, const Transition& x) { return value < x.unix_time; });
  // Passes over entries that change nothing visible, such as the yearly ones of a fixed offset,
  // for which the result is false.
  for (; tr != end; ++tr) {
    const uint8_t prev_type = tr == begin ? default_transition_type_ : (tr - 1)->type_index;
    if (!EquivTransitions(prev_type, tr->type_index)) break;
  }
  if (tr == end) return false;
  // prev_civil_sec is the old clock's last second, so one more is the reading it would have shown:
  // a jump at 02:00 to 03:00 reports from 02:00 and to 03:00.
  trans->from = tr->prev_civil_sec + 1;
  trans->to = tr->civil_sec;
  return true;
}

bool TimeZoneInfo::PrevTransition(int64_t t, CivilTransition* trans) const {
  const Transition* const begin = transitions_.data();
  const Transition* const end = begin + transitions_.size();
  const Transition* first = begin;
  if (first != end && first->unix_time <= kBigBang) ++first;
  // lower_bound finds the first transition at or after t, so the entry before it is strictly
  // earlier than t. The walk then goes back to the nearest one with a visible change.
  const Transition* tr = std::lower_bound(
      first, end, t, [](const Transition& x, int64_t value) { return x.unix_time < value; });
  for (; tr != first; --tr) {
    const Transition* cand = tr - 1;
    const uint8_t prev_type = cand == begin ? default_transition_type_ : (cand - 1)->type_index;
    if (!EquivTransitions(prev_type, cand->type_index)) {
      trans->from = cand->prev_civil_sec + 1;
      trans->to = cand->civil_sec;
      return true;
    }
  }
  return false;
}

// The transition count includes the sentinel and the entries generated from the rule.
std::string TimeZoneInfo::Description() const {
  return "#trans=" + std::to_string(transitions_.size()) +
         " #types=" + std::to_string(transition_types_.size()) + " spec='" + future_spec_ + "'";
}

}  // namespace cctz
}  // namespace time_internal
}  // namespace keel
