// The command-line parsing flags. Nothing in this library parses a command
// line; storing a non-empty list only marks a request as pending, and a
// second request before the first was handled is worth a warning.
#include <string>
#include <vector>

#include "keel/base/const_init.h"
#include "keel/base/raw_logging.h"
#include "keel/base/thread_annotations.h"
#include "keel/flags/catalogue/catalogue.h"
#include "keel/synchronization/mutex.h"

namespace {

constexpr char kParseFile[] = "third_party/keel/flags/parse.cc";

// Constant initialisation makes the mutex usable even if a callback runs while other files'
// statics are still being constructed. It guards the three booleans below.
keel::Mutex processing_checks_guard(keel::kConstInit);
// Nothing here sets these back to false, so after the first non-empty store they stay true and
// each later non-empty store of the same flag warns.
bool flagfile_needs_processing KEEL_GUARDED_BY(processing_checks_guard) = false;
bool fromenv_needs_processing KEEL_GUARDED_BY(processing_checks_guard) = false;
bool tryfromenv_needs_processing KEEL_GUARDED_BY(processing_checks_guard) = false;

// The caller must already hold the mutex, because `pending` points at one of the guarded booleans.
// `line` and `warning` serve only the log message.
void MarkPending(const keel::Flag<std::vector<std::string>>& flag, bool* pending, int line,
                 const char* warning) KEEL_EXCLUSIVE_LOCKS_REQUIRED(processing_checks_guard) {
  // An empty list neither marks nor clears a request. Storing {"a"}, then {}, then {"b"} therefore
  // warns at the third store.
  if (keel::GetFlag(flag).empty()) return;
  // Tested before the assignment below; the other way round, even the first request would warn.
  if (*pending) {
    keel::raw_log_internal::InternalLog(keel::LogSeverity::kWarning, kParseFile, line, warning);
  }
  *pending = true;
}

// Takes the lock that MarkPending requires. The number passed is the line reported along with
// kParseFile, not a position in this file.
void UpdateFlagfile() {
  keel::MutexLock l(&processing_checks_guard);
  MarkPending(FLAGS_flagfile, &flagfile_needs_processing, 114,
              "flagfile set twice before it is handled");
}

void UpdateFromenv() {
  keel::MutexLock l(&processing_checks_guard);
  MarkPending(FLAGS_fromenv, &fromenv_needs_processing, 130,
              "fromenv set twice before it is handled.");
}

void UpdateTryfromenv() {
  keel::MutexLock l(&processing_checks_guard);
  MarkPending(FLAGS_tryfromenv, &tryfromenv_needs_processing, 147,
              "tryfromenv set twice before it is handled.");
}

}  // namespace

KEEL_FLAG_IN_FILE(kParseFile, std::vector<std::string>, flagfile, {},
                  "comma-separated list of files to load flags from")
    .OnUpdate(UpdateFlagfile);
KEEL_FLAG_IN_FILE(kParseFile, std::vector<std::string>, fromenv, {},
                  "comma-separated list of flags to set from the environment [use 'export "
                  "FLAGS_flag1=value']")
    .OnUpdate(UpdateFromenv);
KEEL_FLAG_IN_FILE(kParseFile, std::vector<std::string>, tryfromenv, {},
                  "comma-separated list of flags to try to set from the environment if present")
    .OnUpdate(UpdateTryfromenv);
// Has no callback, so storing a list here marks nothing as pending.
KEEL_FLAG_IN_FILE(kParseFile, std::vector<std::string>, undefok, {},
                  "comma-separated list of flag names that it is okay to specify on the command "
                  "line even if the program does not define a flag with that name");
