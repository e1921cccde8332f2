// System facts: processor count, the nominal processor frequency, thread
// ids. Each value is computed once; a failed query degrades to 1 CPU and a
// frequency of 1.0 Hz.
#ifndef KEEL_BASE_SYSINFO_H_
#define KEEL_BASE_SYSINFO_H_

#include <cstdint>

namespace keel::base_internal {

// Logical processors the process may use; at least 1.
int NumCPUs();

// Frequency of the time-stamp counter in Hz (calibrated once against the
// monotonic clock); 1.0 when it cannot be determined.
double NominalCPUFrequency();

using pid_t = int64_t;
// The kernel's id of the calling thread.
pid_t GetTID();
// The same, cached per thread.
pid_t GetCachedTID();

}  // namespace keel::base_internal

#endif  // KEEL_BASE_SYSINFO_H_
