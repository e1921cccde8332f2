#include "base/zone_info_source.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "base/critical_zone_data.h"
#include "keel/base/raw_logging.h"

namespace base {
namespace {

using keel::time_internal::cctz::ZoneInfoSource;

// One zone of built-in data. The last two words are not read here.
struct ZoneInfoEntry {
  const char* name;
  const unsigned char* data;
  std::size_t size;
  std::uint64_t reserved1;
  std::uint64_t reserved2;
};

// Sorted by name.
const ZoneInfoEntry kCriticalZones[] = {
    {"America/Los_Angeles", internal::kLosAngelesZoneInfo, internal::kLosAngelesZoneInfoSize, 0, 0},
};

const ZoneInfoEntry* Find(const ZoneInfoEntry* begin, const ZoneInfoEntry* end,
                          const std::string& name) {
  const ZoneInfoEntry* it =
      std::lower_bound(begin, end, name, [](const ZoneInfoEntry& e, const std::string& n) {
        return std::strcmp(e.name, n.c_str()) < 0;
      });
  return (it != end && name == it->name) ? it : nullptr;
}

std::string WithoutPrefix(const std::string& name, const char* prefix) {
  const std::size_t n = std::strlen(prefix);
  return name.compare(0, n, prefix) == 0 ? name.substr(n) : name;
}

}  // namespace

std::size_t MemZoneInfoSource::Read(void* ptr, std::size_t size) {
  size = std::min(size, static_cast<std::size_t>(end_ - cursor_));
  std::memcpy(ptr, cursor_, size);
  cursor_ += size;
  return size;
}

int MemZoneInfoSource::Skip(std::size_t offset) {
  cursor_ += std::min(offset, static_cast<std::size_t>(end_ - cursor_));
  return 0;
}

std::unique_ptr<ZoneInfoSource> MakeBaseZoneInfoSource(
    const std::string& name,
    const std::function<std::unique_ptr<ZoneInfoSource>(const std::string& name)>& fallback) {
  const std::string zone = name == "Etc/Unknown" ? std::string("Etc/GMT") : name;
  // Linked-in data ("mem:" names) would be searched here; this library
  // links none.
  if (fallback) {
    if (auto source = fallback(zone)) return source;
  }
  const std::string critical = WithoutPrefix(zone, "crit:");
  if (const ZoneInfoEntry* e =
          Find(std::begin(kCriticalZones), std::end(kCriticalZones), critical)) {
    // A fixed location: the one this line has always named (readers match it).
    keel::raw_log_internal::RawLog(keel::LogSeverity::kWarning, "zone_info_source.cc", 122,
                                   "Falling back to critical %s zoneinfo data", critical.c_str());
    return std::make_unique<CriticalZoneInfoSource>(e->data, e->size);
  }
  return nullptr;
}

namespace {

// Installed while the library loads, before any zone is needed.
[[maybe_unused]] const bool kFactoryInstalled =
    (keel::time_internal::cctz::zone_info_source_factory = &MakeBaseZoneInfoSource, true);

}  // namespace
}  // namespace base
