/*
 * Halves the nominal frequency because Now() halves the counter it reads.
 */
#include "keel/base/cycleclock.h"

#include "keel/base/sysinfo.h"

namespace keel::base_internal {

double CycleClock::Frequency() { return NominalCPUFrequency() * 0.5; }

}  // namespace keel::base_internal
