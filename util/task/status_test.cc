/*
 * Checks which parts of a status, namely its canonical code, error-space payload, message, other
 * payloads and source locations, survive each helper that builds or rewrites one. PosixStatus
 * supplies the usual input with an errno, and Locations flattens the source locations so that
 * their order can be compared. ZeroSpace and hand-written payloads naming unusual spaces drive the
 * cases where a code cannot be mapped and an error must still stay an error. The last test
 * installs a process-wide payload formatter and needs to be the first to do so.
 */
#include "util/task/status.h"

#include <cerrno>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "keel/status/strerror.h"
#include "util/task/error_space.h"

namespace util {
namespace {

using namespace std::string_literals;

// A space whose every code reads as OK: the case where a failure could
// pass for success.
class ZeroSpace final : public ErrorSpace {
 public:
  static const ZeroSpace* Get() {
    // Created on first use and not deleted, so the pointer stays valid even while the process
    // exits.
    static const ZeroSpace* space = new ZeroSpace;
    return space;
  }
  std::string SpaceName() const override { return "test::ZeroSpace"; }
  std::string String(int code) const override { return "zero " + std::to_string(code); }
  int CanonicalCode(int) const override { return 0; }
};
// The variable exists for its initializer, which registers the space during static initialization,
// before the tests run.
[[maybe_unused]] const bool kZeroRegistered =
    ErrorSpace::Register([]() -> const ErrorSpace* { return ZeroSpace::Get(); });

constexpr keel::SourceLocation kLoc1(11, "one.cc");
constexpr keel::SourceLocation kLoc2(22, "two.cc");

// Leaves the canonical code to the space, so ENOENT becomes kNotFound and EACCES
// kPermissionDenied; kLoc1 becomes the first location.
keel::Status PosixStatus(int code, std::string_view message) {
  return internal::MakeErrorStatus(PosixErrorSpace::Get(), code, message, std::nullopt, kLoc1);
}

// Gives "file:line" strings in stored order, oldest first, so one comparison covers count, order
// and content.
std::vector<std::string> Locations(const keel::Status& status) {
  std::vector<std::string> out;
  for (const keel::SourceLocation& loc : status.GetSourceLocations()) {
    out.push_back(std::string(loc.file_name()) + ":" + std::to_string(loc.line()));
  }
  return out;
}

TEST(MakeErrorStatusTest, GenericAndZeroCodes) {
  keel::Status generic =
      internal::MakeErrorStatus(GenericErrorSpace::Get(), 5, "gone", std::nullopt, kLoc1);
  EXPECT_EQ(generic.code(), keel::StatusCode::kNotFound);
  // In the generic space the code is the canonical code itself, 5 being kNotFound, so there is
  // nothing to keep in a payload.
  EXPECT_FALSE(generic.GetPayload(kErrorSpacePayloadUrl).has_value());
  EXPECT_EQ(Locations(generic), std::vector<std::string>{"one.cc:11"});

  // 17 has no named StatusCode, so the raw value is compared.
  EXPECT_EQ(
      internal::MakeErrorStatus(GenericErrorSpace::Get(), 17, "x", std::nullopt, kLoc1).raw_code(),
      17);
  // Code 0 means success in any case here: the message and the location do not turn it into an
  // error.
  EXPECT_TRUE(internal::MakeErrorStatus(PosixErrorSpace::Get(), 0, "x", std::nullopt, kLoc1).ok());
}

TEST(MakeErrorStatusTest, CanonicalCodeGivenOrFromSpace) {
  EXPECT_EQ(PosixStatus(EACCES, "m").code(), keel::StatusCode::kPermissionDenied);
  // A given canonical code wins over the space's mapping: 9 yields kFailedPrecondition although
  // ENOENT maps to kNotFound, and the errno stays readable in the payload.
  keel::Status given =
      internal::MakeErrorStatus(PosixErrorSpace::Get(), ENOENT, "m", 9, keel::SourceLocation());
  EXPECT_EQ(given.code(), keel::StatusCode::kFailedPrecondition);
  EXPECT_EQ(GetErrorSpacePayload(given).code(), ENOENT);

  // An unknown space: the canonical code alone.
  keel::Status unknown = internal::MakeErrorStatus(nullptr, 4, "m", 6, keel::SourceLocation());
  EXPECT_EQ(unknown.code(), keel::StatusCode::kAlreadyExists);
  EXPECT_FALSE(unknown.GetPayload(kErrorSpacePayloadUrl).has_value());
}

TEST(MakeErrorStatusTest, NonZeroCodeNeverReadsOk) {
  // The space maps 7 to 0, which taken literally would be OK and lose the failure. The result
  // falls back to kUnknown and keeps the message, the 7 and the location.
  keel::Status status = internal::MakeErrorStatus(ZeroSpace::Get(), 7, "bad", std::nullopt, kLoc1);
  EXPECT_FALSE(status.ok());
  EXPECT_EQ(status.code(), keel::StatusCode::kUnknown);
  EXPECT_EQ(status.message(), "bad");
  EXPECT_EQ(GetErrorSpacePayload(status).code(), 7);
  EXPECT_EQ(Locations(status), std::vector<std::string>{"one.cc:11"});
  // An explicit canonical code of 0 is caught the same way, even with no message to hint at an
  // error.
  EXPECT_FALSE(internal::MakeErrorStatus(ZeroSpace::Get(), 7, "", 0, kLoc1).ok());
}

TEST(SetErrorMessageTest, KeepsSpacePayloadsAndLocations) {
  keel::Status status = PosixStatus(ENOENT, "old");
  status.AddSourceLocation(kLoc2);
  status.SetPayload("type.test/extra", keel::Cord("abc"));

  // The status is passed as an lvalue because the last check needs the original unchanged.
  keel::Status rewritten = SetErrorMessage(status, "new");
  EXPECT_EQ(rewritten.message(), "new");
  EXPECT_EQ(rewritten.code(), keel::StatusCode::kNotFound);
  EXPECT_EQ(GetErrorSpacePayload(rewritten).space(), PosixErrorSpace::Get());
  EXPECT_EQ(GetErrorSpacePayload(rewritten).code(), ENOENT);
  EXPECT_EQ(std::string(*rewritten.GetPayload("type.test/extra")), "abc");
  EXPECT_EQ(Locations(rewritten), (std::vector<std::string>{"one.cc:11", "two.cc:22"}));
  // The original is untouched.
  EXPECT_EQ(status.message(), "old");
}

TEST(SetErrorMessageTest, GenericStatusKeepsRawCode) {
  // 20 is outside the named codes, so a rewrite that went through code() instead of the raw code
  // could lose it.
  keel::Status status(static_cast<keel::StatusCode>(20), "old", kLoc1);
  keel::Status rewritten = SetErrorMessage(status, "new");
  EXPECT_EQ(rewritten.raw_code(), 20);
  EXPECT_EQ(rewritten.message(), "new");
  EXPECT_FALSE(rewritten.GetPayload(kErrorSpacePayloadUrl).has_value());
}

TEST(SetErrorMessageTest, UnknownSpaceKeepsCanonicalCodeOnly) {
  keel::Status status(keel::StatusCode::kDataLoss, "old");
  // Names a space that is not registered. A hex escape swallows any hex digits after it, so a name
  // starting with a letter from a to f would need the literal split before it.
  status.SetPayload(kErrorSpacePayloadUrl, keel::Cord("\x08\x02\x12\x04nope"s));
  keel::Status rewritten = SetErrorMessage(status, "new");
  EXPECT_EQ(rewritten.code(), keel::StatusCode::kDataLoss);
  // The payload is dropped because its space cannot be resolved, leaving the canonical code to
  // carry the error.
  EXPECT_FALSE(rewritten.GetPayload(kErrorSpacePayloadUrl).has_value());
}

TEST(AnnotateTest, Messages) {
  EXPECT_EQ(Annotate(PosixStatus(ENOENT, "M"), "T").message(), "M; T");
  keel::Status empty_message(keel::StatusCode::kAborted, "");
  // No "; " is put before the text when there is no message to separate it from.
  EXPECT_EQ(Annotate(empty_message, "T").message(), "T");
  EXPECT_EQ(Annotate(empty_message, "T").code(), keel::StatusCode::kAborted);
  EXPECT_TRUE(Annotate(keel::OkStatus(), "T").ok());

  keel::Status status = PosixStatus(ENOENT, "M");
  keel::Status same = Annotate(status, "");
  EXPECT_EQ(same, status);
  // Equal data pointers show that an empty annotation returns the status as it was, without
  // rebuilding it.
  EXPECT_EQ(same.message().data(), status.message().data());  // shared, not copied

  keel::Status annotated = Annotate(status, "T");
  EXPECT_EQ(GetErrorSpacePayload(annotated).code(), ENOENT);
  EXPECT_EQ(annotated.code(), keel::StatusCode::kNotFound);
}

TEST(SetCanonicalCodeTest, RewritesNonGenericStatuses) {
  keel::Status status = PosixStatus(ENOENT, "m");
  status.AddSourceLocation(kLoc2);
  status.SetPayload("type.test/extra", keel::Cord("abc"));
  // Replaces what callers see as code() while the space and errno stay in the payload. Rebuilding
  // the status must not add a location of its own either, hence the exact list below.
  SetCanonicalCode(3, &status);
  EXPECT_EQ(status.code(), keel::StatusCode::kInvalidArgument);
  EXPECT_EQ(status.message(), "m");
  EXPECT_EQ(GetErrorSpacePayload(status).code(), ENOENT);
  EXPECT_EQ(std::string(*status.GetPayload("type.test/extra")), "abc");
  EXPECT_EQ(Locations(status), (std::vector<std::string>{"one.cc:11", "two.cc:22"}));

  // 0 means the space's own canonical code.
  SetCanonicalCode(0, &status);
  EXPECT_EQ(status.code(), keel::StatusCode::kNotFound);
}

TEST(SetCanonicalCodeTest, GenericStatusesAreLeftAlone) {
  keel::Status status(keel::StatusCode::kAborted, "m");
  // A generic status has no second code beside the canonical one, so neither 3 nor 0 changes it.
  SetCanonicalCode(3, &status);
  EXPECT_EQ(status.code(), keel::StatusCode::kAborted);
  SetCanonicalCode(0, &status);
  EXPECT_EQ(status.code(), keel::StatusCode::kAborted);

  // A payload naming "generic" counts as generic too.
  keel::Status named(keel::StatusCode::kAborted, "m");
  named.SetPayload(kErrorSpacePayloadUrl, keel::Cord("\x08\x02\x12\x07generic"s));
  SetCanonicalCode(3, &named);
  EXPECT_EQ(named.code(), keel::StatusCode::kAborted);

  keel::Status ok;
  // A nonzero code must not turn success into an error.
  SetCanonicalCode(5, &ok);
  EXPECT_TRUE(ok.ok());
}

TEST(SetCanonicalCodeTest, ZeroKeepsAnErrorAnError) {
  // Built with canonical code 5, so it starts out as an ordinary error. Asking for 0 then consults
  // ZeroSpace, whose answer of 0 would read as OK, and kUnknown is used instead.
  keel::Status status =
      internal::MakeErrorStatus(ZeroSpace::Get(), 7, "bad", 5, keel::SourceLocation());
  status.AddSourceLocation(kLoc2);
  SetCanonicalCode(0, &status);
  EXPECT_FALSE(status.ok());
  EXPECT_EQ(status.code(), keel::StatusCode::kUnknown);
  EXPECT_EQ(status.message(), "bad");
  EXPECT_EQ(GetErrorSpacePayload(status).code(), 7);
  // The empty location given at construction is not recorded, so just the one added afterwards is
  // listed.
  EXPECT_EQ(Locations(status), std::vector<std::string>{"two.cc:22"});

  // An unknown space name cannot say what 0 means either.
  keel::Status unknown(keel::StatusCode::kDataLoss, "m");
  unknown.SetPayload(kErrorSpacePayloadUrl, keel::Cord("\x08\x02\x12\x04nope"s));
  SetCanonicalCode(0, &unknown);
  EXPECT_EQ(unknown.code(), keel::StatusCode::kUnknown);
}

TEST(AttachStackTracePayloadTest, CopiesPayloadsAndOrdersStacks) {
  // Stack capture is on only while these two statuses are constructed, so each gets its own stack,
  // and it is off again for whatever runs later.
  keel::status_internal::SetStatusStackTraceEnabled(true);
  keel::Status source(keel::StatusCode::kInternal, "source");
  keel::Status destination = PosixStatus(EACCES, "destination");
  keel::status_internal::SetStatusStackTraceEnabled(false);
  const std::string_view stacks_url = keel::status_internal::kStackTracePayloadUrl;
  // Copied out as strings because the calls below overwrite the stack payloads that they are
  // compared with.
  const std::string source_stacks(*source.GetPayload(stacks_url));
  const std::string destination_stacks(*destination.GetPayload(stacks_url));
  ASSERT_FALSE(source_stacks.empty());
  ASSERT_FALSE(destination_stacks.empty());

  source.SetPayload("type.test/a", keel::Cord("1"));
  // Must not reach the destination: other payloads are copied over and replace old values, but the
  // destination keeps its own error space.
  source.SetPayload(kErrorSpacePayloadUrl, keel::Cord("\x08\x05\x12\x01z"s));
  destination.SetPayload("type.test/a", keel::Cord("old"));
  AttachStackTracePayload(&destination, source);
  EXPECT_EQ(std::string(*destination.GetPayload("type.test/a")), "1");
  EXPECT_EQ(GetErrorSpacePayload(destination).space(), PosixErrorSpace::Get());
  // The source's stacks go in front of the destination's.
  EXPECT_EQ(std::string(*destination.GetPayload(stacks_url)), source_stacks + destination_stacks);

  keel::Status ok;
  AttachStackTracePayload(&ok, source);
  EXPECT_TRUE(ok.ok());

  // The source itself as destination duplicates its stacks safely.
  AttachStackTracePayload(&source, source);
  // Doubled exactly once, so the stacks appended were those from before the call.
  EXPECT_EQ(std::string(*source.GetPayload(stacks_url)), source_stacks + source_stacks);
}

// A plain function cannot capture local state, so the formatter records its calls here.
std::vector<std::string> g_formatted;

std::optional<std::string> RecordingFormatter(const keel::Cord& value) {
  g_formatted.push_back(std::string(value));
  return "formatted";
}

TEST(ErrorSpacePayloadPrinterTest, MessageSetPayloadReachesTheFormatter) {
  // The s suffix matters: the bytes contain a zero, and as a C string they would end there after
  // four bytes.
  const keel::Cord bytes("\x0b\x10\x01\x1a\x00\x0c"s);
  EXPECT_EQ(ErrorSpacePayloadPrinter(kMessageSetPayloadUrl, bytes), std::nullopt);
  // The first formatter stays for good and a second installation is refused; before this line the
  // printer had nothing to format with and returned nullopt.
  ASSERT_TRUE(internal::SetMessageSetPayloadFormatter(RecordingFormatter));
  EXPECT_FALSE(internal::SetMessageSetPayloadFormatter(RecordingFormatter));

  keel::Status status(keel::StatusCode::kInternal, "m");
  status.SetPayload(kMessageSetPayloadUrl, bytes);
  EXPECT_EQ(status.ToString(), "INTERNAL: m [type.vandrel.com/util.MessageSetPayload='formatted']");
  // One entry so far, holding the bytes unaltered; the printer call before the installation left
  // none.
  EXPECT_EQ(g_formatted, std::vector<std::string>{std::string(bytes)});

  // Type URLs are compared whole.
  EXPECT_EQ(ErrorSpacePayloadPrinter("type.vandrel.com/util.MessageSetPayloadX", bytes),
            std::nullopt);
  // One letter short of the real URL. The value names a registered space, so the URL alone can be
  // the reason for nullopt.
  EXPECT_EQ(ErrorSpacePayloadPrinter("type.vandrel.com/util.ErrorSpacePayloa",
                                     keel::Cord("\x08\x02\x12\x15util::PosixErrorSpace"s)),
            std::nullopt);
  // Still one call, so neither near-miss URL reached the formatter.
  EXPECT_EQ(g_formatted.size(), 1u);
}

}  // namespace
}  // namespace util
