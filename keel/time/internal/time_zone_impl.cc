/*
 * Picks the kind of zone a name stands for and keeps one TimeZoneImpl per name for the life of the
 * process. LoadTimeZone answers zero-offset names with the shared UTC object, then consults the
 * registry, and only then builds a zone through TimeZoneIf::Make. The mutex covers the map alone,
 * so loading one zone does not hold up lookups of others.
 */
#include "keel/time/internal/time_zone_impl.h"

#include <mutex>
#include <unordered_map>

#include "keel/time/internal/time_zone_fixed.h"
#include "keel/time/internal/time_zone_info.h"
#include "keel/time/internal/time_zone_libc.h"

namespace keel {
namespace time_internal {
namespace cctz {
namespace {

constexpr char kLibCPrefix[] = "libc:";

std::mutex& RegistryMutex() {
  static std::mutex* const mu = new std::mutex;
  return *mu;
}

// Guarded by RegistryMutex().
std::unordered_map<std::string, const TimeZoneImpl*>& Registry() {
  static auto* const registry = new std::unordered_map<std::string, const TimeZoneImpl*>;
  return *registry;
}

}  // namespace

std::unique_ptr<TimeZoneIf> TimeZoneIf::Make(const std::string& name) {
  // The prefix length leaves out the terminating NUL, so "libc:localtime" passes "localtime" on.
  if (name.compare(0, sizeof(kLibCPrefix) - 1, kLibCPrefix) == 0) {
    return std::make_unique<TimeZoneLibC>(name.substr(sizeof(kLibCPrefix) - 1));
  }
  auto info = std::make_unique<TimeZoneInfo>();
  if (info->Load(name)) return info;
  // Without zone data, "localtime" is still the C library's local time.
  if (name == "localtime") return std::make_unique<TimeZoneLibC>(name);
  return nullptr;
}

const TimeZoneImpl* TimeZoneImpl::UTC() {
  static const TimeZoneImpl* const utc = [] {
    auto* impl = new TimeZoneImpl("UTC");
    auto info = std::make_unique<TimeZoneInfo>();
    info->ResetToBuiltinUTC(0);
    impl->zone_ = std::move(info);
    return impl;
  }();
  return utc;
}

bool LoadTimeZone(const std::string& name, const TimeZoneImpl** impl) {
  const TimeZoneImpl* const utc = TimeZoneImpl::UTC();
  int32_t offset = 0;
  if (FixedOffsetFromName(name, &offset) && offset == 0) {
    *impl = utc;
    return true;
  }
  {
    std::lock_guard<std::mutex> lock(RegistryMutex());
    const auto it = Registry().find(name);
    if (it != Registry().end()) {
      *impl = it->second;
      return *impl != utc;
    }
  }
  // Load outside the lock; the first registration of a name wins.
  std::unique_ptr<TimeZoneImpl> fresh(new TimeZoneImpl(name));
  fresh->zone_ = TimeZoneIf::Make(name);
  std::lock_guard<std::mutex> lock(RegistryMutex());
  // UTC goes in first as the failure marker and is replaced only if this thread inserted the entry
  // and its load succeeded. A thread that lost the race takes the winner's entry; its own copy,
  // declared before the lock, is destroyed after the unlock.
  const auto [it, inserted] = Registry().emplace(name, utc);
  if (inserted && fresh->zone_ != nullptr) it->second = fresh.release();
  *impl = it->second;
  return *impl != utc;
}

}  // namespace cctz
}  // namespace time_internal
}  // namespace keel
