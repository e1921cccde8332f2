// The flags usage configuration, usage errors and the program name.
//
// The configuration holds five callables; this library only ever uses the
// defaults, which are described below. The configuration and the program
// invocation name each live under their own process-wide mutex and are
// copied out on every use, so every function here is thread-safe.
#ifndef KEEL_FLAGS_USAGE_CONFIG_H_
#define KEEL_FLAGS_USAGE_CONFIG_H_

#include <functional>
#include <string>

#include "keel/strings/string_view.h"

namespace keel {

struct FlagsUsageConfig {
  // Whether the flags of a defining file belong in the short, the full or
  // the package help. Default: the file's base name starts with the short
  // program name (without ".exe") followed by ".", "-main." or "_main.".
  std::function<bool(string_view)> contains_helpshort_flags;
  std::function<bool(string_view)> contains_help_flags;
  std::function<bool(string_view)> contains_helppackage_flags;
  // Default: the short program name and "\n".
  std::function<std::string()> version_string;
  // Default: the name without its leading '/' and '\' characters.
  std::function<std::string(string_view)> normalize_filename;
};

// Replaces the members of the configuration that `config` sets; unset
// members keep their current callables.
void SetFlagsUsageConfig(FlagsUsageConfig config);

namespace flags_internal {

// A copy of the configuration, every member set.
FlagsUsageConfig GetUsageConfig();

// Writes "ERROR: " + message + "\n" to standard error and flushes. When
// `is_fatal`, also runs the fatal-usage-error hook, which does nothing here;
// callers that must stop the process exit themselves.
void ReportUsageError(string_view message, bool is_fatal);

// The program invocation name; nothing in this library sets it.
void SetProgramInvocationName(string_view name);
// The name after its last '/' or '\', or "UNKNOWN" when none was set.
std::string ShortProgramInvocationName();

}  // namespace flags_internal
}  // namespace keel

#endif  // KEEL_FLAGS_USAGE_CONFIG_H_
