/*
 * Turns a numeric code into text, settling 0, invalid values and 20 before the status library
 * names the rest.
 */
#include "util/task/codes.h"

#include "keel/status/status.h"
#include "keel/strings/ascii.h"

namespace util {

std::string CanonicalCodeToString(int code) {
  if (code == 0) return "OK";
  if (!error::Code_IsValid(code)) return std::to_string(code);
  if (code == 20) return "unknown";
  return keel::AsciiStrToLower(keel::StatusCodeToString(static_cast<keel::StatusCode>(code)));
}

}  // namespace util
