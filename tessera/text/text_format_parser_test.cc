// The text parser over messages of the test schema
// (text_format_schema_for_testing.h): grammar, value ranges, errors with
// their positions, options, and print-parse round trips.
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#if defined(_WIN32)
#include "platform/win_api.h"
#else
#include <pthread.h>
#endif

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "keel/strings/str_cat.h"
#include "tessera/descriptor/descriptor.h"
#include "tessera/io/tokenizer.h"
#include "tessera/reflection/message.h"
#include "tessera/text/text_format.h"
#include "tessera/text/text_format_schema_for_testing.h"
#include "testing/fresh_process.h"
#include "testing/log_matchers.h"

namespace tessera {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using text_format_testing::NewMessage;

// Tries the message's own fields first, then treats the name as an extension's full name in the
// pool that holds the message's file. A name that matches neither records a failure, but EXPECT_NE
// does not stop the test, so the caller still gets null back.
const FieldDescriptor* Field(const Message& message, const char* name) {
  const FieldDescriptor* field = message.GetDescriptor()->FindFieldByName(name);
  if (field == nullptr) field = message.GetDescriptor()->file()->pool()->FindExtensionByName(name);
  EXPECT_NE(field, nullptr) << name;
  return field;
}

const Reflection* R(const Message& message) { return message.GetReflection(); }

// Stores each report as "line:column: message" so that a test can compare whole lists of strings.
// The numbers are kept exactly as the parser passes them, counted from zero; a report about the
// input as a whole arrives as -1:0.
class Collector : public io::ErrorCollector {
 public:
  void RecordError(int line, int column, std::string_view message) override {
    errors.push_back(keel::StrCat(line, ":", column, ": ", message));
  }
  void RecordWarning(int line, int column, std::string_view message) override {
    warnings.push_back(keel::StrCat(line, ":", column, ": ", message));
  }
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
};

// Holds copies of everything a test checks, since the message, parser and collector behind it are
// gone once Parse returns. `ok` has no initializer, so a Result made before its parse has to be
// value-initialized.
struct Result {
  bool ok;
  std::string text;  // the message afterwards, single-line
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
};

// Map and weak fields exist only in dynamic messages.
std::unique_ptr<Message> NewTestMessage(std::string_view type) {
  if (type == "tt.Weak" || type == "tt.Maps") {
    return text_format_testing::NewDynamicMessage(text_format_testing::Type(type));
  }
  return NewMessage(type);
}

// Builds a new message, collector and parser for each call, so no option, error or field value
// carries over from one case to the next. `configure` is a plain function pointer: a lambda passed
// here must not capture anything, and null keeps the parser's defaults.
Result Parse(std::string_view type, std::string_view input,
             void (*configure)(TextFormat::Parser*) = nullptr) {
  std::unique_ptr<Message> message = NewTestMessage(type);
  Collector collector;
  TextFormat::Parser parser;
  parser.RecordErrorsTo(&collector);
  if (configure != nullptr) configure(&parser);
  Result result;
  result.ok = parser.ParseFromString(input, message.get());
  // Taken whether or not the parse succeeded, so a test can also check what a failed parse left in
  // the message.
  result.text = message->ShortDebugString();
  result.errors = collector.errors;
  result.warnings = collector.warnings;
  return result;
}

// Inputs that mean the same message.
TEST(TextParserTest, EquivalentForms) {
  // The first entry of each group is the reference that the others must match. In the last group
  // an empty list adds no element, so it has to print the same as empty input.
  const std::vector<std::vector<std::string>> groups = {
      {"i32: 1 u32: 2", "i32: 1; u32: 2", "i32: 1, u32: 2", "i32:1\nu32:2;",
       "# c\ni32: 1 # d\nu32: 2"},
      {"child { x: 1 }", "child: { x: 1 }", "child < x: 1 >", "child: < x: 1 >", "child{x:1};"},
      {"r_i32: [1, 2, 3]", "r_i32: 1 r_i32: 2 r_i32: 3", "r_i32: [1] r_i32: [2, 3]"},
      {"r_child: [{ x: 1 }, < x: 2 >]", "r_child { x: 1 } r_child { x: 2 }"},
      {"s: 'a' \"b\"", "s: \"ab\"", "s: 'a''b'"},
      {"MyGroup { a: 1 }", "MyGroup: < a: 1 >"},
      {"[tt.ext_int]: 4 [tt.ext_child] { on: true }",
       "[ tt . ext_int ] : 4 [tt.ext_child] <on: t>"},
      {"b: t", "b: true", "b: True", "b: 1"},
      {"db: 5", "db: 5.0", "db: 5e0", "db: 5.0f"},
      {"level: HIGH", "level: 2"},
      {"r_i32: []", ""},
  };
  for (const auto& group : groups) {
    const Result first = Parse("tt.Kitchen", group[0]);
    // ASSERT rather than EXPECT, because the printed text of this reference is what the rest of
    // the group is compared with.
    ASSERT_TRUE(first.ok) << group[0] << ": " << ::testing::PrintToString(first.errors);
    for (const std::string& input : group) {
      SCOPED_TRACE(input);
      const Result result = Parse("tt.Kitchen", input);
      EXPECT_TRUE(result.ok) << ::testing::PrintToString(result.errors);
      EXPECT_EQ(result.text, first.text);
    }
  }
}

TEST(TextParserTest, ValuesAndTheirRanges) {
  struct Case {
    std::string input;
    std::string text;  // the parsed message, single-line; empty when an error is expected
    std::string error;
  };
  // A magnitude of 2147483648 fits an int32 only after a minus sign, and the out-of-range error
  // for a negative number points at the digits, one column past the sign. Hex with a lowercase 0x
  // may fill all 32 bits and wraps, so 0xFFFFFFFF is -1, while the same digits after 0X are out of
  // range. A float too large for its type becomes inf without an error. Bad bool and enum names
  // are reported at the token after the value: "b: yes" ends at column 6, hence 0:6.
  const Case cases[] = {
      {"i32: 2147483647", "i32: 2147483647", ""},
      {"i32: 2147483648", "", "0:5: Integer out of range (2147483648)"},
      {"i32: -2147483648", "i32: -2147483648", ""},
      {"i32: -2147483649", "", "0:6: Integer out of range (2147483649)"},
      {"i32: 0xFFFFFFFF", "i32: -1", ""},
      {"i32: 0x7FFFFFFF", "i32: 2147483647", ""},
      {"i32: 0XFFFFFFFF", "", "0:5: Integer out of range (0XFFFFFFFF)"},
      {"i32: 010", "i32: 8", ""},
      {"i64: 0xFFFFFFFFFFFFFFFF", "i64: -1", ""},
      {"i64: -9223372036854775808", "i64: -9223372036854775808", ""},
      {"u32: 4294967295", "u32: 4294967295", ""},
      {"u32: 4294967296", "", "0:5: Integer out of range (4294967296)"},
      {"u32: -1", "", "0:5: Expected integer, got: -"},
      {"u64: 18446744073709551615", "u64: 18446744073709551615", ""},
      {"s32: -5 s64: -6 sf32: -7 sf64: -8 f32: 9 f64: 10",
       "s32: -5 s64: -6 f32: 9 f64: 10 sf32: -7 sf64: -8", ""},
      {"db: -inf", "db: -inf", ""},
      {"db: NaN", "db: nan", ""},
      {"db: -Infinity", "db: -inf", ""},
      {"db: 1.5f", "db: 1.5", ""},
      {"db: 010", "", "0:4: Expect a decimal number, got: 010"},
      {"db: 0x10", "", "0:4: Expect a decimal number, got: 0x10"},
      {"db: 99999999999999999999", "db: 1e+20", ""},
      {"db: 09", "", "0:5: Numbers starting with leading zero must be in octal."},
      {"db: infinite", "", "0:4: Expected double, got: infinite"},
      {"db: 'x'", "", "0:4: Expected double, got: 'x'"},
      {"fl: 3.5e38", "fl: inf", ""},
      {"fl: 3.4028235e38", "fl: 3.4028235e+38", ""},
      {"fl: 0.1", "fl: 0.1", ""},
      {"b: f", "b: false", ""},
      {"b: False", "b: false", ""},
      {"b: 2", "", "0:3: Integer out of range (2)"},
      {"b: yes", "", "0:6: Invalid value for boolean field \"b\". Value: \"yes\"."},
      {"level: LOW", "level: LOW", ""},
      {"level: 99", "", "0:9: Unknown enumeration value of \"99\" for field \"level\"."},
      {"level: MEDIUM", "", "0:13: Unknown enumeration value of \"MEDIUM\" for field \"level\"."},
      {"level: 'LOW'", "", "0:7: Expected integer or identifier, got: 'LOW'"},
      {"s: 7", "", "0:3: Expected string, got: 7"},
      {"by: '\\x00\\377'", "by: \"\\000\\377\"", ""},
      {"s: '\\u00e9'", "s: \"\\303\\251\"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const Result result = Parse("tt.Kitchen", c.input);
    // An empty `error` is what marks a case as expected to succeed. For the other cases `text` is
    // not compared.
    if (c.error.empty()) {
      EXPECT_TRUE(result.ok) << ::testing::PrintToString(result.errors);
      EXPECT_EQ(result.text, c.text);
    } else {
      EXPECT_FALSE(result.ok);
      // Matches the whole list, so a second error that follows from the first would fail the case
      // too.
      EXPECT_THAT(result.errors, ElementsAre(c.error));
    }
  }
}

// The enum in tt.Kitchen rejects 99 as an unknown value. Here a number without a name, even a
// negative one, is stored and printed back as a number, while a named value prints by its name.
TEST(TextParserTest, OpenEnumsKeepUnnamedNumbers) {
  const Result result = Parse("tt3.Open", "e: 99");
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.text, "e: 99");
  EXPECT_EQ(Parse("tt3.Open", "e: -3").text, "e: -3");
  EXPECT_EQ(Parse("tt3.Open", "e: ONE").text, "e: ONE");
}

TEST(TextParserTest, GrammarErrors) {
  struct Case {
    std::string type;
    std::string input;
    std::string error;
  };
  // Errors about a field name point at the token after it: in "i32: 1 i32: 2" the second name
  // covers columns 7 to 9, so the duplicate is reported at 0:10. Missing required fields are found
  // for the message as a whole, hence -1:0, and are listed by path with zero-based indexes. In the
  // last case items[0] has its `a`, while next, items[1] and items[1].next do not.
  const Case cases[] = {
      {"tt.Kitchen", "i32: 1;; u32: 2", "0:7: Expected identifier, got: ;"},
      {"tt.Kitchen", "child { x: 1 >", "0:13: Expected \"}\", found \">\"."},
      {"tt.Kitchen", "child < x: 1 }", "0:13: Expected \">\", found \"}\"."},
      {"tt.Kitchen", "child x: 1", "0:6: Expected \"{\", found \"x\"."},
      {"tt.Kitchen", "r_i32: [1 2]", "0:10: Expected \",\", found \"2\"."},
      {"tt.Kitchen", "i32: [1]", "0:5: Expected integer, got: ["},
      {"tt.Kitchen", "i32 1", "0:4: Expected \":\", found \"1\"."},
      {"tt.Kitchen", "nope: 1", "0:4: Message type \"tt.Kitchen\" has no field named \"nope\"."},
      {"tt.Kitchen", "mygroup { }",
       "0:8: Message type \"tt.Kitchen\" has no field named \"mygroup\"."},
      {"tt.Kitchen", "[tt.nope]: 1",
       "0:9: Extension \"tt.nope\" is not defined or is not an extension of \"tt.Kitchen\"."},
      {"tt.Kitchen", "[tt.ext_int: 1", "0:11: Expected \"]\", found \":\"."},
      {"tt.Kitchen", "i32: 1 i32: 2",
       "0:10: Non-repeated field \"i32\" is specified multiple times."},
      {"tt.Kitchen", "child {} child {}",
       "0:15: Non-repeated field \"child\" is specified multiple times."},
      {"tt.Kitchen", "oa: 1 ob: 'x'",
       "0:8: Field \"ob\" is specified along with field \"oa\", another member of oneof "
       "\"choice\"."},
      {"tt.Kitchen", "child { x: 1", "0:12: Expected identifier, got: "},
      {"tt.Kitchen", "s: 'abc", "0:7: Unexpected end of string."},
      {"tt.Kitchen", "i32: 1.5", "0:5: Expected integer, got: 1.5"},
      {"tt.Kitchen", "r_i32: '\\377'",
       "0:13: Could not parse packed field \"r_i32\" as wire-encoded string."},
      {"tt.Weak", "weak_child: 'junk'",
       "0:18: Could not parse weak field \"weak_child\" as wire-encoded string."},
      {"tt.Req", "", "-1:0: Message missing required fields: a"},
      {"tt.Req", "a: 1 next { } items { a: 2 } items { next { } }",
       "-1:0: Message missing required fields: next.a, items[1].a, items[1].next.a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const Result result = Parse(c.type, c.input);
    EXPECT_FALSE(result.ok);
    EXPECT_THAT(result.errors, ElementsAre(c.error));
  }
}

TEST(TextParserTest, PackedScalarsFromWireBytes) {
  // A string given to a repeated scalar field is read as packed wire data. The doubled backslashes
  // leave octal escapes for the parser, so '\001\002' becomes two one-byte varints, 1 and 2. The
  // byte \377 in the grammar errors fails because its high bit promises another byte that never
  // comes.
  const Result result =
      Parse("tt.Kitchen", "r_i32: '\\001\\002' packed_i32: \"\\003\" r_b: '\\001'");
  EXPECT_TRUE(result.ok) << ::testing::PrintToString(result.errors);
  EXPECT_EQ(result.text, "r_i32: 1 r_i32: 2 packed_i32: 3 r_b: true");
}

TEST(TextParserTest, WeakFieldsFromWireBytes) {
  // Octal 010 is 8, the wire tag for field 1 with a varint value, and the byte after it is that
  // value, 1. The string is therefore a serialized child message with `on` set to true.
  const Result result = Parse("tt.Weak", "weak_child: '\\010\\001'");
  EXPECT_TRUE(result.ok) << ::testing::PrintToString(result.errors);
  EXPECT_EQ(result.text, "weak_child { on: true }");
}

TEST(TextParserTest, TokenizerErrorsFailTheParse) {
  const Result result = Parse("tt.Kitchen", "i32: 1\ns: 'a\\qb'");
  EXPECT_FALSE(result.ok);
  // On the second line the quote is at column 3 and the backslash at column 5, so column 6 is the
  // character after the backslash.
  EXPECT_THAT(result.errors, ElementsAre("1:6: Invalid escape sequence in string literal."));
  // The parse went on; the field was set.
  EXPECT_EQ(result.text, "i32: 1 s: \"a?b\"");
}

TEST(TextParserTest, SingularOverwritesWhenAllowed) {
  // Without the option both repeats are errors, as the grammar cases show. With it the later i32
  // wins, and setting `ob` clears `oa` because they share a oneof.
  const Result result = Parse("tt.Kitchen", "i32: 1 i32: 2 oa: 1 ob: 'x'",
                              [](TextFormat::Parser* p) { p->AllowSingularOverwrites(true); });
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.text, "i32: 2 ob: \"x\"");
}

TEST(TextParserTest, RecursionLimit) {
  // The outermost message does not count as a level. With a limit of two the text may open two
  // nested messages, and the third opening brace, at column 34 in the failing input, is refused.
  auto limit_two = [](TextFormat::Parser* p) { p->SetRecursionLimit(2); };
  EXPECT_TRUE(Parse("tt.Req", "a: 1 next { a: 2 next { a: 3 } }", limit_two).ok);
  const Result deep = Parse("tt.Req", "a: 1 next { a: 2 next { a: 3 next { a: 4 } } }", limit_two);
  EXPECT_FALSE(deep.ok);
  EXPECT_THAT(deep.errors,
              ElementsAre("0:34: Message is too deep, the parser exceeded the configured "
                          "recursion limit of 2."));
  // Skipped values count too.
  auto skip_two = [](TextFormat::Parser* p) {
    p->SetRecursionLimit(2);
    p->AllowUnknownField(true);
  };
  // zz, b and c are three levels of braces, one more than the limit, even though nothing inside zz
  // is stored.
  const Result skipped = Parse("tt.Req", "a: 1 zz { b { c { } } }", skip_two);
  EXPECT_FALSE(skipped.ok);
  EXPECT_THAT(skipped.errors, ElementsAre(HasSubstr("recursion limit of 2.")));
}

// `depth` times `open`, then `middle`, then `depth` times `close`.
std::string Nest(int depth, std::string_view open, std::string_view middle,
                 std::string_view close) {
  std::string text;
  // For depth 2, "next { ", "a: 1" and " }" give "next { next { a: 1 } }".
  for (int i = 0; i < depth; ++i) text += open;
  text += middle;
  for (int i = 0; i < depth; ++i) text += close;
  return text;
}

// Each form of nesting at its deepest, and one level deeper.
struct NestingCase {
  const char* name;
  const char* type;
  // Must return text that uses exactly `depth` levels as the parser counts them, since the tests
  // below expect 100 to pass and 101 to fail.
  std::string (*text)(int depth);
};
// The skipped list uses one bracket fewer than its depth because the value inside the innermost
// bracket takes up a level as well: 99 brackets around a 1 reach the limit of 100. Keep the
// messages case first, since the raised-limit check picks it by index.
const NestingCase kNestingCases[] = {
    {"messages", "tt.Req", [](int d) { return Nest(d, "next { ", "a: 1", " }"); }},
    {"skipped messages", "tt.Req", [](int d) { return Nest(d, "zz { ", "", " }"); }},
    {"skipped lists", "tt.Req", [](int d) { return "zz: " + Nest(d - 1, "[", "1", "]"); }},
    // An Any holding an Any: each payload is one level.
    {"Any payloads", "vandrel.tessera.Any",
     [](int d) { return Nest(d, "[type.vandrel.com/vandrel.tessera.Any] { ", "", " }"); }},
};

// The zz cases need unknown fields allowed. Partial messages are needed because the nested texts
// set the required `a` in the innermost message at most, so the levels around it would otherwise
// be reported as missing it.
void AllowUnknownAndPartial(TextFormat::Parser* p) {
  p->AllowUnknownField(true);
  p->AllowPartialMessage(true);
}

TEST(TextParserTest, DefaultRecursionLimitIsAHundred) {
  for (const NestingCase& c : kNestingCases) {
    SCOPED_TRACE(c.name);
    const Result at_limit = Parse(c.type, c.text(100), AllowUnknownAndPartial);
    EXPECT_TRUE(at_limit.ok) << ::testing::PrintToString(at_limit.errors);
    const Result over = Parse(c.type, c.text(101), AllowUnknownAndPartial);
    EXPECT_FALSE(over.ok);
    // Only the end of the message is matched, since the column where the limit is hit differs from
    // one form of nesting to the next.
    EXPECT_THAT(over.errors, ElementsAre(HasSubstr("Message is too deep, the parser exceeded the "
                                                   "configured recursion limit of 100.")));
  }
  // A caller may allow more.
  const Result raised = Parse("tt.Req", kNestingCases[0].text(500), [](TextFormat::Parser* p) {
    p->SetRecursionLimit(500);
    // Of the 501 messages here, counting the outermost, only the innermost has its required field.
    p->AllowPartialMessage(true);
  });
  EXPECT_TRUE(raised.ok) << ::testing::PrintToString(raised.errors);
}

// Runs `body` on a thread of its own whose stack is `bytes` large.
void RunWithStack(size_t bytes, const std::function<void()>& body) {
#if defined(_WIN32)
  // With the reservation flag `bytes` is the full size of the stack. Without it the number would
  // set only the memory committed at the start, and the thread could grow to the program's default
  // reservation.
  HANDLE thread = CreateThread(
      nullptr, bytes,
      [](void* arg) -> DWORD {
        (*static_cast<const std::function<void()>*>(arg))();
        return 0;
      },
      const_cast<std::function<void()>*>(&body), STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  // A failed ASSERT returns from this helper only, so the calling test goes on without `body`
  // having run.
  ASSERT_NE(thread, nullptr);
  // The thread uses `body`, and whatever it captured by reference, from the caller's frame, so
  // this function must not return before the thread is done.
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
#else
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  // Checked because a size the system rejects would leave the default stack in place, and the test
  // would then no longer show that a small one is enough.
  ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
  pthread_t thread;
  // pthread_create returns its error code instead of setting errno, so the result is compared with
  // 0 directly.
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* arg) -> void* {
                  (*static_cast<const std::function<void()>*>(arg))();
                  return nullptr;
                },
                const_cast<std::function<void()>*>(&body)),
            0);
  // Waits for `body` to finish, which keeps its captured references valid and makes what it wrote
  // visible to the caller.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
#endif
}

// Text nested far deeper than any stack allows is refused at the limit,
// not by a stack overflow.
TEST(TextParserTest, DeepTextIsRefusedOnASmallStack) {
  for (const NestingCase& c : kNestingCases) {
    SCOPED_TRACE(c.name);
    const std::string text = c.text(100000);
    // The braces set `ok` to false. If the thread cannot be started, the error list stays empty
    // and the match below fails, so a parse that never ran cannot pass.
    Result result{};
    // The stack is 1 MiB. The text is built beforehand on the test's own thread, so only the work
    // inside Parse has to fit in it.
    RunWithStack(1 << 20, [&] { result = Parse(c.type, text, AllowUnknownAndPartial); });
    EXPECT_FALSE(result.ok);
    EXPECT_THAT(result.errors, ElementsAre(HasSubstr("recursion limit of 100.")));
  }
}

TEST(TextParserTest, UnknownAndReservedFieldsAreSkipped) {
  auto allow_unknown = [](TextFormat::Parser* p) { p->AllowUnknownField(true); };
  const Result unknown =
      Parse("tt.Kitchen",
            "i32: 1 zz: 5 yy { a: [1, {b: 2}] c: -inf [a.b/c.D] { } [e.f]: 2; d < > } "
            "xx: 'q' 'r' ww: [] vv: -nan [tt.nope]: 7 u32: 2",
            allow_unknown);
  // The skipped values cover nested lists, messages in both bracket styles, signed inf and nan,
  // adjacent strings, an empty list and bracketed names. The known fields on either side must
  // still be read.
  EXPECT_TRUE(unknown.ok) << ::testing::PrintToString(unknown.errors);
  EXPECT_EQ(unknown.text, "i32: 1 u32: 2");
  // One warning for each of the six skipped fields at the top level, placed at the token after its
  // name; a, c and the other fields inside yy add none.
  EXPECT_THAT(unknown.warnings,
              ElementsAre("0:9: Message type \"tt.Kitchen\" has no field named \"zz\".",
                          "0:16: Message type \"tt.Kitchen\" has no field named \"yy\".",
                          "0:75: Message type \"tt.Kitchen\" has no field named \"xx\".",
                          "0:87: Message type \"tt.Kitchen\" has no field named \"ww\".",
                          "0:94: Message type \"tt.Kitchen\" has no field named \"vv\".",
                          "0:110: Ignoring extension \"tt.nope\" which is not defined or is not "
                          "an extension of \"tt.Kitchen\"."));
  // A skipped field takes no separator after it.
  EXPECT_THAT(Parse("tt.Kitchen", "zz: 5; i32: 1", allow_unknown).errors,
              ElementsAre("0:5: Expected identifier, got: ;"));

  // Reserved names are skipped silently, without any option.
  const Result reserved = Parse("tt.Kitchen", "gone: 1 gone { x: 1 } i32: 3");
  EXPECT_TRUE(reserved.ok) << ::testing::PrintToString(reserved.errors);
  EXPECT_EQ(reserved.text, "i32: 3");
  // The name appears twice in the input, once as a scalar and once as a message, and neither the
  // repeat nor the differing form is reported.
  EXPECT_THAT(reserved.warnings, IsEmpty());

  // After a minus sign the skipper accepts a word only if it is a float literal, such as the -inf
  // and -nan above. The error points at the word, not at the sign.
  const Result bad_skip = Parse("tt.Kitchen", "zz: -x", allow_unknown);
  EXPECT_FALSE(bad_skip.ok);
  EXPECT_THAT(bad_skip.errors, ElementsAre("0:5: Invalid float number: x"));
  const Result bad_token = Parse("tt.Kitchen", "zz: ]", allow_unknown);
  EXPECT_THAT(bad_token.errors, ElementsAre("0:4: Cannot skip field value, unexpected token: ]"));

  // This option covers bracketed names alone, so the plain unknown name on the second line still
  // fails.
  auto allow_unknown_extension = [](TextFormat::Parser* p) { p->AllowUnknownExtension(true); };
  EXPECT_TRUE(Parse("tt.Kitchen", "[tt.nope] { a: 1 }", allow_unknown_extension).ok);
  EXPECT_FALSE(Parse("tt.Kitchen", "nope: 1", allow_unknown_extension).ok);
}

TEST(TextParserTest, FieldNumbersAndCaseInsensitiveNames) {
  auto numbers = [](TextFormat::Parser* p) { p->AllowFieldNumber(true); };
  // Number 1 is i32, 17 is child, whose field 2 is x, and 100 is the extension tt.ext_int. Number
  // 60 is accepted but leaves nothing in the message. The extension is printed last although it
  // comes before child in the input.
  const Result by_number = Parse("tt.Kitchen", "1: 5 100: 6 60: 7 17 { 2: 1 }", numbers);
  EXPECT_TRUE(by_number.ok) << ::testing::PrintToString(by_number.errors);
  EXPECT_EQ(by_number.text, "i32: 5 child { x: 1 } [tt.ext_int]: 6");

  auto insensitive = [](TextFormat::Parser* p) { p->AllowCaseInsensitiveField(true); };
  // The option reaches into nested messages too, here from MyGroup to its field A. Output uses the
  // declared spelling.
  EXPECT_EQ(Parse("tt.Kitchen", "I32: 1 MyGroup { A: 2 }", insensitive).text,
            "i32: 1 MyGroup { a: 2 }");
  EXPECT_FALSE(Parse("tt.Kitchen", "I32: 1").ok);
}

TEST(TextParserTest, DeprecatedFieldsWarn) {
  const Result result = Parse("tt.Kitchen", "old: 1");
  EXPECT_TRUE(result.ok);
  // The field is still set and the parse succeeds; the use of a deprecated name is reported as a
  // warning only.
  EXPECT_THAT(result.warnings, ElementsAre("0:3: text format contains deprecated field \"old\""));
}

TEST(TextParserTest, UnknownEnumValuesWhenAllowed) {
  const Result result = Parse("tt.Kitchen", "level: NOPE r_level: [HIGH, 7]",
                              [](TextFormat::Parser* p) { p->AllowUnknownEnum(true); });
  EXPECT_TRUE(result.ok);
  // NOPE leaves `level` unset, and 7 is dropped from the list while its neighbour HIGH stays.
  EXPECT_EQ(result.text, "r_level: HIGH");
  // Each position is that of the token after the bad value: column 12 is where r_level begins, and
  // column 29 is the closing bracket of the list.
  EXPECT_THAT(result.warnings,
              ElementsAre("0:12: Unknown enumeration value of \"NOPE\" for field \"level\".",
                          "0:29: Unknown enumeration value of \"7\" for field \"r_level\"."));
}

TEST(TextParserTest, AnyPayloads) {
  // Three ways to fill an Any: an expanded payload in braces, one in angle brackets after a colon,
  // and the plain type_url field. The first two print back expanded, and the last prints as an
  // ordinary field.
  const Result result =
      Parse("tt.AnyHolder",
            "any { [type.vandrel.com/tt.Child] { on: true x: 5 } } "
            "anys { [type.vandrelprod.com/tt.Sample]: < id: 1 > } anys { type_url: 'u' }");
  ASSERT_TRUE(result.ok) << ::testing::PrintToString(result.errors);
  EXPECT_EQ(result.text,
            "any { [type.vandrel.com/tt.Child] { on: true x: 5 } } "
            "anys { [type.vandrelprod.com/tt.Sample] { id: 1 } } anys { type_url: \"u\" }");

  const Result unknown_type = Parse("tt.AnyHolder", "any { [type.vandrel.com/tt.Nope] { } }");
  EXPECT_THAT(unknown_type.errors,
              ElementsAre("0:33: Could not find type \"type.vandrel.com/tt.Nope\" stored in "
                          "vandrel.tessera.Any."));
  const Result twice = Parse(
      "tt.AnyHolder", "any { [type.vandrel.com/tt.Child] { } [type.vandrel.com/tt.Child] { } }");
  // Column 70 is the outer closing brace, so the repeat is reported only after the second payload
  // has been read to its end.
  EXPECT_THAT(twice.errors, ElementsAre("0:70: Non-repeated Any specified multiple times."));
  const Result missing = Parse("tt.AnyHolder", "any { [type.vandrel.com/tt.Req] { } }");
  // A payload is checked for required fields as soon as it ends, which is why this error has a
  // real position, the token after the payload, unlike the -1:0 of a missing field in the outer
  // message.
  EXPECT_THAT(missing.errors,
              ElementsAre("0:36: Value of type \"tt.Req\" stored in vandrel.tessera.Any has "
                          "missing required fields"));
  EXPECT_TRUE(
      Parse("tt.AnyHolder", "any { [type.vandrel.com/tt.Req] { } }", [](TextFormat::Parser* p) {
        p->AllowPartialMessage(true);
      }).ok);
}

TEST(TextParserTest, LocationTree) {
  std::unique_ptr<Message> m = NewMessage("tt.Kitchen");
  TextFormat::ParseLocationTree tree;
  TextFormat::Parser parser;
  parser.WriteLocationsTo(&tree);
  ASSERT_TRUE(parser.ParseFromString("i32: 1;\nr_child { x: 2 }\nr_child {\n  x: 3 }", m.get()));
  auto range = [](TextFormat::ParseLocationRange r) {
    return keel::StrCat(r.start_line, ":", r.start_column, "-", r.end_line, ":", r.end_column);
  };
  // Index -1 stands for a singular field. The end column is exclusive and the range takes in the
  // separator: "i32: 1;" is seven characters long, so it runs from 0 to 7.
  EXPECT_EQ(range(tree.GetLocationRange(Field(*m, "i32"), -1)), "0:0-0:7");
  EXPECT_EQ(range(tree.GetLocationRange(Field(*m, "r_child"), 0)), "1:0-1:16");
  EXPECT_EQ(range(tree.GetLocationRange(Field(*m, "r_child"), 1)), "2:0-3:8");
  // A field that does not occur in the text gives -1 for all four numbers.
  EXPECT_EQ(range(tree.GetLocationRange(Field(*m, "u32"), -1)), "-1:-1--1:-1");
  const TextFormat::ParseLocationTree* nested = tree.GetTreeForNested(Field(*m, "r_child"), 1);
  ASSERT_NE(nested, nullptr);
  const Message& child = R(*m)->GetRepeatedMessage(*m, Field(*m, "r_child"), 1);
  EXPECT_EQ(range(nested->GetLocationRange(Field(child, "x"), -1)), "3:2-3:6");
  // The text has two r_child entries, so index 2 is past the end and gives null rather than a
  // failure.
  EXPECT_EQ(tree.GetTreeForNested(Field(*m, "r_child"), 2), nullptr);
}

TEST(TextParserTest, NoOpFieldsAreRecordedInsteadOfSet) {
  std::unique_ptr<Message> m = NewMessage("tt3.Open");
  keel::flat_hash_set<const void*> no_op;
  TextFormat::Parser parser;
  parser.OutputNoOpFields(&no_op);
  ASSERT_TRUE(parser.ParseFromString("n: 0 d: 0 s: '' e: ZERO", m.get()));
  // All four fields lack presence and are given their default value, so each is recorded and none
  // is set, which is why the message prints as empty.
  EXPECT_EQ(no_op.size(), 4u);
  EXPECT_EQ(m->ShortDebugString(), "");
  // The parser keeps writing to this same set, so it is emptied here to show that the non-default
  // 3 adds nothing.
  no_op.clear();
  ASSERT_TRUE(parser.ParseFromString("n: 3", m.get()));
  EXPECT_TRUE(no_op.empty());
  // Fields with presence are always set.
  std::unique_ptr<Message> k = NewMessage("tt.Kitchen");
  ASSERT_TRUE(parser.ParseFromString("i32: 0", k.get()));
  EXPECT_TRUE(no_op.empty());
  EXPECT_EQ(k->ShortDebugString(), "i32: 0");
}

TEST(TextParserTest, ParseClearsAndMergeDoesNot) {
  std::unique_ptr<Message> m = NewMessage("tt.Kitchen");
  ASSERT_TRUE(TextFormat::ParseFromString("i32: 1 r_i32: 1", m.get()));
  // Merging keeps i32 and appends to r_i32, giving 1 and then 2. The ParseFromString after it
  // drops all of that before it reads u64.
  ASSERT_TRUE(TextFormat::MergeFromString("u32: 2 r_i32: 2", m.get()));
  EXPECT_EQ(m->ShortDebugString(), "i32: 1 u32: 2 r_i32: 1 r_i32: 2");
  ASSERT_TRUE(TextFormat::ParseFromString("u64: 3", m.get()));
  EXPECT_EQ(m->ShortDebugString(), "u64: 3");
}

TEST(TextParserTest, ErrorsWithoutACollectorAreLoggedOneBased) {
  mv_testing::ScopedLogCapture capture;
  std::unique_ptr<Message> m = NewMessage("tt.Kitchen");
  TextFormat::Parser parser;
  EXPECT_FALSE(parser.ParseFromString("nope: 1", m.get()));
  EXPECT_FALSE(parser.ParseFromString("\n  i32: x", m.get()));
  std::unique_ptr<Message> req = NewMessage("tt.Req");
  EXPECT_FALSE(parser.ParseFromString("", req.get()));
  // Logged positions count from one: the `nope` error that a collector gets as 0:4 is logged as
  // 1:5, and the x on the second line at column 7 becomes 2:8. The required-field error has no
  // place in the text, so its position is left out.
  EXPECT_THAT(capture.texts(),
              ElementsAre("Error parsing text-format tt.Kitchen: 1:5: Message type "
                          "\"tt.Kitchen\" has no field named \"nope\".",
                          "Error parsing text-format tt.Kitchen: 2:8: Expected integer, got: x",
                          "Error parsing text-format tt.Req: Message missing required fields: a"));
  for (const auto& line : capture.sink().lines()) {
    EXPECT_EQ(line.severity, keel::LogSeverity::kError);
  }
}

TEST(TextParserTest, WarningsWithoutACollectorAreLoggedAtPowersOfTwo) {
  // In a fresh process: the count is process-wide.
  if (mv_testing::ChildSwitch() != "fresh") {
    const mv_testing::ProcessResult r = mv_testing::RerunThisTest("fresh");
    EXPECT_EQ(r.exit_code, 0) << r.stdout_text << r.stderr_text;
    return;
  }
  mv_testing::ScopedLogCapture capture;
  TextFormat::Parser parser;
  parser.AllowUnknownField(true);
  // Five parses give five warnings, of which numbers 1, 2 and 4 are logged and 3 and 5 are
  // dropped.
  for (int i = 0; i < 5; ++i) {
    std::unique_ptr<Message> m = NewMessage("tt.Child");
    EXPECT_TRUE(parser.ParseFromString("zz: 1", m.get()));
  }
  const std::string text = "Message type \"tt.Child\" has no field named \"zz\".";
  EXPECT_THAT(capture.texts(),
              ElementsAre("Warning parsing text-format tt.Child: 1:3 (N = 1): " + text,
                          "Warning parsing text-format tt.Child: 1:3 (N = 2): " + text,
                          "Warning parsing text-format tt.Child: 1:3 (N = 4): " + text));
}

TEST(TextParserTest, InputOverTwoGigabytesIsRefused) {
  // Only the length is looked at; the bytes are never read.
  const char small[] = "i32: 1";
  // The view claims 3000000000 bytes over an array of seven, so the test relies on the size check
  // coming before any access to the text.
  const std::string_view huge(small, 3000000000u);
  std::unique_ptr<Message> m = NewMessage("tt.Kitchen");
  // ParseFromString normally clears the message first. A value set beforehand shows that the
  // refusal comes even before that step.
  R(*m)->SetUInt32(m.get(), Field(*m, "u32"), 9);
  Collector collector;
  TextFormat::Parser parser;
  parser.RecordErrorsTo(&collector);
  EXPECT_FALSE(parser.ParseFromString(huge, m.get()));
  EXPECT_THAT(collector.errors,
              ElementsAre("-1:0: Input size too large: 3000000000 bytes > 2147483647 bytes."));
  EXPECT_EQ(m->ShortDebugString(), "u32: 9");  // untouched

  // Without a collector the refusal is logged and the result is still false.
  mv_testing::ScopedLogCapture capture;
  TextFormat::Parser quiet;
  EXPECT_FALSE(quiet.ParseFromString(huge, m.get()));
  EXPECT_THAT(capture.texts(), ElementsAre("Error parsing text-format tt.Kitchen: Input size too "
                                           "large: 3000000000 bytes > 2147483647 bytes."));
}

TEST(TextParserTest, AFinderResolvesExtensionsAndAnyTypes) {
  class Finder : public TextFormat::Finder {
   public:
    // Knows only the name "short" and gives null for anything else. The finder takes the place of
    // the usual lookup, so with it set even the real name tt.ext_int no longer resolves.
    const FieldDescriptor* FindExtension(Message* message, const std::string& name) const override {
      return name == "short"
                 ? message->GetDescriptor()->file()->pool()->FindExtensionByName("tt.ext_int")
                 : nullptr;
    }
    // The prefix arrives with its trailing slash, so the comparison has to include it. The name
    // need not be the type's real one: "child" is mapped to tt.Child.
    const Descriptor* FindAnyType(const Message&, const std::string& prefix,
                                  const std::string& name) const override {
      return prefix == "my.host/" && name == "child" ? text_format_testing::Type("tt.Child")
                                                     : nullptr;
    }
  } finder;
  // A failed parse is turned into a marker string, so one comparison covers both outcomes.
  auto with_finder = [&](std::string_view type, std::string_view input) {
    std::unique_ptr<Message> m = NewMessage(type);
    TextFormat::Parser parser;
    parser.SetFinder(&finder);
    const bool ok = parser.ParseFromString(input, m.get());
    return ok ? m->ShortDebugString() : std::string("<failed>");
  };
  EXPECT_EQ(with_finder("tt.Kitchen", "[short]: 3"), "[tt.ext_int]: 3");
  EXPECT_EQ(with_finder("tt.Kitchen", "[tt.ext_int]: 3"), "<failed>");
  TextFormat::Printer printer;
  printer.set_single_line_mode(true);
  std::unique_ptr<Message> holder = NewMessage("tt.AnyHolder");
  TextFormat::Parser parser;
  parser.SetFinder(&finder);
  ASSERT_TRUE(parser.ParseFromString("any { [my.host/child] { x: 1 } }", holder.get()));
  std::string text;
  printer.PrintToString(*holder, &text);
  // Printed as plain fields, the Any shows that the URL is kept as written, not replaced by the
  // resolved type's name. In the value, octal 020 is 16, the tag of field 2 as a varint, followed
  // by 1, which is x: 1. This printer leaves a space at the end of the line.
  EXPECT_EQ(text, "any { type_url: \"my.host/child\" value: \"\\020\\001\" } ");
}

}  // namespace
}  // namespace tessera
