// keel::Status: the error value returned by every fallible operation.
//
// A status is one machine word. OK and errors without a message are stored
// inline and never allocate; an error with a message, source locations or
// payloads points to a reference-counted representation shared by all copies
// and copied before it is changed (copy-on-write). Distinct Status objects may
// be copied and destroyed on different threads; one object has one writer.
#ifndef KEEL_STATUS_STATUS_H_
#define KEEL_STATUS_STATUS_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "keel/cord/cord.h"
#include "keel/log/log.h"
#include "keel/log/log_message.h"
#include "keel/status/source_location.h"

namespace keel {

// The canonical error codes.
enum class StatusCode : int32_t {
  kOk = 0,
  kCancelled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kAlreadyExists = 6,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kAborted = 10,
  kOutOfRange = 11,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kDataLoss = 15,
  kUnauthenticated = 16,
};

// "OK", "CANCELLED", ... ; the empty string for a value outside 0 to 16.
std::string StatusCodeToString(StatusCode code);
std::ostream& operator<<(std::ostream& os, StatusCode code);

// What ToString adds beyond "CODE: message". Bits may be combined.
enum class StatusToStringMode : int {
  kWithNoExtraData = 0,
  kWithPayload = 1 << 0,
  kWithSourceLocation = 1 << 1,
  kWithEverything = ~kWithNoExtraData,
  kDefault = kWithPayload,
};

inline constexpr StatusToStringMode operator|(StatusToStringMode a, StatusToStringMode b) {
  return static_cast<StatusToStringMode>(static_cast<int>(a) | static_cast<int>(b));
}
inline constexpr StatusToStringMode operator&(StatusToStringMode a, StatusToStringMode b) {
  return static_cast<StatusToStringMode>(static_cast<int>(a) & static_cast<int>(b));
}

class Status;

namespace status_internal {

// Type URL of the captured-stacks payload. It is never visited by
// ForEachPayload and is printed as a stack dump.
inline constexpr std::string_view kStackTracePayloadUrl = "KeelStatusStackTracePayload";

struct Payload {
  std::string type_url;
  Cord payload;
};

// The shared heap form of a failed status.
class StatusRep {
 public:
  StatusRep(int32_t code, std::string_view message) : ref_(1), code_(code), message_(message) {}
  StatusRep(const StatusRep&) = delete;
  StatusRep& operator=(const StatusRep&) = delete;

  int32_t raw_code() const { return code_; }
  const std::string& message() const { return message_; }
  const std::vector<SourceLocation>& locations() const { return locations_; }
  bool has_payloads() const { return payloads_ != nullptr && !payloads_->empty(); }

  void Ref() const { ref_.fetch_add(1, std::memory_order_relaxed); }
  void Unref() const;
  bool shared() const { return ref_.load(std::memory_order_acquire) != 1; }

  std::optional<Cord> GetPayload(std::string_view type_url) const;
  void SetPayload(std::string_view type_url, Cord payload);
  // True when a payload was removed.
  bool ErasePayload(std::string_view type_url);
  // Visits each payload except the stack-trace payload. The order is
  // insertion order or its reverse, deliberately varying between runs.
  void ForEachPayload(const std::function<void(std::string_view, const Cord&)>& visitor) const;
  void AddSourceLocation(SourceLocation loc) { locations_.push_back(loc); }

  // A private copy with reference count 1; payload values are shared.
  StatusRep* Clone() const;

  bool EqualTo(const StatusRep& other) const;
  std::string ToString(StatusToStringMode mode) const;

 private:
  ~StatusRep() = default;
  // Visits every payload, the stack-trace payload included.
  void ForEachPayloadInternal(
      const std::function<void(std::string_view, const Cord&)>& visitor) const;

  mutable std::atomic<uint32_t> ref_;
  int32_t code_;
  std::string message_;
  std::vector<SourceLocation> locations_;
  std::unique_ptr<std::vector<Payload>> payloads_;
};

// Turns a payload into text for Status::ToString; nullopt for "no text".
using StatusPayloadPrinter = std::optional<std::string> (*)(std::string_view type_url,
                                                            const Cord& payload);
// Installs the process-wide payload printer. Only the first install takes
// effect; returns whether this one did.
bool SetStatusPayloadPrinter(StatusPayloadPrinter printer);
StatusPayloadPrinter GetStatusPayloadPrinter();

// The process-wide switch that makes factories attach a captured stack.
// It starts off and is set once at load.
void SetStatusStackTraceEnabled(bool enabled);
bool StatusStackTraceEnabled();

// "prefix (status text)" as a new heap string, for CHECK_OK. The caller
// owns the result.
std::string* MakeCheckFailString(const Status* status, const char* prefix);
// Null for OK, else MakeCheckFailString.
std::string* CheckOkImpl(const Status& status, const char* prefix);

// The status of a Status or of a StatusOr, for CHECK_OK.
inline const Status& AsStatus(const Status& status);
template <typename T>
const Status& AsStatus(const T& status_or) {
  return status_or.status();
}

}  // namespace status_internal

class Status final {
 public:
  // The OK status.
  Status() : rep_(kOkRep) {}
  // A status of `code`. An OK code ignores the message; an error without a
  // message is stored inline and does not keep `loc`.
  Status(StatusCode code, std::string_view message, SourceLocation loc = SourceLocation::current())
      : rep_(MakeRep(CodeToInlinedRep(static_cast<int32_t>(code)), message, loc)) {}

  Status(const Status& x) : rep_(x.rep_) { Ref(rep_); }
  Status& operator=(const Status& x) {
    uintptr_t old = rep_;
    if (x.rep_ != old) {
      Ref(x.rep_);
      rep_ = x.rep_;
      Unref(old);
    }
    return *this;
  }
  // The source reads as an INTERNAL error "Status accessed after move.".
  Status(Status&& x) noexcept : rep_(std::exchange(x.rep_, kMovedFromRep)) {}
  Status& operator=(Status&& x) noexcept {
    if (this != &x) {
      uintptr_t old = rep_;
      rep_ = std::exchange(x.rep_, kMovedFromRep);
      Unref(old);
    }
    return *this;
  }
  // Moves `x` and, when it is an error, records `loc` on it.
  Status(Status&& x, SourceLocation loc) : Status(std::move(x)) { AddSourceLocation(loc); }

  ~Status() { Unref(rep_); }

  bool ok() const { return rep_ == kOkRep; }
  // The canonical code; raw codes outside 0 to 16 read as kUnknown.
  StatusCode code() const;
  // The code as it was given.
  int raw_code() const;
  // Empty for OK and for inline errors.
  std::string_view message() const;
  // Oldest first.
  std::span<const SourceLocation> GetSourceLocations() const;
  // Records `loc` on an error that has a heap representation; inline errors
  // and locations without a file name are left as they are.
  void AddSourceLocation(SourceLocation loc) { rep_ = AddSourceLocation(rep_, loc); }

  // "OK" for OK; otherwise "CODE: message" and the extras `mode` asks for.
  std::string ToString(StatusToStringMode mode = StatusToStringMode::kDefault) const {
    return ok() ? "OK" : ToStringSlow(rep_, mode);
  }

  // Payloads: binary extras keyed by a type URL, unique within a status.
  // Setting a payload on OK does nothing.
  std::optional<Cord> GetPayload(std::string_view type_url) const;
  void SetPayload(std::string_view type_url, Cord payload);
  // True when a payload was removed.
  bool ErasePayload(std::string_view type_url);
  void ForEachPayload(const std::function<void(std::string_view, const Cord&)>& visitor) const;

  // Marks a status as deliberately unchecked.
  void IgnoreError() const {}

  // Same code, message and payloads (in any order); locations are ignored.
  friend bool operator==(const Status& a, const Status& b) { return a.Equals(b); }

  friend void swap(Status& a, Status& b) noexcept { std::swap(a.rep_, b.rep_); }

 private:
  friend class StatusTestPeer;
  friend std::string* status_internal::MakeCheckFailString(const Status*, const char*);

  static constexpr uintptr_t kOkRep = 1;
  static constexpr uintptr_t kMovedFromRep = 0x37;

  static constexpr uintptr_t CodeToInlinedRep(int32_t code) {
    return (static_cast<uintptr_t>(static_cast<uint32_t>(code)) << 2) | 1;
  }
  static constexpr bool IsInlined(uintptr_t rep) { return (rep & 1) != 0; }
  static constexpr bool IsMovedFrom(uintptr_t rep) { return (rep & 2) != 0 && IsInlined(rep); }
  static status_internal::StatusRep* RepToPointer(uintptr_t rep) {
    return reinterpret_cast<status_internal::StatusRep*>(rep);
  }
  static uintptr_t PointerToRep(status_internal::StatusRep* rep) {
    return reinterpret_cast<uintptr_t>(rep);
  }
  static void Ref(uintptr_t rep) {
    if (!IsInlined(rep)) RepToPointer(rep)->Ref();
  }
  static void Unref(uintptr_t rep) {
    if (!IsInlined(rep)) RepToPointer(rep)->Unref();
  }

  static uintptr_t MakeRep(uintptr_t inlined, std::string_view message, SourceLocation loc);
  static uintptr_t AddSourceLocation(uintptr_t rep, SourceLocation loc);
  // A rep the caller may change: this status's own when not shared, else a
  // private copy. Inline errors get a new rep.
  status_internal::StatusRep* PrepareToModify();
  static std::string ToStringSlow(uintptr_t rep, StatusToStringMode mode);
  bool Equals(const Status& other) const;

  uintptr_t rep_;
};

inline Status OkStatus() { return Status(); }

std::ostream& operator<<(std::ostream& os, const Status& status);

// Factories: an error of the named code. An empty message gives an inline
// status that keeps no location.
Status CancelledError(std::string_view message, SourceLocation loc = SourceLocation::current());
Status UnknownError(std::string_view message, SourceLocation loc = SourceLocation::current());
Status InvalidArgumentError(std::string_view message,
                            SourceLocation loc = SourceLocation::current());
Status DeadlineExceededError(std::string_view message,
                             SourceLocation loc = SourceLocation::current());
Status NotFoundError(std::string_view message, SourceLocation loc = SourceLocation::current());
Status AlreadyExistsError(std::string_view message, SourceLocation loc = SourceLocation::current());
Status PermissionDeniedError(std::string_view message,
                             SourceLocation loc = SourceLocation::current());
Status ResourceExhaustedError(std::string_view message,
                              SourceLocation loc = SourceLocation::current());
Status FailedPreconditionError(std::string_view message,
                               SourceLocation loc = SourceLocation::current());
Status AbortedError(std::string_view message, SourceLocation loc = SourceLocation::current());
Status OutOfRangeError(std::string_view message, SourceLocation loc = SourceLocation::current());
Status UnimplementedError(std::string_view message, SourceLocation loc = SourceLocation::current());
Status InternalError(std::string_view message, SourceLocation loc = SourceLocation::current());
Status UnavailableError(std::string_view message, SourceLocation loc = SourceLocation::current());
Status DataLossError(std::string_view message, SourceLocation loc = SourceLocation::current());
Status UnauthenticatedError(std::string_view message,
                            SourceLocation loc = SourceLocation::current());

// Predicates on the canonical code.
bool IsCancelled(const Status& status);
bool IsUnknown(const Status& status);
bool IsInvalidArgument(const Status& status);
bool IsDeadlineExceeded(const Status& status);
bool IsNotFound(const Status& status);
bool IsAlreadyExists(const Status& status);
bool IsPermissionDenied(const Status& status);
bool IsResourceExhausted(const Status& status);
bool IsFailedPrecondition(const Status& status);
bool IsAborted(const Status& status);
bool IsOutOfRange(const Status& status);
bool IsUnimplemented(const Status& status);
bool IsInternal(const Status& status);
bool IsUnavailable(const Status& status);
bool IsDataLoss(const Status& status);
bool IsUnauthenticated(const Status& status);

// The canonical code for an error number of this platform's runtime
// library; numbers it does not know give kUnknown.
StatusCode ErrnoToStatusCode(int error_number);

namespace log_internal {
// `LOG(...) << status` appends the status text with every extra ("OK" for OK).
LogMessage& operator<<(LogMessage& message, const Status& status);
LogMessage& operator<<(LogMessage&& message, const Status& status);
}  // namespace log_internal

namespace status_internal {
inline const Status& AsStatus(const Status& status) { return status; }
}  // namespace status_internal

}  // namespace keel

// CHECK_OK(expr): a FATAL check that a Status or StatusOr is OK; the line
// carries the status text. QCHECK_OK exits quietly; DCHECK_OK is compiled
// out with NDEBUG. The expression is evaluated once.
#define KEEL_STATUS_INTERNAL_CHECK_OK(val, message_type)                                         \
  for (::std::unique_ptr<::std::string> keel_check_ok_text(::keel::status_internal::CheckOkImpl( \
           ::keel::status_internal::AsStatus(val), #val " is OK"));                              \
       __builtin_expect(keel_check_ok_text != nullptr, 0);)                                      \
  ::keel::log_internal::message_type(__FILE__, __LINE__, *keel_check_ok_text)
#define CHECK_OK(val) KEEL_STATUS_INTERNAL_CHECK_OK(val, LogMessageFatal)
#define QCHECK_OK(val) KEEL_STATUS_INTERNAL_CHECK_OK(val, LogMessageQuietlyFatal)
#ifdef NDEBUG
#define DCHECK_OK(val) \
  while (false) CHECK_OK(val)
#else
#define DCHECK_OK(val) CHECK_OK(val)
#endif

// The status text writer behind `LOG(...) << status`.
namespace morvane::logging::delegate {
void StreamStatus(keel::log_internal::LogMessage& message, const keel::Status& status);
}  // namespace morvane::logging::delegate

#endif  // KEEL_STATUS_STATUS_H_
