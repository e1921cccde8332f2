// The recorder's settings that bound how long it waits for the network,
// read from the environment each time a transport is made or a recorder
// shuts down (doc/event_recorder.md lists every setting):
//
//   DRAVOLK_REQUEST_DEADLINE_MS  the longest one upload request may take,
//                                from its start to its reply (1 to
//                                2147483647; default 300000, five minutes)
//   DRAVOLK_SHUTDOWN_WAIT_MS     how long shutdown_recorder waits for its
//                                last upload (0 to 2147483647; default
//                                10000)
//
// An unset or empty variable gives the default; any other text that is not
// a decimal number in range gives the default with one WARNING line.
// Thread-safe.
#ifndef METRICSRECORDER_RECORDER_SETTINGS_H_
#define METRICSRECORDER_RECORDER_SETTINGS_H_

#include <chrono>
#include <cstdint>

namespace drelm::orvik::metricsrecorder {

inline constexpr std::chrono::milliseconds kDefaultRequestDeadline{300000};
inline constexpr std::chrono::milliseconds kDefaultShutdownWait{10000};

std::chrono::milliseconds RequestDeadline();
std::chrono::milliseconds ShutdownWait();

// The environment variable `name` as milliseconds from `minimum` to
// 2147483647, else `fallback` (see above).
std::chrono::milliseconds MillisecondsSetting(const char* name, int64_t minimum,
                                              std::chrono::milliseconds fallback);

}  // namespace drelm::orvik::metricsrecorder

#endif  // METRICSRECORDER_RECORDER_SETTINGS_H_
