/*
 * Settles a time-out on first use from a stored value, an environment variable or a fallback, then
 * keeps it, so later changes to the environment have no effect.
 */
#include "crashkit/client/timeout_setting.h"

#include <cstdlib>

#include "minibase/base/logging.h"

namespace crashkit {

namespace internal {

uint32_t TimeoutSetting(std::atomic<uint32_t>* setting, const char* environment_variable,
                        uint32_t fallback) {
  uint32_t value = setting->load();
  if (value != kTimeoutUnset) return value;
  value = fallback;
  if (const char* text = getenv(environment_variable)) {
    // Digits only: strtoul would also take signs and blanks.
    bool digits = *text != '\0';
    for (const char* p = text; *p != '\0'; ++p) digits = digits && *p >= '0' && *p <= '9';
    // A number too large for the type comes back as the largest value and fails the range check.
    const unsigned long long parsed = digits ? strtoull(text, nullptr, 10) : 0;
    if (digits && parsed >= kMinimumTimeoutMs && parsed <= kMaximumTimeoutMs) {
      value = static_cast<uint32_t>(parsed);
    } else {
      MB_LOG(WARNING) << environment_variable << "=" << text << " is not a time-out of "
                      << kMinimumTimeoutMs << " to " << kMaximumTimeoutMs << " ms; using "
                      << fallback;
    }
  }
  // Stores only if the setting is still unset; a value stored meanwhile by another thread wins and
  // is returned.
  uint32_t unset = kTimeoutUnset;
  setting->compare_exchange_strong(unset, value);
  return setting->load();
}

}  // namespace internal

}  // namespace crashkit
