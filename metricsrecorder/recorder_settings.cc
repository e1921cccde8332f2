/*
 * Turns an environment variable's text into a bounded wait by accumulating its decimal digits by
 * hand; both public settings go through this one parser and differ in variable, minimum and
 * fallback.
 */
#include "metricsrecorder/recorder_settings.h"

#include <cstdlib>

#include "keel/log/log.h"

namespace drelm::orvik::metricsrecorder {

std::chrono::milliseconds MillisecondsSetting(const char* name, int64_t minimum,
                                              std::chrono::milliseconds fallback) {
  constexpr int64_t kMaximum = 2147483647;
  const char* text = std::getenv(name);
  if (text == nullptr || text[0] == '\0') return fallback;
  int64_t value = 0;
  bool ok = true;
  for (const char* c = text; *c != '\0'; ++c) {
    // Testing the bound before each multiplication keeps the sum far inside int64 however long the
    // text is: value is at most 2147483647 here, so it grows to 21474836479 at most.
    if (*c < '0' || *c > '9' || value > kMaximum) {
      ok = false;
      break;
    }
    value = value * 10 + (*c - '0');
  }
  // Catches a last digit that crosses the limit, as in 2147483648, which the loop accepts.
  if (!ok || value < minimum || value > kMaximum) {
    LOG(WARNING) << "Ignoring " << name << " (not a whole number of milliseconds from " << minimum
                 << " to " << kMaximum << "): \"" << text << "\"; using " << fallback.count();
    return fallback;
  }
  return std::chrono::milliseconds(value);
}

std::chrono::milliseconds RequestDeadline() {
  return MillisecondsSetting("DRAVOLK_REQUEST_DEADLINE_MS", 1, kDefaultRequestDeadline);
}

std::chrono::milliseconds ShutdownWait() {
  return MillisecondsSetting("DRAVOLK_SHUTDOWN_WAIT_MS", 0, kDefaultShutdownWait);
}

}  // namespace drelm::orvik::metricsrecorder
