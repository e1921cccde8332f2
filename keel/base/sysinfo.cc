/*
 * Wraps platform queries. Processor count and frequency are computed behind a once-flag into
 * function-local statics, so later calls just read them; the thread id is cached per thread
 * instead.
 */
#include "keel/base/sysinfo.h"

#include "keel/base/call_once.h"
#include "platform/thread/thread.h"
#include "platform/time/clock.h"

namespace keel::base_internal {

int NumCPUs() {
  static keel::once_flag once;
  static int num_cpus = 0;
  LowLevelCallOnce(&once, [] {
    int n = platform::LogicalProcessorCount();
    num_cpus = n > 0 ? n : 1;
  });
  return num_cpus;
}

double NominalCPUFrequency() {
  static keel::once_flag once;
  static double nominal_cpu_frequency = 1.0;
  LowLevelCallOnce(&once, [] {
    double hz = platform::NominalProcessorFrequencyHz();
    nominal_cpu_frequency = hz > 0 ? hz : 1.0;
  });
  return nominal_cpu_frequency;
}

pid_t GetTID() { return platform::CurrentThreadId(); }

pid_t GetCachedTID() {
  static thread_local pid_t cached_tid = 0;
  // A separate flag, so that no id value has to stand for "not yet fetched".
  static thread_local bool valid = false;
  if (!valid) {
    cached_tid = GetTID();
    valid = true;
  }
  return cached_tid;
}

}  // namespace keel::base_internal
