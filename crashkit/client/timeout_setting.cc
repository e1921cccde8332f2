#include "crashkit/client/timeout_setting.h"

#include <cstdlib>

namespace crashkit {

namespace internal {

uint32_t TimeoutSetting(std::atomic<uint32_t>* setting, const char* environment_variable,
                        uint32_t fallback) {
  uint32_t value = setting->load();
  if (value != kTimeoutUnset) return value;
  value = fallback;
  if (const char* text = getenv(environment_variable)) {
    char* end = nullptr;
    const unsigned long parsed = strtoul(text, &end, 10);
    if (end != text && *end == '\0' && parsed < kTimeoutUnset)
      value = static_cast<uint32_t>(parsed);
  }
  uint32_t unset = kTimeoutUnset;
  setting->compare_exchange_strong(unset, value);
  return setting->load();
}

}  // namespace internal

}  // namespace crashkit
