// Time-out settings of the crash client, read once from the environment:
// a setting holds kTimeoutUnset until its first use. Safe on any thread.
#ifndef CRASHKIT_CLIENT_TIMEOUT_SETTING_H_
#define CRASHKIT_CLIENT_TIMEOUT_SETTING_H_

#include <atomic>
#include <cstdint>

namespace crashkit::internal {

inline constexpr uint32_t kTimeoutUnset = 0xFFFFFFFF;

// The time-out held in *setting: on first use the decimal milliseconds of
// the environment variable, else fallback.
uint32_t TimeoutSetting(std::atomic<uint32_t>* setting, const char* environment_variable,
                        uint32_t fallback);

}  // namespace crashkit::internal

#endif  // CRASHKIT_CLIENT_TIMEOUT_SETTING_H_
