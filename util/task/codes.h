// The canonical error codes as the util layer names them: validity and the
// lower-case text that the generic error space gives for a code.
//
// Pure functions; thread-safe.
#ifndef UTIL_TASK_CODES_H_
#define UTIL_TASK_CODES_H_

#include <string>

namespace util {
namespace error {

// True for the canonical codes 0 to 16 and for the reserved value 20. In
// the recorder's build the generated code of util/task/codes.proto defines
// the same function.
bool Code_IsValid(int value);

}  // namespace error

// "OK" for 0; the lower-case name of the canonical code for 1 to 16
// ("invalid_argument" for 3); "unknown" for the reserved value 20; the
// decimal text of any other value.
std::string CanonicalCodeToString(int code);

}  // namespace util

#endif  // UTIL_TASK_CODES_H_
