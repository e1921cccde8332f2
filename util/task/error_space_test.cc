/*
 * Checks error spaces from three sides: the texts and validity of canonical codes, the exact bytes
 * of the error-space payload with its decoding and rendering, and the process-wide registry. The
 * payload tests build a status through internal::MakeErrorStatus, SetErrorSpacePayload or
 * SetPayload and read it back with GetErrorSpacePayload or ToString. Any Find builds the
 * registry's table for the rest of the process, so the test of registration order reruns itself in
 * a child process and reports the failed check through the child's exit code.
 */
#include "util/task/error_space.h"

#include <cerrno>
#include <cstdlib>
#include <string>

#include "gtest/gtest.h"
#include "keel/status/strerror.h"
#include "testing/fresh_process.h"
#include "util/task/codes.h"
#include "util/task/status.h"

namespace util {
namespace {

using namespace std::string_literals;

// Among the codes tried, 20 is valid although 17, 19 and 21 are not, so validity is no plain range
// check. An invalid code prints as its decimal number, and the generic space must give the same
// text as CanonicalCodeToString.
TEST(CodesTest, CanonicalCodeToStringAndValidity) {
  struct Case {
    int code;
    const char* text;
    bool valid;
  };
  const Case kCases[] = {
      {0, "OK", true},
      {1, "cancelled", true},
      {2, "unknown", true},
      {3, "invalid_argument", true},
      {7, "permission_denied", true},
      {16, "unauthenticated", true},
      {17, "17", false},
      {19, "19", false},
      {20, "unknown", true},
      {21, "21", false},
      {-1, "-1", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(CanonicalCodeToString(c.code), c.text);
    EXPECT_EQ(error::Code_IsValid(c.code), c.valid);
    EXPECT_EQ(GenericErrorSpace::Get()->String(c.code), c.text);
  }
}

TEST(ErrorSpaceTest, BuiltInSpaces) {
  const ErrorSpace* generic = ErrorSpace::Find("generic");
  // The pointer itself matters, not just the name: MakeErrorStatus compares it with
  // GenericErrorSpace::Get() to decide whether a status gets a payload.
  ASSERT_EQ(generic, GenericErrorSpace::Get());
  EXPECT_EQ(generic->SpaceName(), "generic");
  EXPECT_EQ(generic->CanonicalCode(5), 5);
  EXPECT_EQ(generic->CanonicalCode(17), 2);
  EXPECT_EQ(generic->CanonicalCode(-3), 2);

  const ErrorSpace* posix = ErrorSpace::Find("util::PosixErrorSpace");
  ASSERT_EQ(posix, PosixErrorSpace::Get());
  EXPECT_EQ(posix->CanonicalCode(ENOENT), static_cast<int>(keel::StatusCode::kNotFound));
  EXPECT_EQ(posix->CanonicalCode(EACCES), static_cast<int>(keel::StatusCode::kPermissionDenied));
  // Compared with StrError instead of a literal, since the wording of error texts differs between
  // platforms.
  EXPECT_EQ(posix->String(ENOENT), keel::base_internal::StrError(ENOENT));

  EXPECT_EQ(ErrorSpace::Find("util::NoSuchSpace"), nullptr);
  EXPECT_EQ(ErrorSpace::Find(""), nullptr);
}

TEST(ErrorSpacePayloadTest, PosixStatusCarriesExactBytesAndText) {
  // No canonical code is passed, so PosixErrorSpace maps 2 (ENOENT) to kNotFound itself.
  keel::Status status = internal::MakeErrorStatus(PosixErrorSpace::Get(), 2, "open failed",
                                                  std::nullopt, keel::SourceLocation());
  EXPECT_EQ(status.code(), keel::StatusCode::kNotFound);
  EXPECT_EQ(status.message(), "open failed");
  std::optional<keel::Cord> payload = status.GetPayload(kErrorSpacePayloadUrl);
  ASSERT_TRUE(payload.has_value());
  // The code field is 0x08 and 2; the name field is 0x12, the length 0x15 (21) and the 21
  // characters of the name.
  EXPECT_EQ(std::string(*payload), "\x08\x02\x12\x15util::PosixErrorSpace"s);

  const std::string text = "util::PosixErrorSpace::" + keel::base_internal::StrError(2);
  // The printer has only the bytes to go by and finds the space by its name, so the text depends
  // on PosixErrorSpace being registered.
  EXPECT_EQ(ErrorSpacePayloadPrinter(kErrorSpacePayloadUrl, *payload), text);
  EXPECT_EQ(status.ToString(),
            "NOT_FOUND: open failed [type.vandrel.com/util.ErrorSpacePayload='" + text + "']");

  ErrorSpaceAndCode space_and_code = GetErrorSpacePayload(status);
  // Decoding gives a name, not a pointer; space() has to look it up to reach the same object.
  EXPECT_TRUE(space_and_code.has_space_name());
  EXPECT_EQ(space_and_code.space_name(), "util::PosixErrorSpace");
  EXPECT_EQ(space_and_code.space(), PosixErrorSpace::Get());
  EXPECT_EQ(space_and_code.code(), 2);
  EXPECT_FALSE(space_and_code.is_generic());
}

TEST(ErrorSpacePayloadTest, NegativeAndLargeCodesTakeFiveByteVarints) {
  keel::Status status = internal::MakeErrorStatus(PosixErrorSpace::Get(), -1, "m", std::nullopt,
                                                  keel::SourceLocation());
  // The code -1 travels as 0xffffffff. Four bytes carry 7 bits each (28 in all) with the
  // continuation bit set, which leaves 4 bits for the fifth byte, 0x0f.
  EXPECT_EQ(std::string(*status.GetPayload(kErrorSpacePayloadUrl)),
            "\x08\xff\xff\xff\xff\x0f\x12\x15util::PosixErrorSpace"s);
  EXPECT_EQ(GetErrorSpacePayload(status).code(), -1);
}

// The varint rows probe the 32-bit limit: after 28 bits only 4 remain, so a fifth byte of 15
// decodes and one of 16 does not. A field given twice is accepted, but a missing or unknown field
// is refused.
TEST(ErrorSpacePayloadTest, StrictDecoding) {
  struct Case {
    // The literals need their s suffix because some hold zero bytes, where a plain C string would
    // end. A hex escape also swallows every hex digit after it, so a name starting with a to f
    // right after its length byte would need a split literal.
    std::string bytes;
    bool decodes;
    int code = 0;
    std::string name = "";
  };
  const Case kCases[] = {
      {"\x08\x02\x12\x01x"s, true, 2, "x"},
      {"\x12\x01x\x08\x02"s, true, 2, "x"},                     // either order
      {"\x08\x01\x12\x01x\x08\x07\x12\x02yz"s, true, 7, "yz"},  // last value wins
      {"\x08\x00\x12\x00"s, true, 0, ""},
      {"\x08\xff\xff\xff\xff\x0f\x12\x00"s, true, -1, ""},  // fifth byte 15
      {"\x08\x80\x80\x80\x80\x10\x12\x00"s, false},         // fifth byte above 15
      {"\x08\x80\x80\x80\x80\x80\x01\x12\x00"s, false},     // six bytes
      {"\x08\x02"s, false},                                 // no name
      {"\x12\x01x"s, false},                                // no code
      {""s, false},
      {"\x08\x02\x12\x05xy"s, false},     // name cut off
      {"\x08\x02\x12\x01x\x00"s, false},  // trailing byte
      {"\x08\x02\x1a\x01x"s, false},      // other field
      {"\x08"s, false},
      {"\x08\x82"s, false},  // varint cut off
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    std::optional<ErrorSpaceAndCode> decoded = DecodeErrorSpacePayload(keel::Cord(c.bytes));
    ASSERT_EQ(decoded.has_value(), c.decodes);
    // A refused payload leaves the optional empty, so there is nothing to dereference below.
    if (!c.decodes) continue;
    EXPECT_EQ(decoded->code(), c.code);
    EXPECT_EQ(decoded->space_name(), c.name);
  }
}

TEST(ErrorSpacePayloadTest, UndecodablePayloadCountsAsGeneric) {
  keel::Status status(keel::StatusCode::kAborted, "m");
  // A code field without a name field, which the strict decoder refuses.
  status.SetPayload(kErrorSpacePayloadUrl, keel::Cord("\x08\x02"s));
  ErrorSpaceAndCode space_and_code = GetErrorSpacePayload(status);
  EXPECT_TRUE(space_and_code.is_generic());
  EXPECT_EQ(space_and_code.space(), GenericErrorSpace::Get());
  // This is the raw value of kAborted; the 2 inside the refused payload is ignored.
  EXPECT_EQ(space_and_code.code(), 10);
  EXPECT_EQ(ErrorSpacePayloadPrinter(kErrorSpacePayloadUrl, keel::Cord("\x08\x02"s)), std::nullopt);

  // Inline statuses and raw codes outside the canonical range.
  EXPECT_EQ(GetErrorSpacePayload(keel::Status(static_cast<keel::StatusCode>(42), "")).code(), 42);
  EXPECT_TRUE(GetErrorSpacePayload(keel::OkStatus()).is_generic());
}

// An unregistered name is not the same as a payload that fails to decode: the name and code
// survive and the value is not generic, but there is no ErrorSpace to ask for text.
TEST(ErrorSpacePayloadTest, UnknownSpaceNameHasNoText) {
  keel::Status status(keel::StatusCode::kAborted, "m");
  status.SetPayload(kErrorSpacePayloadUrl, keel::Cord("\x08\x02\x12\x04nope"s));
  ErrorSpaceAndCode space_and_code = GetErrorSpacePayload(status);
  EXPECT_EQ(space_and_code.space_name(), "nope");
  EXPECT_EQ(space_and_code.space(), nullptr);
  EXPECT_FALSE(space_and_code.is_generic());
  // The printer returned nullopt, so ToString shows the payload's bytes, with unprintable ones
  // escaped.
  EXPECT_EQ(status.ToString(),
            "ABORTED: m [type.vandrel.com/util.ErrorSpacePayload='\\x08\\x02\\x12\\x04nope']");
}

TEST(ErrorSpacePayloadTest, EmptyValueIsTheGenericSpace) {
  ErrorSpaceAndCode empty;
  EXPECT_TRUE(empty.is_generic());
  EXPECT_EQ(empty.space(), GenericErrorSpace::Get());
  EXPECT_EQ(empty.space_name(), "generic");
  EXPECT_EQ(empty.code(), 0);
  // This holds a pointer that happens to be null, not the variant's empty state, yet it must read
  // as the generic space too.
  ErrorSpaceAndCode null_pointer(static_cast<const ErrorSpace*>(nullptr), 4);
  EXPECT_TRUE(null_pointer.is_generic());
  EXPECT_EQ(null_pointer.space(), GenericErrorSpace::Get());
}

TEST(ErrorSpacePayloadTest, SetPayloadOnlyForFailedStatusesOfNonGenericSpaces) {
  keel::Status ok;
  SetErrorSpacePayload(PosixErrorSpace::Get(), 2, &ok);
  EXPECT_TRUE(ok.ok());

  keel::Status generic(keel::StatusCode::kInternal, "m");
  SetErrorSpacePayload(GenericErrorSpace::Get(), 13, &generic);
  EXPECT_FALSE(generic.GetPayload(kErrorSpacePayloadUrl).has_value());

  // A replaced payload, and a long name built on the heap.
  class LongNameSpace final : public ErrorSpace {
   public:
    // This space is never registered; writing a payload needs only the pointer, while reading its
    // text back would need the registry.
    std::string SpaceName() const override { return std::string(300, 'n'); }
    std::string String(int) const override { return "s"; }
    int CanonicalCode(int) const override { return 3; }
  } long_space;
  keel::Status status(keel::StatusCode::kInternal, "m");
  SetErrorSpacePayload(PosixErrorSpace::Get(), 2, &status);
  // 300 is 2 * 128 + 44, so its varint is 0xac (44 with the continuation bit) and then 0x02. The
  // code and the name's length are both 300 and share these bytes.
  SetErrorSpacePayload(&long_space, 300, &status);
  std::string bytes(*status.GetPayload(kErrorSpacePayloadUrl));
  EXPECT_EQ(bytes, "\x08\xac\x02\x12\xac\x02"s + std::string(300, 'n'));
}

// Factories count their calls so that the test sees when they run.
int g_calls = 0;

class NamedSpace final : public ErrorSpace {
 public:
  NamedSpace(std::string name, int canonical) : name_(std::move(name)), canonical_(canonical) {}
  std::string SpaceName() const override { return name_; }
  std::string String(int code) const override { return name_ + "#" + std::to_string(code); }
  int CanonicalCode(int) const override { return canonical_; }

 private:
  std::string name_;
  int canonical_;
};

// Factory i makes the i-th space of this table once.
template <int kIndex>
const ErrorSpace* CountingFactory() {
  static constexpr const char* kNames[] = {"space.x", "space.x", "generic", "space.late",
                                           "space.late"};
  static constexpr int kCanonical[] = {3, 5, 9, 6, 7};
  // Direct calls from the test count too, not just those made by the registry.
  ++g_calls;
  // Each kIndex has its own static, so FirstX and SecondX give two distinct objects named
  // "space.x", while repeated calls of one factory return the same pointer.
  static const NamedSpace* space = new NamedSpace(kNames[kIndex], kCanonical[kIndex]);
  return space;
}
constexpr ErrorSpace::Factory FirstX = CountingFactory<0>;
constexpr ErrorSpace::Factory SecondX = CountingFactory<1>;
constexpr ErrorSpace::Factory FakeGeneric = CountingFactory<2>;
constexpr ErrorSpace::Factory FirstLate = CountingFactory<3>;
constexpr ErrorSpace::Factory SecondLate = CountingFactory<4>;

// The registry is process-wide and built on the first lookup, so its
// order is checked in a fresh process.
TEST(ErrorSpaceRegistryTest, PendingThenBuiltThenLate) {
  // Only the rerun child enters this branch. Each check exits with its own code, so the parent's
  // failure shows which step broke.
  if (mv_testing::ChildSwitch() == "registry") {
    auto check = [](bool ok, int code) {
      if (!ok) std::exit(code);
    };
    check(ErrorSpace::Register(FirstX), 10);
    check(ErrorSpace::Register(FakeGeneric), 11);
    check(ErrorSpace::Register(SecondX), 12);
    check(g_calls == 0, 13);  // kept, not called, before the first lookup

    const ErrorSpace* x = ErrorSpace::Find("space.x");
    check(g_calls == 3, 14);    // every pending factory ran once
    check(x == SecondX(), 15);  // the later equal name replaced
    check(ErrorSpace::Find("generic") == GenericErrorSpace::Get(), 16);
    check(ErrorSpace::Find("util::PosixErrorSpace") == PosixErrorSpace::Get(), 17);

    // The SecondX() call in the check above raised the count as well, so it starts again from zero
    // for the late spaces.
    g_calls = 0;
    check(ErrorSpace::Find("space.late") == nullptr, 18);
    ErrorSpace::Register(FirstLate);
    check(g_calls == 1, 19);  // called at once after the build
    check(ErrorSpace::Find("space.late") == FirstLate(), 20);
    ErrorSpace::Register(SecondLate);
    check(ErrorSpace::Find("space.late") == SecondLate(), 21);
    // The name "generic" stays reserved on the late path too, not just while factories are
    // pending.
    ErrorSpace::Register(FakeGeneric);
    check(ErrorSpace::Find("generic") == GenericErrorSpace::Get(), 22);

    // A late space renders its payloads.
    keel::Status status =
        internal::MakeErrorStatus(SecondLate(), 4, "m", std::nullopt, keel::SourceLocation());
    // SecondLate's canonical code is 7, which is kPermissionDenied.
    check(status.code() == keel::StatusCode::kPermissionDenied, 23);
    check(status.ToString().find("='space.late::space.late#4'") != std::string::npos, 24);
    // Without this exit the child would go on to the rerun below.
    std::exit(0);
  }
  mv_testing::ProcessResult result = mv_testing::RerunThisTest("registry");
  EXPECT_TRUE(result.exited) << result.stderr_text;
  EXPECT_EQ(result.exit_code, 0) << result.stderr_text;
}

}  // namespace
}  // namespace util
