/*
 * Turns environment variables into start-up values for flags, with fallbacks for missing or
 * unreadable text. A getter reads its variable with getenv, hands the text to ParseFlag and, if
 * that fails, writes a raw log line and gives the fallback. The two stderr booleans share
 * BoolFromEnv, and the stderr threshold is built from their cached results before its own variable
 * is looked at. Callers need no set-up order, since a getter computes its value on first use and
 * pulls in the getters it depends on.
 */
#include "keel/flags/catalogue/env_defaults.h"

#include <cstdlib>

#include "keel/base/log_severity.h"
#include "keel/base/raw_logging.h"
#include "keel/flags/marshalling.h"

namespace keel {
namespace flags_internal {
namespace {

// The lines of the logging flags' definitions that report a bad value.
constexpr char kLogFlagsFile[] = "flags.cc";
// These numbers are passed to RawLog as the reported position, so editing this file does not shift
// the lines shown in the log.
constexpr int kBoolFromEnvLine = 73;
constexpr int kStderrThresholdLine = 98;
constexpr int kSynchDeadlockDetectionLine = 120;

}  // namespace

bool BoolFromEnv(const char* variable) {
  const char* text = std::getenv(variable);
  bool value = true;
  if (text == nullptr) return value;
  std::string error;
  if (!ParseFlag(text, &value, &error)) {
    // The host's environment must not be able to end the host while this
    // library loads.
    raw_log_internal::RawLog(LogSeverity::kError, kLogFlagsFile, kBoolFromEnvLine,
                             "Check keel::ParseFlag(val, &dflt, &err) failed: %s", error.c_str());
    // Returns the literal, not `value`, so the result does not depend on what a failed ParseFlag
    // left there.
    return true;
  }
  return value;
}

bool LogToStderrDefault() {
  static const bool value = BoolFromEnv("VANDREL_LOGTOSTDERR");
  return value;
}

bool AlsoLogToStderrDefault() {
  static const bool value = BoolFromEnv("VANDREL_ALSOLOGTOSTDERR");
  return value;
}

int32_t StderrThresholdDefault() {
  static const int32_t value = [] {
    // With neither variable set, both getters give true, so the threshold is 0 and
    // VANDREL_STDERRTHRESHOLD is not read. It counts only when both variables parse as false.
    if (LogToStderrDefault() || AlsoLogToStderrDefault()) return 0;
    const char* text = std::getenv("VANDREL_STDERRTHRESHOLD");
    if (text == nullptr) return 2;
    LogSeverity severity = LogSeverity::kError;
    std::string error;
    if (!ParseFlag(text, &severity, &error)) {
      raw_log_internal::RawLog(LogSeverity::kError, kLogFlagsFile, kStderrThresholdLine,
                               "Check keel::ParseFlag(env, &value, &err) failed: "
                               "Invalid VANDREL_STDERRTHRESHOLD value: %s",
                               error.c_str());
      return 2;
    }
    return static_cast<int32_t>(severity);
  }();
  return value;
}

int32_t SynchDeadlockDetectionDefault() {
  static const int32_t value = [] {
    const char* text = std::getenv("VANDREL_SYNCH_DEADLOCK_DETECTION");
    if (text == nullptr) return 2;
    int32_t parsed = 2;
    std::string error;
    if (ParseFlag(text, &parsed, &error)) return parsed;
    // Said as the other variables' bad values are, and as harmlessly.
    raw_log_internal::RawLog(LogSeverity::kError, kLogFlagsFile, kSynchDeadlockDetectionLine,
                             "Check keel::ParseFlag(env, &value, &err) failed: "
                             "Invalid VANDREL_SYNCH_DEADLOCK_DETECTION value: %s",
                             error.c_str());
    return 2;
  }();
  return value;
}

std::string LogDirDefault() {
  // The string is allocated and not deleted, so code running during static destruction at exit can
  // still call this.
  static const std::string* const value = [] {
    for (const char* variable : {"VANDREL_LOG_DIR", "TEST_TMPDIR"}) {
      const char* text = std::getenv(variable);
      if (text != nullptr && text[0] != '\0') return new std::string(text);
    }
    return new std::string();
  }();
  return *value;
}

}  // namespace flags_internal
}  // namespace keel
