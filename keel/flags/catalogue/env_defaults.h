// Flag defaults taken from the environment while the library loads.
//
// Each value is computed once per process (behind a function-local static)
// and then kept. An environment value that does not parse never ends the
// process: it writes a raw ERROR line and the compiled-in default stays.
#ifndef KEEL_FLAGS_CATALOGUE_ENV_DEFAULTS_H_
#define KEEL_FLAGS_CATALOGUE_ENV_DEFAULTS_H_

#include <cstdint>
#include <string>

namespace keel {
namespace flags_internal {

// True when the variable is not set; otherwise its text read as a bool.
// Text that is no bool writes the raw ERROR line and gives true.
bool BoolFromEnv(const char* variable);

// The once-computed defaults of `logtostderr`, `alsologtostderr` and
// `stderrthreshold`. The threshold is 0 when either of the other two is
// true; otherwise VANDREL_STDERRTHRESHOLD read as a log severity, or 2 when
// that is unset or does not parse.
bool LogToStderrDefault();
bool AlsoLogToStderrDefault();
int32_t StderrThresholdDefault();

// VANDREL_SYNCH_DEADLOCK_DETECTION as an int32, else 2 (computed once).
int32_t SynchDeadlockDetectionDefault();

// VANDREL_LOG_DIR when set and not empty, else TEST_TMPDIR when set and not
// empty, else empty (computed once).
std::string LogDirDefault();

}  // namespace flags_internal
}  // namespace keel

#endif  // KEEL_FLAGS_CATALOGUE_ENV_DEFAULTS_H_
