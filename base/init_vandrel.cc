/*
 * Defines the start-up flags and keeps two atomic phase markers for command-line parsing. A
 * file-scope object registers two "module" initialisers with the NamedInitializer registry while
 * static initialisers run. Each initialiser's function only tests its marker: it returns if the
 * marker is true and otherwise logs a fatal line that ends the process. The two query functions at
 * the end read the same markers.
 */
#include "base/init_vandrel.h"

#include <atomic>

#include "base/commandlineflags.h"
#include "base/vandrelinit.h"
#include "keel/log/log_message.h"

// The start-up routine's flags; nothing in this library reads them.
VANDREL_DEFINE_V1_FLAG(string, std::string, uid, "",
                       "If root, switch to this user id (or empty-string not to switch)",
                       "base/init_vandrel.cc");
VANDREL_DEFINE_V1_FLAG(string, std::string, gid, "=uid",
                       "If root, switch to this group id (matches --uid unless overridden)",
                       "base/init_vandrel.cc");
VANDREL_DEFINE_V1_FLAG(int32, int32_t, nice_priority_level, 0, "Nice priority level of the program",
                       "base/init_vandrel.cc");
VANDREL_DEFINE_V1_FLAG(bool, bool, syslog_on_start, true,
                       "syslog() on program start-up.  We collect these logs to identify used "
                       "(vs obsolete) binaries",
                       "base/init_vandrel.cc");
VANDREL_DEFINE_V1_FLAG(string, std::string, data_version, "", "Data version of the server",
                       "base/init_vandrel.cc");
VANDREL_DEFINE_V1_FLAG(int32, int32_t, temp_bad_calls_before_init_vandrel_returns_action, 3,
                       "What to do on an illegal call before start-up completes: 0 ignore, 1 "
                       "INFO log, 2 ERROR log, 3 FATAL",
                       "base/init_vandrel.cc");
VANDREL_DEFINE_V1_FLAG(int32, int32_t,
                       temp_grandfathered_bad_calls_before_init_vandrel_returns_action, -1,
                       "What to do on a temporarily permitted call before start-up completes: "
                       "0 ignore, 1 INFO log, 2 ERROR log, 3 FATAL; -1 is the entry's own "
                       "default",
                       "base/init_vandrel.cc");

namespace base {
namespace {

// Set by the start-up routine, which this library never runs.
std::atomic<bool> doing_command_line_flags_parsing{false};
// Both markers have constant initial values, so they are valid before any static constructor runs,
// including those of other source files.
std::atomic<bool> after_command_line_flags_parsing{false};

// Does no parsing itself. The condition's text is passed to LogMessageFatal, so the line reads
// "Check failed: doing_command_line_flags_parsing Can't call ...".
void CommandLineFlagsParsingInitializer() {
  if (doing_command_line_flags_parsing.load()) return;
  // Fixed locations, here and below: those the lines have always named (readers match them).
  keel::log_internal::LogMessageFatal("base/init_vandrel.cc", 545,
                                      "doing_command_line_flags_parsing")
      << "Can't call REQUIRE_MODULE_INITIALIZED(command_line_flags_parsing): InitVandrel does it "
         "for you.";
}

// Same scheme for the later phase: it tests the "after" marker, so being in the middle of parsing
// is not enough to pass.
void CommandLineFlagsParsedInitializer() {
  if (after_command_line_flags_parsing.load()) return;
  keel::log_internal::LogMessageFatal("base/init_vandrel.cc", 556,
                                      "after_command_line_flags_parsing")
      << "Can't call REQUIRE_MODULE_INITIALIZED(command_line_flags_parsed): InitVandrel does it "
         "for you.";
}

// The start-up initialiser of the base layer.
struct StartupFlagsStaticInit {
  // Only stores the functions in the registry under their type and name; neither is called here.
  // Both names must be unique within "module", or construction ends the process.
  StartupFlagsStaticInit()
      : parsing("module", "command_line_flags_parsing", &CommandLineFlagsParsingInitializer),
        parsed("module", "command_line_flags_parsed", &CommandLineFlagsParsedInitializer) {}
  // Held as members of a static object because the registry keeps their addresses for the whole
  // run.
  NamedInitializer parsing;
  NamedInitializer parsed;
};

// Its order relative to other files' static objects does not matter: the registry is created on
// first use.
StartupFlagsStaticInit startup_flags_static_init;

}  // namespace

bool DoingCommandLineFlagsParsing() { return doing_command_line_flags_parsing.load(); }
bool AfterCommandLineFlagsParsing() { return after_command_line_flags_parsing.load(); }

}  // namespace base
