/*
 * Builds statuses that carry an error space and rewrites existing ones without losing it.
 * SetErrorMessage decodes the space and code, rebuilds the status through MakeErrorStatus and
 * copies payloads and source locations over; Annotate works on top of it, while SetCanonicalCode
 * does its own copying. ErrorSpacePayloadPrinter, installed during static initialization, turns
 * payloads back into text. The only shared mutable state is the atomic MessageSet formatter.
 */
#include "util/task/status.h"

#include <atomic>
#include <utility>

#include "keel/strings/str_cat.h"

namespace util {
namespace {

constexpr int kUnknown = static_cast<int>(keel::StatusCode::kUnknown);

// Null until a formatter is installed; it then never changes, so readers need only an acquire
// load.
std::atomic<internal::MessageSetPayloadFormatter> g_message_set_formatter{nullptr};

// Installs the payload printer while the library loads. The stack-trace
// switch is driven by the flag util_status_save_stack_trace of the flag
// catalogue.
bool InitStatusModule() {
  keel::status_internal::SetStatusPayloadPrinter(ErrorSpacePayloadPrinter);
  return true;
}
// Nothing reads this constant; it exists so that its initializer runs InitStatusModule.
[[maybe_unused]] const bool kStatusModuleInitialized = InitStatusModule();

}  // namespace

namespace internal {

keel::Status MakeErrorStatus(const ErrorSpace* space, int code, std::string_view message,
                             std::optional<int> canonical_code, keel::SourceLocation loc) {
  // Must come first, since the steps below call through the pointer.
  if (space == nullptr) {
    return keel::Status(static_cast<keel::StatusCode>(canonical_code.value_or(kUnknown)), message,
                        loc);
  }
  if (space == GenericErrorSpace::Get() || code == 0) {
    return keel::Status(static_cast<keel::StatusCode>(code), message, loc);
  }
  // A given code wins over the space's mapping. That keeps a status changed by SetCanonicalCode
  // intact: PosixErrorSpace code 2 moved to ABORTED stays ABORTED when SetErrorMessage passes 10
  // here.
  int canonical = canonical_code.has_value() ? *canonical_code : space->CanonicalCode(code);
  // A non-zero space code is a failure whatever its space maps it to.
  if (canonical == 0) canonical = kUnknown;
  keel::Status status(static_cast<keel::StatusCode>(canonical), message, loc);
  SetErrorSpacePayload(space, code, &status);
  return status;
}

bool SetMessageSetPayloadFormatter(MessageSetPayloadFormatter formatter) {
  MessageSetPayloadFormatter expected = nullptr;
  // The exchange succeeds only while the pointer is still null, so of several racing installs one
  // gets true and the others false.
  return g_message_set_formatter.compare_exchange_strong(expected, formatter,
                                                         std::memory_order_acq_rel);
}

}  // namespace internal

keel::Status SetErrorMessage(const keel::Status& status, std::string_view message) {
  const ErrorSpaceAndCode space_and_code = GetErrorSpacePayload(status);
  // space() is null for an unregistered name, and MakeErrorStatus then keeps just the canonical
  // code and message.
  keel::Status result =
      internal::MakeErrorStatus(space_and_code.space(), space_and_code.code(), message,
                                static_cast<int>(status.code()), keel::SourceLocation());
  AttachStackTracePayload(&result, status);
  for (const keel::SourceLocation& loc : status.GetSourceLocations()) {
    result.AddSourceLocation(loc);
  }
  return result;
}

keel::Status Annotate(const keel::Status& status, std::string_view text) {
  if (status.ok() || text.empty()) return status;
  const std::string_view old_message = status.message();
  // Avoids a message that starts with "; ". Otherwise "open failed" with the text "retrying"
  // becomes "open failed; retrying".
  if (old_message.empty()) return SetErrorMessage(status, text);
  return SetErrorMessage(status, keel::StrCat(old_message, "; ", text));
}

void SetCanonicalCode(int code, keel::Status* status) {
  if (static_cast<int>(status->code()) == code) return;
  const ErrorSpaceAndCode space_and_code = GetErrorSpacePayload(*status);
  // Also covers payloads that do not decode, as these read as generic.
  if (space_and_code.is_generic()) return;
  if (code == 0) {
    const ErrorSpace* space = space_and_code.space();
    // An unregistered name has no mapping to ask, so it gives 0 here and UNKNOWN below.
    code = space != nullptr ? space->CanonicalCode(space_and_code.code()) : 0;
  }
  // The status is a failure (it has an error-space payload): it stays one.
  if (code == 0) code = kUnknown;
  // Built beside the old status, which the loops still read, and assigned last. The error-space
  // payload is copied as raw bytes, so even an unregistered name survives, unlike in
  // SetErrorMessage.
  keel::Status result(static_cast<keel::StatusCode>(code), status->message(),
                      keel::SourceLocation());
  status->ForEachPayload([&](std::string_view type_url, const keel::Cord& value) {
    result.SetPayload(type_url, value);
  });
  for (const keel::SourceLocation& loc : status->GetSourceLocations()) {
    result.AddSourceLocation(loc);
  }
  *status = std::move(result);
}

void AttachStackTracePayload(keel::Status* destination, const keel::Status& source) {
  if (destination->ok()) return;
  // A copy, so that the destination may even be the source itself.
  const keel::Status from = source;
  from.ForEachPayload([&](std::string_view type_url, const keel::Cord& value) {
    // The destination keeps its own error space and code; the source's would contradict its
    // canonical code.
    if (type_url != kErrorSpacePayloadUrl) destination->SetPayload(type_url, value);
  });
  const std::string_view stacks_url = keel::status_internal::kStackTracePayloadUrl;
  if (std::optional<keel::Cord> stacks = from.GetPayload(stacks_url)) {
    if (std::optional<keel::Cord> own = destination->GetPayload(stacks_url)) {
      stacks->Append(*std::move(own));
    }
    destination->SetPayload(stacks_url, *std::move(stacks));
  }
}

std::optional<std::string> ErrorSpacePayloadPrinter(std::string_view type_url,
                                                    const keel::Cord& value) {
  if (type_url == kErrorSpacePayloadUrl) {
    std::optional<ErrorSpaceAndCode> decoded = DecodeErrorSpacePayload(value);
    if (!decoded.has_value()) return std::nullopt;
    const std::string name = decoded->space_name();
    const ErrorSpace* space = ErrorSpace::Find(name);
    // With no text returned, the status text falls back to the payload's raw bytes.
    if (space == nullptr) return std::nullopt;
    return keel::StrCat(name, "::", space->String(decoded->code()));
  }
  if (type_url == kMessageSetPayloadUrl) {
    internal::MessageSetPayloadFormatter formatter =
        g_message_set_formatter.load(std::memory_order_acquire);
    if (formatter == nullptr) return std::nullopt;
    return formatter(value);
  }
  return std::nullopt;
}

}  // namespace util
