// Error spaces: families of error codes more specific than the canonical
// codes (for example the runtime library's error numbers). A status of a
// space keeps its canonical code and carries the space's name and code in
// its error-space payload, so that every rewrite of the status keeps them.
//
// Spaces register through a process-wide registry while the library loads.
// The first lookup builds the table of the spaces registered so far; it never
// changes afterwards and is read without a lock. Spaces that register later go
// to a second table read under the registry mutex. Spaces live until the
// process ends. Every function here is thread-safe.
#ifndef UTIL_TASK_ERROR_SPACE_H_
#define UTIL_TASK_ERROR_SPACE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "keel/cord/cord.h"
#include "keel/status/status.h"

namespace util {

// The host part of every util payload type URL.
inline constexpr std::string_view kTypeUrlPrefix = "type.vandrel.com";
// The type URL of the error-space payload.
inline constexpr std::string_view kErrorSpacePayloadUrl = "type.vandrel.com/util.ErrorSpacePayload";
// The type URL of a payload holding a serialized tessera::bridge::MessageSet.
inline constexpr std::string_view kMessageSetPayloadUrl = "type.vandrel.com/util.MessageSetPayload";

class ErrorSpace {
 public:
  // Returns a space that lives until the process ends.
  using Factory = const ErrorSpace* (*)();

  virtual ~ErrorSpace() = default;

  // The name under which the space is registered and travels in payloads.
  virtual std::string SpaceName() const = 0;
  // The text of one of the space's codes.
  virtual std::string String(int code) const = 0;
  // The canonical code (0 to 16) of one of the space's codes.
  virtual int CanonicalCode(int code) const = 0;

  // Adds a space to the registry. Before the first lookup the factory is
  // only kept; afterwards it is called at once. A space named "generic" is
  // ignored; a later space replaces an earlier one of the same name.
  // Always true, so that a namespace-scope constant can register.
  static bool Register(Factory factory);
  // The registered space of that name, or null.
  static const ErrorSpace* Find(std::string_view name);
};

// The space of the canonical codes themselves, named "generic". Its
// statuses carry no error-space payload.
class GenericErrorSpace final : public ErrorSpace {
 public:
  static const GenericErrorSpace* Get();

  std::string SpaceName() const override;
  // CanonicalCodeToString of the code.
  std::string String(int code) const override;
  // The code itself; values outside 0 to 16 read as UNKNOWN.
  int CanonicalCode(int code) const override;
};

// The runtime library's error numbers, named "util::PosixErrorSpace".
class PosixErrorSpace final : public ErrorSpace {
 public:
  static const PosixErrorSpace* Get();

  std::string SpaceName() const override;
  // The runtime library's text of the error number.
  std::string String(int code) const override;
  // keel::ErrnoToStatusCode of the error number.
  int CanonicalCode(int code) const override;
};

// A space, by name or by pointer, and one of its codes. An empty value (no
// name and no pointer) stands for the generic space.
class ErrorSpaceAndCode {
 public:
  ErrorSpaceAndCode() = default;
  ErrorSpaceAndCode(const ErrorSpace* space, int code) : space_(space), code_(code) {}
  ErrorSpaceAndCode(std::string space_name, int code)
      : space_(std::move(space_name)), code_(code) {}

  int code() const { return code_; }
  // Whether the space is held by name (as decoded from a payload).
  bool has_space_name() const { return std::holds_alternative<std::string>(space_); }
  // The space's name; "generic" for an empty value.
  std::string space_name() const;
  // The space: the pointer held, the registered space of the name held (null
  // when none has that name), or the generic space for an empty value.
  const ErrorSpace* space() const;
  // Whether the space is the generic one, by pointer or by name.
  bool is_generic() const;

 private:
  std::variant<std::monostate, std::string, const ErrorSpace*> space_;
  int code_ = 0;
};

// The error space and space code of a status: the decoded error-space
// payload (space by name), or the generic space and the status's raw code
// when the status has none or it does not decode.
ErrorSpaceAndCode GetErrorSpacePayload(const keel::Status& status);

// Sets the error-space payload of a failed status, replacing an earlier
// one: 0x08 and the code as a varint of its unsigned 32-bit value, then 0x12,
// the name's length as a varint and the name. Nothing for the generic space
// or an OK status.
void SetErrorSpacePayload(const ErrorSpace* space, int code, keel::Status* status);

// Strict decoding of an error-space payload: both fields present, each
// starting with the byte 0x08 or 0x12, varints of at most 32 bits, and
// nothing after the last field; nullopt otherwise. The space is held by
// name.
std::optional<ErrorSpaceAndCode> DecodeErrorSpacePayload(const keel::Cord& payload);

}  // namespace util

#endif  // UTIL_TASK_ERROR_SPACE_H_
