/*
 * Holds the failure paths of StatusOr outside the template, so that they are compiled once for all
 * value types.
 */
#include "keel/status/statusor.h"

#include <cstdlib>
#include <string>

#include "keel/base/log_severity.h"
#include "keel/base/raw_logging.h"

namespace keel::internal_statusor {
namespace {

constexpr const char kStatusOrFile[] = "third_party/keel/status/statusor";
constexpr std::string_view kOkNotAllowed =
    "An OK status is not a valid constructor argument to StatusOr<T>";

void InternalLog(LogSeverity severity, int line, const std::string& text) {
  raw_log_internal::InternalLog(severity, kStatusOrFile, line, text);
}

}  // namespace

void Helper::HandleInvalidStatusCtorArg(Status* status) {
  InternalLog(LogSeverity::kError, 76, std::string(kOkNotAllowed));
  *status = InternalError(kOkNotAllowed, SourceLocation(81, kStatusOrFile));
}

void Helper::Crash(const Status& status) {
  InternalLog(LogSeverity::kFatal, 88,
              "Attempting to fetch value instead of handling error " +
                  status.ToString(StatusToStringMode::kWithPayload));
  // Upholds [[noreturn]] even if the FATAL log call were to come back.
  __builtin_trap();
}

}  // namespace keel::internal_statusor
