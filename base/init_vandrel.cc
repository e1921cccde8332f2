#include "base/init_vandrel.h"

#include <atomic>

#include "base/vandrelinit.h"
#include "keel/log/log_message.h"

namespace base {
namespace {

// Set by the start-up routine, which this library never runs.
std::atomic<bool> doing_command_line_flags_parsing{false};
std::atomic<bool> after_command_line_flags_parsing{false};

void CommandLineFlagsParsingInitializer() {
  if (doing_command_line_flags_parsing.load()) return;
  keel::log_internal::LogMessageFatal("base/init_vandrel", 545, "doing_command_line_flags_parsing")
      << "Can't call REQUIRE_MODULE_INITIALIZED(command_line_flags_parsing): InitVandrel does it "
         "for you.";
}

void CommandLineFlagsParsedInitializer() {
  if (after_command_line_flags_parsing.load()) return;
  keel::log_internal::LogMessageFatal("base/init_vandrel", 556, "after_command_line_flags_parsing")
      << "Can't call REQUIRE_MODULE_INITIALIZED(command_line_flags_parsed): InitVandrel does it "
         "for you.";
}

// The start-up initialiser of the base layer.
struct StartupFlagsStaticInit {
  StartupFlagsStaticInit()
      : parsing("module", "command_line_flags_parsing", &CommandLineFlagsParsingInitializer),
        parsed("module", "command_line_flags_parsed", &CommandLineFlagsParsedInitializer) {}
  NamedInitializer parsing;
  NamedInitializer parsed;
};

StartupFlagsStaticInit startup_flags_static_init;

}  // namespace

bool DoingCommandLineFlagsParsing() { return doing_command_line_flags_parsing.load(); }
bool AfterCommandLineFlagsParsing() { return after_command_line_flags_parsing.load(); }

}  // namespace base
