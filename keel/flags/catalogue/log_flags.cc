// The logging flags. Their callbacks keep the log facility's settings in
// step; the stderr threshold has three flags that each move it.
#include <algorithm>
#include <cstdint>
#include <string>

#include "keel/base/log_severity.h"
#include "keel/flags/catalogue/catalogue.h"
#include "keel/flags/catalogue/env_defaults.h"
#include "keel/log/globals.h"
#include "keel/log/vlog_config.h"
#include "keel/strings/numbers.h"

namespace {

// Two reported file names are in use: log_dir and log_link are filed under the second, the other
// flags under the first.
constexpr char kLogFlagsFile[] = "third_party/keel/log/flags.cc";
constexpr char kLogFileFlagsFile[] = "base/log_file_flags.cc";

// Off for both logtostderr and alsologtostderr: at least ERROR goes to
// stderr.
void RaiseStderrThresholdToError() {
  // Taking the larger of the two numbers means this can raise the threshold but not lower it:
  // kInfo becomes kError, while a threshold already above kError stays. It relies on more severe
  // levels having larger numbers.
  const keel::LogSeverity current = keel::StderrThreshold();
  keel::SetStderrThreshold(static_cast<keel::LogSeverity>(
      std::max(static_cast<int32_t>(current), static_cast<int32_t>(keel::LogSeverity::kError))));
}

// Turning this flag off must not undo alsologtostderr. If both are true and logtostderr becomes
// false, neither branch runs and the threshold stays where it is; it is raised only once both are
// off.
void UpdateLogToStderr() {
  if (keel::GetFlag(FLAGS_logtostderr)) {
    // Replaces whatever threshold was in force, including one set through stderrthreshold. Among
    // the three callbacks that move it, the last to run decides.
    keel::SetStderrThreshold(keel::LogSeverity::kInfo);
  } else if (!keel::GetFlag(FLAGS_alsologtostderr)) {
    RaiseStderrThresholdToError();
  }
}

// Mirror of UpdateLogToStderr with the two flags swapped, so a change to the rule in one has to be
// made in the other as well.
void UpdateAlsoLogToStderr() {
  if (keel::GetFlag(FLAGS_alsologtostderr)) {
    keel::SetStderrThreshold(keel::LogSeverity::kInfo);
  } else if (!keel::GetFlag(FLAGS_logtostderr)) {
    RaiseStderrThresholdToError();
  }
}

// Sets the level outright, without looking at logtostderr or alsologtostderr, so it can move the
// threshold down as well as up.
void UpdateStderrThreshold() {
  keel::SetStderrThreshold(static_cast<keel::LogSeverity>(keel::GetFlag(FLAGS_stderrthreshold)));
}

void UpdateMinLogLevel() {
  keel::SetMinLogLevel(static_cast<keel::LogSeverity>(keel::GetFlag(FLAGS_minloglevel)));
}

// No cast to LogSeverity here: -1, which the help text gives for no buffering, is handed on as it
// is.
void UpdateLogBufLevel() {
  keel::log_internal::SetLogBufferLevel(keel::GetFlag(FLAGS_logbuflevel));
}

void UpdateLogBacktraceAt() {
  // Must stay a named local: the string_views made below point into this copy and would dangle if
  // taken from a temporary.
  const std::string location = keel::GetFlag(FLAGS_log_backtrace_at);
  // Searching from the end keeps colons inside the path: "C:/a.cc:42" splits into "C:/a.cc" and
  // 42.
  const size_t colon = location.rfind(':');
  // An empty value or one without a colon switches the backtrace off, so storing "" is the way to
  // clear an earlier location.
  if (location.empty() || colon == std::string::npos) {
    keel::log_internal::ClearLogBacktraceLocation();
    return;
  }
  int32_t line = 0;
  // Text after the colon that is no number, as in "foo.cc:abc", also clears the location instead
  // of leaving the previous one active.
  if (!keel::SimpleAtoi(keel::string_view(location).substr(colon + 1), &line)) {
    keel::log_internal::ClearLogBacktraceLocation();
    return;
  }
  // For "foo.cc:42", colon is 6, so the file part is the first six characters, "foo.cc", and line
  // is 42.
  keel::log_internal::SetLogBacktraceLocation(keel::string_view(location).substr(0, colon), line);
}

void UpdateLogPrefix() { keel::EnableLogPrefix(keel::GetFlag(FLAGS_log_prefix)); }

void UpdateVerbosity() { keel::log_internal::UpdateGlobalVLogLevel(keel::GetFlag(FLAGS_v)); }

void UpdateVModule() { keel::log_internal::UpdateVModule(keel::GetFlag(FLAGS_vmodule)); }

}  // namespace

// The callbacks above use FLAGS_ variables that are defined only from here on, so those need
// declarations from the includes.
KEEL_FLAG_IN_FILE(kLogFlagsFile, bool, logtostderr, keel::flags_internal::LogToStderrDefault(),
                  "log messages go to stderr instead of logfiles")
    .OnUpdate(UpdateLogToStderr);
KEEL_FLAG_IN_FILE(kLogFlagsFile, bool, alsologtostderr,
                  keel::flags_internal::AlsoLogToStderrDefault(),
                  "log messages go to stderr in addition to logfiles")
    .OnUpdate(UpdateAlsoLogToStderr);
// Calls the same cached getters that supply the two defaults above, so the three defaults agree
// whichever is computed first.
KEEL_FLAG_IN_FILE(kLogFlagsFile, int32_t, stderrthreshold,
                  keel::flags_internal::StderrThresholdDefault(),
                  "Log messages at or above this threshold level are copied to stderr.")
    .OnUpdate(UpdateStderrThreshold);
KEEL_FLAG_IN_FILE(kLogFlagsFile, int32_t, minloglevel, 0,
                  "Messages logged at a lower level than this don't actually get logged "
                  "anywhere")
    .OnUpdate(UpdateMinLogLevel);
KEEL_FLAG_IN_FILE(kLogFlagsFile, int32_t, logbuflevel, 0,
                  "Buffer log messages logged at this level or lower (-1 means don't buffer; 0 "
                  "means buffer INFO only; ...). Has limited applicability on non-prod "
                  "platforms.")
    .OnUpdate(UpdateLogBufLevel);
KEEL_FLAG_IN_FILE(kLogFlagsFile, bool, threaded_logging, true,
                  "Log on a separate thread so that slow disks do not stall callers.");
KEEL_FLAG_IN_FILE(kLogFlagsFile, std::string, log_backtrace_at, "",
                  "Emit a backtrace when logging at file:linenum.")
    .OnUpdate(UpdateLogBacktraceAt);
KEEL_FLAG_IN_FILE(kLogFlagsFile, bool, log_prefix, true,
                  "Prepend the log prefix to the start of each log line")
    .OnUpdate(UpdateLogPrefix);
KEEL_FLAG_IN_FILE(kLogFlagsFile, int32_t, v, 0,
                  "Show all VLOG(m) messages for m <= this. Overridable by --vmodule.")
    .OnUpdate(UpdateVerbosity);
KEEL_FLAG_IN_FILE(kLogFlagsFile, std::string, vmodule, "",
                  "Per-module verbosity: a comma-separated list of name=level entries whose "
                  "names are glob patterns matched against file base names.")
    .OnUpdate(UpdateVModule);
// The default comes from the environment, and no callback is attached, so code that wants the
// directory has to read the flag.
KEEL_FLAG_IN_FILE(kLogFileFlagsFile, std::string, log_dir, keel::flags_internal::LogDirDefault(),
                  "If specified, logfiles are written into this directory instead of the "
                  "default logging directory.");
KEEL_FLAG_IN_FILE(kLogFileFlagsFile, std::string, log_link, "",
                  "Put additional links to the log files in this directory. Has limited "
                  "applicability on non-prod platforms.");
