// Zone data built into the library, offered to the time-zone library
// through its source factory. MakeBaseZoneInfoSource is installed while the
// library loads; lookups may then run on any thread.
#ifndef BASE_ZONE_INFO_SOURCE_H_
#define BASE_ZONE_INFO_SOURCE_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "keel/time/internal/zone_info_source.h"

namespace base {

// A source over bytes in memory that outlive it.
class MemZoneInfoSource : public keel::time_internal::cctz::ZoneInfoSource {
 public:
  MemZoneInfoSource(const unsigned char* data, std::size_t size)
      : cursor_(data), end_(data + size) {}

  std::size_t Read(void* ptr, std::size_t size) override;
  int Skip(std::size_t offset) override;
  // Built-in data carries no version here.
  std::string Version() const override { return std::string(); }

 private:
  const unsigned char* cursor_;
  const unsigned char* const end_;
};

// The source for the built-in "critical" zones, used only when nothing else
// supplies the zone.
class CriticalZoneInfoSource : public MemZoneInfoSource {
 public:
  using MemZoneInfoSource::MemZoneInfoSource;
};

// The zone data for name: "Etc/Unknown" is read as "Etc/GMT"; linked-in
// data first (none in this library), then the fallback, then the critical
// table (which holds America/Los_Angeles) after a raw WARNING line. Null
// when none has it.
std::unique_ptr<keel::time_internal::cctz::ZoneInfoSource> MakeBaseZoneInfoSource(
    const std::string& name,
    const std::function<std::unique_ptr<keel::time_internal::cctz::ZoneInfoSource>(
        const std::string& name)>& fallback);

}  // namespace base

#endif  // BASE_ZONE_INFO_SOURCE_H_
