/*
 * Implements an error value held in one word: with bit 0 set the code sits in the word itself,
 * with it clear the word points to a counted heap rep. MakeRep picks the form at creation, and the
 * accessors test it before they touch a rep. Payload and location changes to an existing status go
 * through PrepareToModify, which hands out a rep that no other Status holds, so copies do not see
 * each other's edits. Log and check texts come from StatusRep::ToString, or from ToStringSlow for
 * inline errors. The payload printer and the stack-trace switch are process-wide atomics.
 */
#include "keel/status/status.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "keel/debugging/stacktrace.h"
#include "keel/debugging/symbolize.h"
#include "keel/strings/escaping.h"
#include "keel/strings/str_format.h"

namespace keel {
namespace {

// Indexed by the numeric value of StatusCode, so the order must match the enum: index 5 is
// NOT_FOUND.
constexpr const char* kCodeNames[] = {
    "OK",
    "CANCELLED",
    "UNKNOWN",
    "INVALID_ARGUMENT",
    "DEADLINE_EXCEEDED",
    "NOT_FOUND",
    "ALREADY_EXISTS",
    "PERMISSION_DENIED",
    "RESOURCE_EXHAUSTED",
    "FAILED_PRECONDITION",
    "ABORTED",
    "OUT_OF_RANGE",
    "UNIMPLEMENTED",
    "INTERNAL",
    "UNAVAILABLE",
    "DATA_LOSS",
    "UNAUTHENTICATED",
};
// The last valid index of kCodeNames. It bounds both the name lookup and Status::code(), so a new
// code must raise it together with the table and the enum.
constexpr int32_t kMaxCode = 16;

// Has static storage, so message() can return a view of it for a moved-from status that owns no
// text.
constexpr std::string_view kMovedFromMessage = "Status accessed after move.";

// Null until a printer is installed; ToString then falls back to escaped bytes.
std::atomic<status_internal::StatusPayloadPrinter> g_payload_printer{nullptr};
std::atomic<bool> g_stack_traces{false};

// Whether the location trace header carries a blank is fixed for a run and
// derived from an address, so that nothing parses the exact header.
bool LocationHeaderHasBlank() {
  // Only the address matters, not the value. Where the loader randomizes addresses, the result can
  // differ from run to run.
  static const char kAnchor = 0;
  unsigned __int128 product =
      static_cast<unsigned __int128>(reinterpret_cast<uintptr_t>(&kAnchor)) * 0x71b1a19b907d6e33ULL;
  uint64_t mixed = static_cast<uint64_t>(product >> 64) ^ static_cast<uint64_t>(product);
  return (mixed & 1) != 0;
}

// One captured stack in the stack-trace payload.
struct StackRecord {
  // The number of leading entries of frames in use, at most 20; the rest stay zero.
  uint64_t count;
  uint64_t frames[20];
};
// One 8-byte count plus 20 frames of 8 bytes is 168, so there is no padding. The record is stored
// as raw bytes and read back in steps of this size.
static_assert(sizeof(StackRecord) == 168);

// Records the stack of the code that made a status, skipping the factory
// frames.
[[gnu::noinline]] void AttachStackRecord(status_internal::StatusRep* rep) {
  // Kept out of line so that the fixed skip count of 2 does not depend on whether this function
  // was inlined. Without a captured frame the rep gets no stack payload.
  void* frames[20];
  const int depth = GetStackTrace(frames, 20, 2);
  if (depth < 1) return;
  StackRecord record = {};
  record.count = static_cast<uint64_t>(depth);
  for (int i = 0; i < depth; ++i) record.frames[i] = reinterpret_cast<uintptr_t>(frames[i]);
  rep->SetPayload(status_internal::kStackTracePayloadUrl,
                  Cord(std::string_view(reinterpret_cast<const char*>(&record), sizeof(record))));
}

// Reads the payload as consecutive 168-byte records and ignores a shorter tail. A count above 20
// ends the loop, since it would index past frames.
void AppendStackTraces(const Cord& payload, std::string* out) {
  std::string bytes;
  CopyCordToString(payload, &bytes);
  out->append("\n");
  for (size_t pos = 0; pos + sizeof(StackRecord) <= bytes.size(); pos += sizeof(StackRecord)) {
    StackRecord record;
    // Copied out because the string's bytes carry no alignment promise for a StackRecord.
    std::memcpy(&record, bytes.data() + pos, sizeof(record));
    if (record.count > 20) break;
    out->append("== STACK ==\n");
    for (uint64_t i = 0; i < record.count; ++i) {
      char symbol[1024];
      const void* pc = reinterpret_cast<const void*>(static_cast<uintptr_t>(record.frames[i]));
      const char* name = Symbolize(pc, symbol, sizeof(symbol)) ? symbol : "(unknown)";
      out->append(StrFormat("    @ 0x%08x (%s)\n", record.frames[i], name));
    }
  }
}

}  // namespace

// The range test must come before the table lookup, as a code may be built from an arbitrary
// integer.
std::string StatusCodeToString(StatusCode code) {
  int32_t c = static_cast<int32_t>(code);
  if (c < 0 || c > kMaxCode) return "";
  return kCodeNames[c];
}

std::ostream& operator<<(std::ostream& os, StatusCode code) {
  return os << StatusCodeToString(code);
}

namespace status_internal {

// Gives up one reference and frees the rep with the last one. The acquire ordering makes changes
// done by other threads before their release visible ahead of the delete. A count of 1 means that
// the caller is the sole holder, so no other thread can raise it meanwhile.
void StatusRep::Unref() const {
  // A rep held once needs no atomic read-modify-write to be released.
  if (ref_.load(std::memory_order_acquire) == 1 ||
      ref_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    delete this;
  }
}

// Finds the stack-trace payload as well, which is how ToString gets at it; only ForEachPayload
// hides that one.
std::optional<Cord> StatusRep::GetPayload(std::string_view type_url) const {
  if (payloads_ == nullptr) return std::nullopt;
  for (const Payload& p : *payloads_) {
    if (p.type_url == type_url) return p.payload;
  }
  return std::nullopt;
}

// Replaces the value in place when the URL is already present, which keeps URLs unique, as EqualTo
// relies on. The caller must be the only holder of the rep.
void StatusRep::SetPayload(std::string_view type_url, Cord payload) {
  if (payloads_ == nullptr) payloads_ = std::make_unique<std::vector<Payload>>();
  for (Payload& p : *payloads_) {
    if (p.type_url == type_url) {
      p.payload = std::move(payload);
      return;
    }
  }
  payloads_->push_back(Payload{std::string(type_url), std::move(payload)});
}

bool StatusRep::ErasePayload(std::string_view type_url) {
  if (payloads_ == nullptr) return false;
  auto it = std::find_if(payloads_->begin(), payloads_->end(),
                         [&](const Payload& p) { return p.type_url == type_url; });
  if (it == payloads_->end()) return false;
  payloads_->erase(it);
  // Dropping the empty list returns the rep to the same state as one that never had a payload.
  if (payloads_->empty()) payloads_.reset();
  return true;
}

void StatusRep::ForEachPayloadInternal(
    const std::function<void(std::string_view, const Cord&)>& visitor) const {
  if (payloads_ == nullptr) return;
  const std::vector<Payload>& list = *payloads_;
  // The list's heap address picks the direction, so callers cannot rely on an order. An address of
  // 4096 leaves remainder 1 and goes forward; 4128 leaves 7 and goes backward. The visitor must
  // not change this rep's payloads, because the loop holds references into the live list.
  bool reverse = list.size() > 1 && reinterpret_cast<uintptr_t>(list.data()) % 13 > 6;
  for (size_t i = 0; i < list.size(); ++i) {
    const Payload& p = list[reverse ? list.size() - 1 - i : i];
    visitor(p.type_url, p.payload);
  }
}

void StatusRep::ForEachPayload(
    const std::function<void(std::string_view, const Cord&)>& visitor) const {
  ForEachPayloadInternal([&](std::string_view url, const Cord& value) {
    if (url != kStackTracePayloadUrl) visitor(url, value);
  });
}

StatusRep* StatusRep::Clone() const {
  // The constructor sets the count to 1, and that reference belongs to the caller. The payload
  // list is duplicated, so adding or erasing entries in the copy leaves the original alone.
  auto* copy = new StatusRep(code_, message_);
  copy->locations_ = locations_;
  if (payloads_ != nullptr) copy->payloads_ = std::make_unique<std::vector<Payload>>(*payloads_);
  return copy;
}

bool StatusRep::EqualTo(const StatusRep& other) const {
  if (code_ != other.code_ || message_ != other.message_) return false;
  size_t n = payloads_ == nullptr ? 0 : payloads_->size();
  size_t m = other.payloads_ == nullptr ? 0 : other.payloads_->size();
  if (n != m) return false;
  // With equal counts and unique URLs, looking up each payload of one side in the other is enough,
  // whatever the order. A captured stack takes part like any other payload.
  for (size_t i = 0; i < n; ++i) {
    const Payload& p = (*payloads_)[i];
    std::optional<Cord> q = other.GetPayload(p.type_url);
    if (!q.has_value() || !(*q == p.payload)) return false;
  }
  return true;
}

// Builds "CODE: message", then payloads as [url='text'], then locations, one "file:line" each. A
// code outside 0 to 16 has no name, so its text starts with the colon.
std::string StatusRep::ToString(StatusToStringMode mode) const {
  std::string text = StatusCodeToString(static_cast<StatusCode>(code_));
  text += ": ";
  text += message_;

  if ((mode & StatusToStringMode::kWithPayload) == StatusToStringMode::kWithPayload) {
    StatusPayloadPrinter printer = GetStatusPayloadPrinter();
    ForEachPayload([&](std::string_view type_url, const Cord& payload) {
      std::optional<std::string> printed;
      if (printer != nullptr) printed = printer(type_url, payload);
      text += " [";
      text += type_url;
      text += "='";
      // A missing printer and a printer that returns nullopt both lead to the escaped bytes.
      if (printed.has_value()) {
        text += *printed;
      } else {
        std::string bytes;
        CopyCordToString(payload, &bytes);
        text += CHexEscape(bytes);
      }
      text += "']";
    });
  }

  if ((mode & StatusToStringMode::kWithSourceLocation) == StatusToStringMode::kWithSourceLocation &&
      !locations_.empty()) {
    text += "\n=== Source Location Trace: ===";
    if (LocationHeaderHasBlank()) text += ' ';
    text += '\n';
    for (const SourceLocation& loc : locations_) {
      text += loc.file_name();
      text += ':';
      text += std::to_string(loc.line());
      text += '\n';
    }
  }

  // Does not depend on mode: captured stacks are appended whenever the rep has them.
  if (std::optional<Cord> stacks = GetPayload(kStackTracePayloadUrl)) {
    AppendStackTraces(*stacks, &text);
  }
  return text;
}

bool SetStatusPayloadPrinter(StatusPayloadPrinter printer) {
  StatusPayloadPrinter expected = nullptr;
  // The exchange succeeds only while the slot is null, so concurrent installers cannot overwrite
  // each other. Installing null leaves the slot open for a later printer.
  return g_payload_printer.compare_exchange_strong(expected, printer, std::memory_order_acq_rel);
}

StatusPayloadPrinter GetStatusPayloadPrinter() {
  return g_payload_printer.load(std::memory_order_acquire);
}

void SetStatusStackTraceEnabled(bool enabled) {
  // Relaxed order is enough because the flag publishes no other data.
  g_stack_traces.store(enabled, std::memory_order_relaxed);
}

bool StatusStackTraceEnabled() { return g_stack_traces.load(std::memory_order_relaxed); }

std::string* CheckOkImpl(const Status& status, const char* prefix) {
  // Null ends the loop in CHECK_OK before its body runs; otherwise the unique_ptr in the macro
  // takes the string.
  if (status.ok()) return nullptr;
  return MakeCheckFailString(&status, prefix);
}

// With the prefix "Load() is OK" and a NOT_FOUND error "x", the text starts "Load() is OK
// (NOT_FOUND: x" before any extras.
std::string* MakeCheckFailString(const Status* status, const char* prefix) {
  auto* text = new std::string(prefix);
  *text += " (";
  *text += status->ToString(StatusToStringMode::kWithEverything);
  *text += ")";
  return text;
}

}  // namespace status_internal

// Chooses between the two forms. NOT_FOUND arrives as 5 << 2 | 1 = 21 and stays 21 without a
// message; with one, 21 >> 2 restores the 5 for a new heap rep. Enabled stack traces force the
// heap form even for an empty message, since an inline word cannot carry a payload.
uintptr_t Status::MakeRep(uintptr_t inlined, std::string_view message, SourceLocation loc) {
  if (inlined == kOkRep) return kOkRep;
  bool stacks = status_internal::StatusStackTraceEnabled();
  if (!stacks && message.empty()) return inlined;
  auto* rep = new status_internal::StatusRep(static_cast<int32_t>(inlined >> 2), message);
  if (loc.file_name()[0] != '\0') rep->AddSourceLocation(loc);
  if (stacks) AttachStackRecord(rep);
  return PointerToRep(rep);
}

// Takes over the caller's reference to rep and returns the reference to store in its place, which
// may be to a private copy.
uintptr_t Status::AddSourceLocation(uintptr_t rep, SourceLocation loc) {
  if (IsInlined(rep) || loc.file_name()[0] == '\0') return rep;
  Status status;
  // Adopts the reference without raising the count.
  status.rep_ = rep;
  status.PrepareToModify()->AddSourceLocation(loc);
  // Read after PrepareToModify, which may have replaced the rep. Leaving kOkRep behind keeps the
  // temporary's destructor from releasing the reference being returned.
  return std::exchange(status.rep_, kOkRep);
}

// Must not be called on OK: the new heap rep would no longer equal kOkRep, and ok() would turn
// false. The returned pointer is still owned by this status.
status_internal::StatusRep* Status::PrepareToModify() {
  if (IsInlined(rep_)) {
    auto* rep = new status_internal::StatusRep(raw_code(), message());
    rep_ = PointerToRep(rep);
    return rep;
  }
  status_internal::StatusRep* rep = RepToPointer(rep_);
  if (!rep->shared()) return rep;
  status_internal::StatusRep* copy = rep->Clone();
  rep_ = PointerToRep(copy);
  // Released only after cloning, because the other holders may have let go by then and this call
  // may free the rep.
  rep->Unref();
  return copy;
}

StatusCode Status::code() const {
  int32_t c = raw_code();
  if (c < 0 || c > kMaxCode) return StatusCode::kUnknown;
  return static_cast<StatusCode>(c);
}

int Status::raw_code() const {
  // An inline 21 gives 5. The moved-from word 0x37 gives 13, kInternal, with its extra bit 1
  // shifted away.
  if (IsInlined(rep_)) return static_cast<int32_t>(static_cast<uint32_t>(rep_ >> 2));
  return RepToPointer(rep_)->raw_code();
}

std::string_view Status::message() const {
  // Tested first because a moved-from word also counts as inlined. For a heap rep the view points
  // into it and must not outlive the rep.
  if (IsMovedFrom(rep_)) return kMovedFromMessage;
  if (IsInlined(rep_)) return {};
  return RepToPointer(rep_)->message();
}

std::span<const SourceLocation> Status::GetSourceLocations() const {
  if (IsInlined(rep_)) return {};
  return RepToPointer(rep_)->locations();
}

// An inline error without text gives "NOT_FOUND: ", and a moved-from status gives "INTERNAL:
// Status accessed after move."; neither can hold payloads or locations.
std::string Status::ToStringSlow(uintptr_t rep, StatusToStringMode mode) {
  if (IsInlined(rep)) {
    Status status;
    status.rep_ = rep;
    std::string text = StatusCodeToString(static_cast<StatusCode>(status.raw_code()));
    text += ": ";
    text += status.message();
    status.rep_ = kOkRep;
    return text;
  }
  return RepToPointer(rep)->ToString(mode);
}

std::optional<Cord> Status::GetPayload(std::string_view type_url) const {
  if (IsInlined(rep_)) return std::nullopt;
  return RepToPointer(rep_)->GetPayload(type_url);
}

void Status::SetPayload(std::string_view type_url, Cord payload) {
  // OK has to stay the plain word 1, so it never receives a rep.
  if (ok()) return;
  PrepareToModify()->SetPayload(type_url, std::move(payload));
}

bool Status::ErasePayload(std::string_view type_url) {
  // Looking first avoids cloning a shared rep when there is nothing to remove.
  if (IsInlined(rep_) || !RepToPointer(rep_)->GetPayload(type_url).has_value()) return false;
  status_internal::StatusRep* rep = PrepareToModify();
  rep->ErasePayload(type_url);
  // An error left with nothing but its code goes back to the inline form.
  if (rep->message().empty() && !rep->has_payloads() && rep->locations().empty()) {
    // The code is read before Unref, which frees this unshared rep.
    uintptr_t inlined = CodeToInlinedRep(rep->raw_code());
    rep->Unref();
    rep_ = inlined;
  }
  return true;
}

void Status::ForEachPayload(
    const std::function<void(std::string_view, const Cord&)>& visitor) const {
  if (IsInlined(rep_)) return;
  RepToPointer(rep_)->ForEachPayload(visitor);
}

bool Status::Equals(const Status& other) const {
  // Equal words mean the same inline code or the same shared rep. Two different inline words are
  // never equal, so a moved-from status (0x37) differs from a plain inline INTERNAL error (0x35).
  if (rep_ == other.rep_) return true;
  if (IsInlined(rep_) && IsInlined(other.rep_)) return false;
  if (IsInlined(rep_) || IsInlined(other.rep_)) {
    // An inline error equals a rep that holds only the same code and text.
    const Status& heap = IsInlined(rep_) ? other : *this;
    return raw_code() == other.raw_code() && message() == other.message() &&
           !RepToPointer(heap.rep_)->has_payloads();
  }
  return RepToPointer(rep_)->EqualTo(*RepToPointer(other.rep_));
}

std::ostream& operator<<(std::ostream& os, const Status& status) {
  return os << status.ToString(StatusToStringMode::kWithEverything);
}

// Passes loc through unchanged, so the default argument in the declaration records the line of the
// factory's caller. The predicates use code(), so a raw code outside 0 to 16 satisfies IsUnknown.
#define KEEL_STATUS_FACTORY(Name, Code)                              \
  Status Name##Error(std::string_view message, SourceLocation loc) { \
    return Status(StatusCode::Code, message, loc);                   \
  }                                                                  \
  bool Is##Name(const Status& status) { return status.code() == StatusCode::Code; }

KEEL_STATUS_FACTORY(Cancelled, kCancelled)
KEEL_STATUS_FACTORY(Unknown, kUnknown)
KEEL_STATUS_FACTORY(InvalidArgument, kInvalidArgument)
KEEL_STATUS_FACTORY(DeadlineExceeded, kDeadlineExceeded)
KEEL_STATUS_FACTORY(NotFound, kNotFound)
KEEL_STATUS_FACTORY(AlreadyExists, kAlreadyExists)
KEEL_STATUS_FACTORY(PermissionDenied, kPermissionDenied)
KEEL_STATUS_FACTORY(ResourceExhausted, kResourceExhausted)
KEEL_STATUS_FACTORY(FailedPrecondition, kFailedPrecondition)
KEEL_STATUS_FACTORY(Aborted, kAborted)
KEEL_STATUS_FACTORY(OutOfRange, kOutOfRange)
KEEL_STATUS_FACTORY(Unimplemented, kUnimplemented)
KEEL_STATUS_FACTORY(Internal, kInternal)
KEEL_STATUS_FACTORY(Unavailable, kUnavailable)
KEEL_STATUS_FACTORY(DataLoss, kDataLoss)
KEEL_STATUS_FACTORY(Unauthenticated, kUnauthenticated)

#undef KEEL_STATUS_FACTORY

// The mapping is kept by error name, so each platform's own numbers land on
// the code the name stands for.
StatusCode ErrnoToStatusCode(int error_number) {
  // Case labels must have distinct values. On Linux EWOULDBLOCK equals EAGAIN and EOPNOTSUPP
  // equals ENOTSUP, so those names are covered without labels of their own.
  switch (error_number) {
    case 0:
      return StatusCode::kOk;
    case ECANCELED:
      return StatusCode::kCancelled;
    case E2BIG:
    case EFAULT:
    case EINVAL:
    case ENOTTY:
    case ESPIPE:
    case EDOM:
    case ENAMETOOLONG:
    case EILSEQ:
    case EDESTADDRREQ:
    case ENOPROTOOPT:
    case ENOSTR:
    case ENOTSOCK:
    case EPROTOTYPE:
      return StatusCode::kInvalidArgument;
    case ETIME:
    case ETIMEDOUT:
      return StatusCode::kDeadlineExceeded;
    case ENOENT:
    case ESRCH:
    case ENXIO:
    case ENODEV:
      return StatusCode::kNotFound;
    case EEXIST:
    case EADDRNOTAVAIL:
    case EALREADY:
      return StatusCode::kAlreadyExists;
    case EPERM:
    case EACCES:
    case EROFS:
      return StatusCode::kPermissionDenied;
    case ENOMEM:
    case ENFILE:
    case EMFILE:
    case ENOSPC:
    case EMLINK:
    case ENOBUFS:
    case ENODATA:
    case ENOSR:
      return StatusCode::kResourceExhausted;
    case EBADF:
    case ECHILD:
    case EBUSY:
    case ENOTDIR:
    case EISDIR:
    case EPIPE:
    case ENOTEMPTY:
    case EADDRINUSE:
    case EISCONN:
    case ENOTCONN:
    case ETXTBSY:
      return StatusCode::kFailedPrecondition;
    case EDEADLK:
      return StatusCode::kAborted;
    case EFBIG:
    case ERANGE:
    case EOVERFLOW:
      return StatusCode::kOutOfRange;
    case EXDEV:
    case ENOSYS:
    case EAFNOSUPPORT:
    case ENOTSUP:
    case EPROTONOSUPPORT:
      return StatusCode::kUnimplemented;
    case EINTR:
    case EAGAIN:
    case ENOLCK:
    case ECONNABORTED:
    case ECONNREFUSED:
    case ECONNRESET:
    case EHOSTUNREACH:
    case ENETDOWN:
    case ENETRESET:
    case ENETUNREACH:
    case ENOLINK:
      return StatusCode::kUnavailable;
    default:
      return StatusCode::kUnknown;
  }
}

namespace log_internal {

LogMessage& operator<<(LogMessage& message, const Status& status) {
  morvane::logging::delegate::StreamStatus(message, status);
  return message;
}

// The named parameter is an lvalue here, so this calls the overload above rather than itself. The
// returned reference is good only as long as the temporary message lives.
LogMessage& operator<<(LogMessage&& message, const Status& status) { return message << status; }

}  // namespace log_internal
}  // namespace keel

namespace morvane::logging::delegate {

void StreamStatus(keel::log_internal::LogMessage& message, const keel::Status& status) {
  // Streams a finished std::string, so the insertion does not come back to the Status overload.
  message << std::string(status.ToString(keel::StatusToStringMode::kWithEverything));
}

}  // namespace morvane::logging::delegate
