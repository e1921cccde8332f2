// The base layer's start-up state. No start-up routine runs in this library,
// so both phases stay false; the two "module" initialisers registered here
// (command_line_flags_parsing, command_line_flags_parsed) end the process if
// they are ever run outside their phase.
#ifndef BASE_INIT_VANDREL_H_
#define BASE_INIT_VANDREL_H_

#include <cstdint>
#include <string>

#include "base/commandlineflags.h"

VANDREL_DECLARE_V1_FLAG(std::string, uid);
VANDREL_DECLARE_V1_FLAG(std::string, gid);
VANDREL_DECLARE_V1_FLAG(int32_t, nice_priority_level);
VANDREL_DECLARE_V1_FLAG(bool, syslog_on_start);
VANDREL_DECLARE_V1_FLAG(std::string, data_version);
VANDREL_DECLARE_V1_FLAG(int32_t, temp_bad_calls_before_init_vandrel_returns_action);
VANDREL_DECLARE_V1_FLAG(int32_t, temp_grandfathered_bad_calls_before_init_vandrel_returns_action);

namespace base {

// True while the start-up routine parses command-line flags.
bool DoingCommandLineFlagsParsing();
// True once it has parsed them.
bool AfterCommandLineFlagsParsing();

}  // namespace base

#endif  // BASE_INIT_VANDREL_H_
