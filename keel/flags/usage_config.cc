/*
 * Keeps the usage configuration and the program invocation name for the whole process, each
 * allocated on first set and guarded by its own mutex. GetUsageConfig hands out a copy of the
 * stored configuration or a set of defaults, and SetFlagsUsageConfig merges new callables over
 * such a copy before storing it. The default callables look up the program name when they are
 * called, so a name set later still takes effect. Because callers get copies, they run the
 * callables without holding the configuration lock.
 */
#include "keel/flags/usage_config.h"

#include <cstdio>
#include <string>
#include <utility>

#include "keel/base/const_init.h"
#include "keel/base/thread_annotations.h"
#include "keel/strings/match.h"
#include "keel/synchronization/mutex.h"

namespace keel {
namespace flags_internal {
namespace {

keel::Mutex usage_config_guard(keel::kConstInit);
// Null means that the defaults apply; GetUsageConfig does not store the defaults it builds.
FlagsUsageConfig* usage_config KEEL_GUARDED_BY(usage_config_guard) = nullptr;

keel::Mutex program_name_guard(keel::kConstInit);
// Null means never set, which differs from a name set to empty text. Nothing here deletes the
// string.
std::string* program_name KEEL_GUARDED_BY(program_name_guard) = nullptr;

// A path without a separator is returned whole; one that ends in a separator gives an empty name.
// The result points into `path`.
string_view Basename(string_view path) {
  const size_t pos = path.find_last_of("/\\");
  return pos == string_view::npos ? path : path.substr(pos + 1);
}

bool ContainsHelpFlags(string_view filename) {
  const string_view base = Basename(filename);
  // The string needs a named local because program_view points into it.
  std::string program = ShortProgramInvocationName();
  string_view program_view = program;
  // A name without ".exe" is left whole, so the result needs no check.
  ConsumeSuffix(&program_view, ".exe");
  string_view rest = base;
  if (!ConsumePrefix(&rest, program_view)) return false;
  return StartsWith(rest, ".") || StartsWith(rest, "-main.") || StartsWith(rest, "_main.");
}

std::string VersionString() { return ShortProgramInvocationName() + "\n"; }

std::string NormalizeFilename(string_view filename) {
  const size_t pos = filename.find_first_not_of("/\\");
  // Empty input and input made only of separators both end up here.
  if (pos == string_view::npos) return std::string();
  return std::string(filename.substr(pos));
}

// Fatal usage errors end the process in their callers.
void ReportFatalUsageError(string_view) {}

}  // namespace

FlagsUsageConfig GetUsageConfig() {
  {
    keel::MutexLock l(&usage_config_guard);
    // The copy is made before the lock is released, so a concurrent set cannot change it halfway.
    if (usage_config != nullptr) return *usage_config;
  }
  FlagsUsageConfig config;
  config.contains_helpshort_flags = &ContainsHelpFlags;
  config.contains_help_flags = &ContainsHelpFlags;
  config.contains_helppackage_flags = &ContainsHelpFlags;
  config.version_string = &VersionString;
  config.normalize_filename = &NormalizeFilename;
  return config;
}

void ReportUsageError(string_view message, bool is_fatal) {
  // The line is built first so that it goes out in one write; the flush makes it visible even if
  // the caller then ends the process.
  std::string line = "ERROR: ";
  line.append(message.data(), message.size());
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  if (is_fatal) ReportFatalUsageError(message);
}

void SetProgramInvocationName(string_view name) {
  keel::MutexLock l(&program_name_guard);
  if (program_name == nullptr) {
    program_name = new std::string(name);
  } else {
    program_name->assign(name.data(), name.size());
  }
}

std::string ShortProgramInvocationName() {
  keel::MutexLock l(&program_name_guard);
  if (program_name == nullptr) return "UNKNOWN";
  return std::string(Basename(*program_name));
}

}  // namespace flags_internal

void SetFlagsUsageConfig(FlagsUsageConfig config) {
  // GetUsageConfig takes usage_config_guard itself, so it is called before the lock below.
  // Starting from its result and skipping unset members keeps every stored callable callable.
  FlagsUsageConfig merged = flags_internal::GetUsageConfig();
  if (config.contains_helpshort_flags)
    merged.contains_helpshort_flags = std::move(config.contains_helpshort_flags);
  if (config.contains_help_flags)
    merged.contains_help_flags = std::move(config.contains_help_flags);
  if (config.contains_helppackage_flags)
    merged.contains_helppackage_flags = std::move(config.contains_helppackage_flags);
  if (config.version_string) merged.version_string = std::move(config.version_string);
  if (config.normalize_filename) merged.normalize_filename = std::move(config.normalize_filename);
  keel::MutexLock l(&flags_internal::usage_config_guard);
  if (flags_internal::usage_config == nullptr) {
    flags_internal::usage_config = new FlagsUsageConfig(std::move(merged));
  } else {
    *flags_internal::usage_config = std::move(merged);
  }
}

}  // namespace keel
