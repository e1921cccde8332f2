#include "util/task/codes.h"

#include "keel/status/status.h"
#include "keel/strings/ascii.h"

namespace util {
namespace error {

#if !defined(_WIN32)
// Weak: where the generated code of the codes schema is linked in, its
// definition (the same rule) takes over and the two never collide. The PE
// linker resolves no weak definition, so the Windows build always links the
// generated one (util/task/CMakeLists.txt).
[[gnu::weak]] bool Code_IsValid(int value) { return (value >= 0 && value <= 16) || value == 20; }
#endif

}  // namespace error

std::string CanonicalCodeToString(int code) {
  if (code == 0) return "OK";
  if (!error::Code_IsValid(code)) return std::to_string(code);
  if (code == 20) return "unknown";
  return keel::AsciiStrToLower(keel::StatusCodeToString(static_cast<keel::StatusCode>(code)));
}

}  // namespace util
