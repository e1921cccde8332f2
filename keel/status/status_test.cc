/*
 * Pins down the behaviour of Status: its one-word representation, text forms, payloads, sharing
 * between copies, equality, and its use in CHECK and LOG statements, together with the errno
 * mapping and error texts. Several cases read the raw word through StatusTestPeer to tell an
 * inline error from one with a rep, or a shared rep from a copied one. Settings that last for the
 * whole process, namely the payload printer and the stack trace switch, are changed only inside
 * EXPECT_EXIT children that report by exit code, so the other tests keep running with the
 * defaults.
 */
#include "keel/status/status.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <string>

#include "keel/status/statusor.h"
#include "keel/status/strerror.h"

namespace keel {

// Exposes the raw representation word. It stands in namespace keel and not in the unnamed
// namespace below, where it would be a different type from the keel::StatusTestPeer that a friend
// declaration can name.
class StatusTestPeer {
 public:
  static uintptr_t Word(const Status& s) { return s.rep_; }
};

namespace {

using ::testing::HasSubstr;

// The expected words are the code times four plus one: NOT_FOUND is 5, so 5 * 4 + 1 = 21, and OK
// is 1. The last case shows that a message given with kOk is dropped, leaving the plain OK word.
TEST(Status, InlineWordsOfFactories) {
  struct Case {
    Status status;
    uintptr_t word;
  } cases[] = {
      {OkStatus(), 1},
      {CancelledError(""), 5},
      {UnknownError(""), 9},
      {InvalidArgumentError(""), 13},
      {NotFoundError(""), 21},
      {PermissionDeniedError(""), 29},
      {FailedPreconditionError(""), 37},
      {InternalError(""), 53},
      {UnauthenticatedError(""), 65},
      {Status(StatusCode::kOk, "ignored"), 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StatusTestPeer::Word(c.status), c.word) << c.status;
    EXPECT_TRUE(c.status.GetSourceLocations().empty());
    EXPECT_EQ(c.status.message(), "");
  }
}

TEST(Status, CodesNamesAndPredicates) {
  EXPECT_EQ(StatusCodeToString(StatusCode::kOk), "OK");
  EXPECT_EQ(StatusCodeToString(StatusCode::kDeadlineExceeded), "DEADLINE_EXCEEDED");
  EXPECT_EQ(StatusCodeToString(StatusCode::kUnauthenticated), "UNAUTHENTICATED");
  // kUnauthenticated is 16, the highest named code, so 17 and -1 probe just outside both ends of
  // the range. Both must give an empty name.
  EXPECT_EQ(StatusCodeToString(static_cast<StatusCode>(17)), "");
  EXPECT_EQ(StatusCodeToString(static_cast<StatusCode>(-1)), "");

  // A number outside the known codes reads as kUnknown through code(), while raw_code() keeps the
  // original. The text has no name to print, so it starts at the colon.
  Status odd(static_cast<StatusCode>(42), "x");
  EXPECT_EQ(odd.code(), StatusCode::kUnknown);
  EXPECT_EQ(odd.raw_code(), 42);
  EXPECT_EQ(odd.ToString(), ": x");
  // Without a message the code lives in the word itself, so a negative number has to come back out
  // of the packing with its sign.
  Status odd_inline(static_cast<StatusCode>(-7), "");
  EXPECT_EQ(odd_inline.raw_code(), -7);
  EXPECT_EQ(odd_inline.code(), StatusCode::kUnknown);

  EXPECT_TRUE(IsInvalidArgument(InvalidArgumentError("")));
  EXPECT_TRUE(IsInvalidArgument(InvalidArgumentError("with text")));
  EXPECT_FALSE(IsInvalidArgument(NotFoundError("")));
  EXPECT_TRUE(IsDeadlineExceeded(DeadlineExceededError("t")));
  EXPECT_TRUE(IsUnavailable(UnavailableError("")));
  EXPECT_TRUE(IsDataLoss(DataLossError("d")));
  EXPECT_EQ(AbortedError("a").code(), StatusCode::kAborted);
}

TEST(Status, TextForms) {
  EXPECT_EQ(OkStatus().ToString(), "OK");
  EXPECT_EQ(OkStatus().ToString(StatusToStringMode::kWithEverything), "OK");
  EXPECT_EQ(InvalidArgumentError("").ToString(), "INVALID_ARGUMENT: ");
  EXPECT_EQ(InvalidArgumentError("").ToString(StatusToStringMode::kWithEverything),
            "INVALID_ARGUMENT: ");
  EXPECT_EQ(NotFoundError("no file").ToString(), "NOT_FOUND: no file");
  // The factory records its caller.
  Status here = NotFoundError("no file");
  // Must stay directly below the factory call, since it derives that call's line number from its
  // own.
  const int line = __LINE__ - 1;
  ASSERT_EQ(here.GetSourceLocations().size(), 1u);
  EXPECT_EQ(here.GetSourceLocations()[0].line(), static_cast<uint32_t>(line));
  EXPECT_STREQ(here.GetSourceLocations()[0].file_name(), __FILE__);
  EXPECT_THAT(here.ToString(StatusToStringMode::kWithEverything),
              ::testing::EndsWith(std::string(__FILE__) + ":" + std::to_string(line) + "\n"));
}

TEST(Status, SourceLocationTrace) {
  // Explicit locations replace the recorded caller, so the trace text below does not depend on
  // where this test stands in the file.
  Status s = UnknownError("bad", SourceLocation(10, "a.cc"));
  s.AddSourceLocation(SourceLocation(20, "b.cc"));
  s.AddSourceLocation(SourceLocation(30, ""));  // no file name: not kept
  ASSERT_EQ(s.GetSourceLocations().size(), 2u);
  std::string text = s.ToString(StatusToStringMode::kWithSourceLocation);
  // The header carries one blank or none, fixed for the run.
  EXPECT_TRUE(text == "UNKNOWN: bad\n=== Source Location Trace: ===\na.cc:10\nb.cc:20\n" ||
              text == "UNKNOWN: bad\n=== Source Location Trace: === \na.cc:10\nb.cc:20\n")
      << text;
  EXPECT_EQ(s.ToString(StatusToStringMode::kWithNoExtraData), "UNKNOWN: bad");

  // Inline errors never record a location.
  Status inline_error = NotFoundError("");
  inline_error.AddSourceLocation(SourceLocation(1, "x.cc"));
  EXPECT_EQ(StatusTestPeer::Word(inline_error), 21u);

  // Moving with a location stamps it on errors only.
  Status moved(std::move(s), SourceLocation(40, "c.cc"));
  // The two locations kept above travel with the move, and the stamp is appended as the third.
  EXPECT_EQ(moved.GetSourceLocations().size(), 3u);
  EXPECT_EQ(moved.GetSourceLocations()[2].line(), 40u);
  Status ok_moved(OkStatus(), SourceLocation(40, "c.cc"));
  EXPECT_TRUE(ok_moved.ok());
}

TEST(Status, PayloadTextAndEscaping) {
  Status s = UnknownError("bad");
  s.SetPayload("t", Cord("AB"));
  EXPECT_EQ(s.ToString(StatusToStringMode::kWithPayload), "UNKNOWN: bad [t='AB']");
  EXPECT_EQ(s.ToString(StatusToStringMode::kWithNoExtraData), "UNKNOWN: bad");

  Status e = UnknownError("");
  // The literal is split after \x01 because a hex escape takes in every hex digit that follows, so
  // "\x01a" would be the single byte 0x1a. The explicit length 9 counts the bytes 01, a, 01, g,
  // newline, both quotes, backslash and ff.
  e.SetPayload("bin", Cord(std::string_view("\x01"
                                            "a\x01g\n'\"\\\xff",
                                            9)));
  // The letter a prints as \x61 because it follows a hex escape and would otherwise read as one of
  // its digits; g is no hex digit and stays plain. The two blanks after the colon surround the
  // empty message.
  EXPECT_EQ(e.ToString(), "UNKNOWN:  [bin='\\x01\\x61\\x01g\\n\\'\\\"\\\\\\xff']");
}

TEST(Status, PayloadSetReplaceErase) {
  Status s = DataLossError("");
  EXPECT_FALSE(s.GetPayload("a").has_value());
  EXPECT_FALSE(s.ErasePayload("a"));
  s.SetPayload("a", Cord("1"));
  s.SetPayload("b", Cord("2"));
  // Setting an existing URL again replaces its value, so the visit below finds "3" under "a" and
  // no trace of "1".
  s.SetPayload("a", Cord("3"));
  std::map<std::string, std::string> seen;
  s.ForEachPayload([&](std::string_view url, const Cord& value) {
    seen[std::string(url)] = std::string(value);
  });
  EXPECT_EQ(seen, (std::map<std::string, std::string>{{"a", "3"}, {"b", "2"}}));
  // Two payloads print in one of two orders.
  std::string text = s.ToString();
  EXPECT_TRUE(text == "DATA_LOSS:  [a='3'] [b='2']" || text == "DATA_LOSS:  [b='2'] [a='3']")
      << text;

  EXPECT_TRUE(s.ErasePayload("a"));
  EXPECT_FALSE(s.GetPayload("a").has_value());
  EXPECT_EQ(*s.GetPayload("b"), "2");
  EXPECT_TRUE(s.ErasePayload("b"));
  // Nothing but the code is left: back to the one-word form.
  EXPECT_EQ(StatusTestPeer::Word(s), 61u);
  EXPECT_EQ(s, DataLossError(""));

  Status ok = OkStatus();
  // An OK status has no place for payloads: the call is ignored and does not turn it into an
  // error.
  ok.SetPayload("a", Cord("1"));
  EXPECT_TRUE(ok.ok());
  EXPECT_FALSE(ok.GetPayload("a").has_value());
}

TEST(Status, CopiesShareAndCopyOnWrite) {
  Status a = InternalError("boom", SourceLocation(1, "a.cc"));
  a.SetPayload("p", Cord("v"));
  Status b = a;
  // Equal words mean that both objects point at the same rep.
  EXPECT_EQ(StatusTestPeer::Word(a), StatusTestPeer::Word(b));

  // A write through a shared rep first gives the writer its own copy, so b gains a second location
  // while a keeps its one.
  b.AddSourceLocation(SourceLocation(2, "b.cc"));
  EXPECT_NE(StatusTestPeer::Word(a), StatusTestPeer::Word(b));
  EXPECT_EQ(a.GetSourceLocations().size(), 1u);
  EXPECT_EQ(b.GetSourceLocations().size(), 2u);

  Status c = a;
  c.SetPayload("p", Cord("w"));
  c.SetPayload("q", Cord("x"));
  EXPECT_EQ(*a.GetPayload("p"), "v");
  EXPECT_FALSE(a.GetPayload("q").has_value());
  EXPECT_EQ(*c.GetPayload("p"), "w");

  Status d = a;
  // Erasing is a write too: d must detach before it removes the payload, or a would lose it as
  // well.
  EXPECT_TRUE(d.ErasePayload("p"));
  EXPECT_TRUE(a.GetPayload("p").has_value());

  // Assignment in both directions keeps counts straight (checked under ASan).
  d = c;
  // Drops c's hold on a rep that d has just started to share. The rep must survive, which the read
  // of d's "q" below confirms.
  c = a;
  Status& alias = a;
  // Self-assignment through a reference: releasing the old rep before taking hold of the new one
  // could free the very rep being assigned.
  a = alias;
  EXPECT_EQ(*d.GetPayload("q"), "x");
  EXPECT_EQ(c, a);
}

TEST(Status, Equality) {
  EXPECT_EQ(OkStatus(), Status());
  // Source locations take no part in equality, only code, message and payloads do.
  EXPECT_EQ(NotFoundError("x"), NotFoundError("x", SourceLocation(5, "other.cc")));
  EXPECT_FALSE(NotFoundError("x") == NotFoundError("y"));
  EXPECT_FALSE(NotFoundError("x") == InternalError("x"));
  EXPECT_FALSE(NotFoundError("") == OkStatus());
  // Despite its name this status carries no location. It gains a payload and loses it again, and
  // must then equal one that never had any.
  Status with_location = NotFoundError("");
  with_location.SetPayload("p", Cord("1"));
  with_location.ErasePayload("p");
  EXPECT_EQ(with_location, NotFoundError(""));
  // The payloads go in as a, b on one side and b, a on the other, so equality must not depend on
  // insertion order. In between, one payload against two compares unequal.
  Status p1 = NotFoundError("x"), p2 = NotFoundError("x");
  p1.SetPayload("a", Cord("1"));
  p1.SetPayload("b", Cord("2"));
  p2.SetPayload("b", Cord("2"));
  EXPECT_FALSE(p1 == p2);
  p2.SetPayload("a", Cord("1"));
  EXPECT_EQ(p1, p2);
}

TEST(Status, MovedFromReadsAsInternal) {
  Status a = NotFoundError("gone");
  Status b = std::move(a);
  // 0x37 is 55, or 13 * 4 + 3: the INTERNAL code with both low bits set, which keeps it distinct
  // from 53, the inline INTERNAL error without a message.
  EXPECT_EQ(StatusTestPeer::Word(a), 0x37u);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(a.code(), StatusCode::kInternal);
  EXPECT_EQ(a.message(), "Status accessed after move.");
  EXPECT_EQ(a.ToString(), "INTERNAL: Status accessed after move.");
  EXPECT_EQ(b.message(), "gone");
  // A moved-from status can take a payload and keeps its text.
  a.SetPayload("p", Cord("1"));
  EXPECT_EQ(a.ToString(), "INTERNAL: Status accessed after move. [p='1']");
  a = OkStatus();
  EXPECT_TRUE(a.ok());
}

TEST(Status, CheckFailString) {
  Status s = NotFoundError("x");
  // The caller owns the returned string, hence the unique_ptr.
  std::unique_ptr<std::string> text(status_internal::MakeCheckFailString(&s, "f()"));
  // Prefix and suffix are matched separately because the trace header may end in a blank and the
  // location in between names this file.
  EXPECT_THAT(*text, ::testing::StartsWith("f() (NOT_FOUND: x\n=== Source Location Trace: ==="));
  EXPECT_THAT(*text, ::testing::EndsWith("\n)"));
  Status ok;
  std::unique_ptr<std::string> ok_text(status_internal::MakeCheckFailString(&ok, "g()"));
  EXPECT_EQ(*ok_text, "g() (OK)");
}

TEST(Status, StackTracePayloadIsPrintedNotVisited) {
  Status s = UnknownError("m");
  // Mirrors the layout of a stack record: a count, then 20 frame slots, 168 bytes in all. Only the
  // first two slots are counted, so the zeroed rest must not be printed.
  struct {
    uint64_t count = 2;
    uint64_t frames[20] = {0x1234, 0xdeadbeefcafe};
  } record;
  s.SetPayload(status_internal::kStackTracePayloadUrl,
               Cord(std::string_view(reinterpret_cast<const char*>(&record), sizeof(record))));
  int visited = 0;
  s.ForEachPayload([&](std::string_view, const Cord&) { ++visited; });
  EXPECT_EQ(visited, 0);
  // The stack is printed even in the mode without extra data. Addresses are padded to at least
  // eight hex digits, so 0x1234 becomes 0x00001234, and the symbol text in parentheses is left
  // open.
  EXPECT_THAT(s.ToString(StatusToStringMode::kWithNoExtraData),
              ::testing::MatchesRegex("UNKNOWN: m\n== STACK ==\n    @ 0x00001234 \\(.*\\)\n"
                                      "    @ 0xdeadbeefcafe \\(.*\\)\n"));
}

// The payload printer slot is process-wide: each case runs in a fresh child.
std::optional<std::string> PrintA(std::string_view url, const Cord&) {
  // Answers for "a" only; nullopt for other URLs makes ToString fall back to the raw payload
  // value.
  if (url == "a") return std::string("printed");
  return std::nullopt;
}
// Answers for every URL, so "other" would show up in the texts if the second registration took
// effect.
std::optional<std::string> PrintOther(std::string_view, const Cord&) { return "other"; }

TEST(StatusDeathTest, PayloadPrinterIsSetOnce) {
  EXPECT_EXIT(
      {
        bool first = status_internal::SetStatusPayloadPrinter(&PrintA);
        bool second = status_internal::SetStatusPayloadPrinter(&PrintOther);
        Status s = UnknownError("m");
        s.SetPayload("a", Cord("raw"));
        Status t = UnknownError("m");
        t.SetPayload("b", Cord("raw"));
        bool good = first && !second && s.ToString() == "UNKNOWN: m [a='printed']" &&
                    t.ToString() == "UNKNOWN: m [b='raw']";
        std::exit(good ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The expected size 168 is a count of 8 bytes plus 20 frames of 8 bytes. As with a payload set by
// hand, ForEachPayload must skip it while GetPayload finds it.
TEST(StatusDeathTest, StackTraceSwitchRecordsTheMakersStack) {
  EXPECT_EXIT(
      {
        status_internal::SetStatusStackTraceEnabled(true);
        Status s = UnknownError("");  // a rep even without a message
        std::optional<Cord> stacks = s.GetPayload(status_internal::kStackTracePayloadUrl);
        int visited = 0;
        s.ForEachPayload([&](std::string_view, const Cord&) { ++visited; });
        const std::string text = s.ToString(StatusToStringMode::kWithNoExtraData);
        const bool good = stacks.has_value() && stacks->size() == 168 && visited == 0 &&
                          text.starts_with("UNKNOWN: \n== STACK ==\n    @ 0x");
        std::exit(good ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(StatusDeathTest, CheckOk) {
  CHECK_OK(OkStatus());
  CHECK_OK(StatusOr<int>(3));
  DCHECK_OK(OkStatus());
  // The failure text quotes the checked expression as written in the source, then the status in
  // parentheses.
  EXPECT_DEATH(CHECK_OK(NotFoundError("gone")),
               "Check failed: NotFoundError\\(\"gone\"\\) is OK \\(NOT_FOUND: gone");
  EXPECT_DEATH(CHECK_OK(StatusOr<int>(InternalError("bad"))), "is OK \\(INTERNAL: bad");
  // QCHECK_OK leaves with exit code 1, so the code can be matched exactly here.
  EXPECT_EXIT(QCHECK_OK(DataLossError("lost")), ::testing::ExitedWithCode(1),
              "is OK \\(DATA_LOSS: lost");
}

TEST(Status, StreamsIntoLogLine) {
  ::testing::internal::CaptureStderr();
  // A streamed status prints with its source locations. The fixed location makes that part
  // predictable.
  LOG(INFO) << "result: " << NotFoundError("no file", SourceLocation(7, "x.cc")) << " / "
            << OkStatus();
  std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(out, HasSubstr("result: NOT_FOUND: no file\n=== Source Location Trace: ==="));
  // The trace ends with a newline, so the text streamed after the status starts on a new line.
  EXPECT_THAT(out, HasSubstr("x.cc:7\n / OK"));
}

// Error numbers map by name, evaluated with this platform's numbers.
TEST(ErrnoToStatusCode, MapsByName) {
  // ELOOP is a real error number without a mapping of its own; it falls to kUnknown just as 140
  // and -1 do.
  struct Case {
    int error_number;
    StatusCode code;
  } cases[] = {
      {0, StatusCode::kOk},
      {ENOENT, StatusCode::kNotFound},
      {ETIMEDOUT, StatusCode::kDeadlineExceeded},
      {ETIME, StatusCode::kDeadlineExceeded},
      {ECANCELED, StatusCode::kCancelled},
      {EHOSTUNREACH, StatusCode::kUnavailable},
      {EAGAIN, StatusCode::kUnavailable},
      {EINVAL, StatusCode::kInvalidArgument},
      {EEXIST, StatusCode::kAlreadyExists},
      {EACCES, StatusCode::kPermissionDenied},
      {ENOMEM, StatusCode::kResourceExhausted},
      {EBUSY, StatusCode::kFailedPrecondition},
      {EDEADLK, StatusCode::kAborted},
      {ERANGE, StatusCode::kOutOfRange},
      {ENOTSUP, StatusCode::kUnimplemented},
      {ELOOP, StatusCode::kUnknown},
      {140, StatusCode::kUnknown},
      {-1, StatusCode::kUnknown},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrnoToStatusCode(c.error_number), c.code) << c.error_number;
  }
#if defined(__linux__)
  // The numbers themselves on Linux, where they differ from other platforms.
  EXPECT_EQ(ErrnoToStatusCode(2), StatusCode::kNotFound);
  EXPECT_EQ(ErrnoToStatusCode(110), StatusCode::kDeadlineExceeded);  // ETIMEDOUT
  EXPECT_EQ(ErrnoToStatusCode(125), StatusCode::kCancelled);         // ECANCELED
  EXPECT_EQ(ErrnoToStatusCode(113), StatusCode::kUnavailable);       // EHOSTUNREACH
  EXPECT_EQ(ErrnoToStatusCode(62), StatusCode::kDeadlineExceeded);   // ETIME
#endif
}

TEST(StrError, TextsAndErrnoKept) {
  // An arbitrary marker value: if StrError let a library call overwrite errno, the checks below
  // would see it change.
  errno = 1234;
  EXPECT_EQ(base_internal::StrError(ENOENT), "No such file or directory");
  EXPECT_EQ(errno, 1234);
  std::string unknown = base_internal::StrError(200);
  EXPECT_EQ(unknown, "Unknown error 200");
  EXPECT_EQ(errno, 1234);
  EXPECT_EQ(base_internal::StrError(-5), "Unknown error -5");
  // Only checked for being non-empty, since the wording for 0 differs between C libraries.
  EXPECT_FALSE(base_internal::StrError(0).empty());
  EXPECT_EQ(errno, 1234);
}

}  // namespace
}  // namespace keel
