// The base layer's start-up state. No start-up routine runs in this library,
// so both phases stay false; the two "module" initialisers registered here
// (command_line_flags_parsing, command_line_flags_parsed) end the process if
// they are ever run outside their phase.
#ifndef BASE_INIT_VANDREL_H_
#define BASE_INIT_VANDREL_H_

namespace base {

// True while the start-up routine parses command-line flags.
bool DoingCommandLineFlagsParsing();
// True once it has parsed them.
bool AfterCommandLineFlagsParsing();

}  // namespace base

#endif  // BASE_INIT_VANDREL_H_
