// Time-out settings of the crash client, read once from the environment:
// a setting holds kTimeoutUnset until its first use. Safe on any thread.
#ifndef CRASHKIT_CLIENT_TIMEOUT_SETTING_H_
#define CRASHKIT_CLIENT_TIMEOUT_SETTING_H_

#include <atomic>
#include <cstdint>

namespace crashkit::internal {

inline constexpr uint32_t kTimeoutUnset = 0xFFFFFFFF;
// What an environment variable may set: a wait of 0 would give up before
// the handler could answer, one of hours would hang the caller.
inline constexpr uint32_t kMinimumTimeoutMs = 1;
inline constexpr uint32_t kMaximumTimeoutMs = 3600000;

// The time-out held in *setting: on first use the decimal milliseconds of
// the environment variable, else fallback. A value that is not decimal
// digits in [kMinimumTimeoutMs, kMaximumTimeoutMs] is refused with a
// WARNING line naming the variable, and fallback is used. Logs, so the
// first use must not be on the crash path.
uint32_t TimeoutSetting(std::atomic<uint32_t>* setting, const char* environment_variable,
                        uint32_t fallback);

}  // namespace crashkit::internal

#endif  // CRASHKIT_CLIENT_TIMEOUT_SETTING_H_
