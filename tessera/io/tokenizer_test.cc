/*
 * Checks the tokenizer by rendering its tokens and errors as short strings and comparing them with
 * tables of expected text. Tokenize drives one scan from START to END over an in-memory stream,
 * and the parameterized suite repeats the same table for several chunk sizes, so a result that
 * depends on chunk boundaries fails. Separate tests look at what the table can't show: token state
 * at the end, settings changed between tokens, bytes given back on destruction, and read failures.
 * The rest feeds text straight to the static parsing functions and the number conversions, without
 * a scan.
 */
#include "tessera/io/tokenizer.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "keel/strings/str_cat.h"
#include "tessera/io/zero_copy_stream_impl.h"
#include "testing/log_matchers.h"

namespace tessera {
namespace io {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Keeps every report as "line:column: message".
class RecordingCollector : public ErrorCollector {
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

// A token as "TYPE text@line:column-end_column".
std::string Describe(const Tokenizer::Token& token) {
  // Indexed by token.type, so the names must stay in the order of the tokenizer's enumerators; a
  // new type needs an entry here too.
  static const char* const kNames[] = {"START",  "END",    "IDENTIFIER", "INTEGER", "FLOAT",
                                       "STRING", "SYMBOL", "WHITESPACE", "NEWLINE"};
  // end_column belongs to the line where the token ends, which can differ from token.line:
  // whitespace "\n " starting at 0:4 is described as "0:4-1" because it ends at column 1 of the
  // next line.
  return keel::StrCat(kNames[token.type], " ", token.text, "@", token.line, ":", token.column, "-",
                      token.end_column);
}

// What one scan produced. tokens holds neither START nor END, since Tokenize appends a description
// only after a Next that returned true.
struct Scan {
  std::vector<std::string> tokens;
  std::vector<std::string> errors;
};

// Tokenize passes each field to its setter, so the defaults written here, not the tokenizer's own,
// decide how a case with {} behaves.
struct Settings {
  bool allow_f_after_float = false;
  Tokenizer::CommentStyle comment_style = Tokenizer::SLASH_COMMENTS;
  bool require_space_after_number = true;
  bool allow_multiline_strings = false;
  bool report_whitespace = false;
  bool report_newlines = false;
};

// Scans the input to its end with a fresh tokenizer. block_size is the largest chunk the stream
// lends; a value below 1 lends the whole input at once. The stream reads the caller's bytes in
// place, so they must stay alive for the whole call.
Scan Tokenize(std::string_view input, const Settings& settings, int block_size) {
  ArrayInputStream stream(input.data(), static_cast<int>(input.size()), block_size);
  RecordingCollector collector;
  Scan scan;
  {
    // The tokenizer works through pointers to the stream and the collector, so both are declared
    // outside this scope and outlive it. Leaving the scope runs its destructor before the errors
    // are copied out.
    Tokenizer tokenizer(&stream, &collector);
    tokenizer.set_allow_f_after_float(settings.allow_f_after_float);
    tokenizer.set_comment_style(settings.comment_style);
    tokenizer.set_require_space_after_number(settings.require_space_after_number);
    tokenizer.set_allow_multiline_strings(settings.allow_multiline_strings);
    // Goes before the newline setter: set_report_whitespace(false) also clears newline reporting,
    // so in the other order a case asking for newlines alone would lose them.
    tokenizer.set_report_whitespace(settings.report_whitespace);
    tokenizer.set_report_newlines(settings.report_newlines);
    // START is the state before the first Next; it is checked here because the loop below would
    // already have replaced it.
    EXPECT_EQ(tokenizer.current().type, Tokenizer::START);
    while (tokenizer.Next()) scan.tokens.push_back(Describe(tokenizer.current()));
    EXPECT_EQ(tokenizer.current().type, Tokenizer::END);
    // Asking again after END must return false again rather than restart or read on.
    EXPECT_FALSE(tokenizer.Next());
  }
  scan.errors = collector.errors;
  return scan;
}

// One row of the scan table. tokens and errors are compared in order and in full, so an empty
// errors list demands a silent scan.
struct ScanCase {
  std::string name;
  std::string input;
  Settings settings;
  std::vector<std::string> tokens;
  std::vector<std::string> errors;
};

// Positions are zero-based, and a tab moves to the next multiple of 8. In "a\tb ab\tc" the first
// tab goes from column 1 to 8, so b is 8-9; ab ends at 12 and the second tab goes on to 16, where
// c starts.
std::vector<ScanCase> ScanCases() {
  // With this setting the suffix joins the number, and "2f" becomes a FLOAT although it has no
  // point or exponent. Without it, "1.5f" splits into FLOAT 1.5 and IDENTIFIER f, with an error at
  // the split.
  Settings f_after_float;
  f_after_float.allow_f_after_float = true;
  // In this style "//" starts no comment: each slash comes back as its own SYMBOL, and '#' runs to
  // the end of the line.
  Settings hash;
  hash.comment_style = Tokenizer::HASH_COMMENTS;
  // Dropping the space rule silences the error but leaves the split: "12ab" is still INTEGER 12
  // followed by IDENTIFIER ab.
  Settings relaxed;
  relaxed.require_space_after_number = false;
  // A string may then run over a line end and stay one token. By default it is cut at the newline
  // with an error, and scanning resumes on the next line, where the closing quote opens a new
  // string.
  Settings multiline;
  multiline.allow_multiline_strings = true;
  // Without newline reporting a line end is ordinary whitespace, so "\n " is a single token.
  Settings whitespace;
  whitespace.report_whitespace = true;
  // Newline reporting breaks whitespace runs at the line end: " \n\t" gives WHITESPACE, NEWLINE,
  // WHITESPACE. The NEWLINE token ends at column 0 of the following line, and the tab after it
  // reaches column 8.
  Settings newlines;
  newlines.report_whitespace = true;
  newlines.report_newlines = true;
  // A scan goes on after an error, so malformed input has expected tokens as well as errors. An
  // error's position can lie inside or just past its token: "0x" starts at 0:0, but the missing
  // digits are reported at 0:2. A run of control bytes gives one error, at its first byte. That
  // case passes the length 8 to std::string because its input holds zero bytes, which would
  // otherwise cut it short.
  return {
      {"tab_stops",
       "a\tb ab\tc\nd",
       {},
       {"IDENTIFIER a@0:0-1", "IDENTIFIER b@0:8-9", "IDENTIFIER ab@0:10-12", "IDENTIFIER c@0:16-17",
        "IDENTIFIER d@1:0-1"},
       {}},
      {"kinds",
       "foo_1 42 0x1F 017 1.5 .5 1e10 'a' \"b\" {",
       {},
       {"IDENTIFIER foo_1@0:0-5", "INTEGER 42@0:6-8", "INTEGER 0x1F@0:9-13", "INTEGER 017@0:14-17",
        "FLOAT 1.5@0:18-21", "FLOAT .5@0:22-24", "FLOAT 1e10@0:25-29", "STRING 'a'@0:30-33",
        "STRING \"b\"@0:34-37", "SYMBOL {@0:38-39"},
       {}},
      {"identifier_then_point",
       "foo.5",
       {},
       {"IDENTIFIER foo@0:0-3", "FLOAT .5@0:3-5"},
       {"0:3: Need space between identifier and decimal point."}},
      {"identifier_space_point", "foo .5", {}, {"IDENTIFIER foo@0:0-3", "FLOAT .5@0:4-6"}, {}},
      {"lone_point", "a.b", {}, {"IDENTIFIER a@0:0-1", "SYMBOL .@0:1-2", "IDENTIFIER b@0:2-3"}, {}},
      {"f_suffix_allowed", "1.5f 2f", f_after_float, {"FLOAT 1.5f@0:0-4", "FLOAT 2f@0:5-7"}, {}},
      {"f_suffix_refused",
       "1.5f",
       {},
       {"FLOAT 1.5@0:0-3", "IDENTIFIER f@0:3-4"},
       {"0:3: Need space between number and identifier."}},
      {"no_space_needed", "12ab", relaxed, {"INTEGER 12@0:0-2", "IDENTIFIER ab@0:2-4"}, {}},
      {"bare_hex_prefix",
       "0x",
       {},
       {"INTEGER 0x@0:0-2"},
       {"0:2: \"0x\" must be followed by hex digits."}},
      {"octal_with_nine",
       "09",
       {},
       {"INTEGER 09@0:0-2"},
       {"0:1: Numbers starting with leading zero must be in octal."}},
      {"bare_exponent", "1e", {}, {"FLOAT 1e@0:0-2"}, {"0:2: \"e\" must be followed by exponent."}},
      {"signed_exponent", "1e-5 2E+3", {}, {"FLOAT 1e-5@0:0-4", "FLOAT 2E+3@0:5-9"}, {}},
      {"two_points",
       "1.2.3",
       {},
       {"FLOAT 1.2@0:0-3", "FLOAT .3@0:3-5"},
       {"0:3: Already saw decimal point or exponent; can't have another one."}},
      {"hex_then_point",
       "0x1.",
       {},
       {"INTEGER 0x1@0:0-3", "SYMBOL .@0:3-4"},
       {"0:3: Hex and octal numbers must be integers."}},
      {"lone_zero_then_point", "0.5", {}, {"FLOAT 0.5@0:0-3"}, {}},
      {"slash_symbol", "/x", {}, {"SYMBOL /@0:0-1", "IDENTIFIER x@0:1-2"}, {}},
      {"line_comment", "a // b\nc", {}, {"IDENTIFIER a@0:0-1", "IDENTIFIER c@1:0-1"}, {}},
      {"block_comment", "a /* b\n * c */ d", {}, {"IDENTIFIER a@0:0-1", "IDENTIFIER d@1:8-9"}, {}},
      {"continuation_star_ends", "/* a\n   */x", {}, {"IDENTIFIER x@1:5-6"}, {}},
      {"nested_block_comment",
       "/* /* */ x",
       {},
       {"IDENTIFIER x@0:9-10"},
       {"0:4: \"/*\" inside block comment.  Block comments cannot be nested."}},
      {"unterminated_block",
       "x\n  /* never",
       {},
       {"IDENTIFIER x@0:0-1"},
       {"1:10: End-of-file inside block comment.", "1:2:   Comment started here."}},
      {"hash_comment", "# c\nx", hash, {"IDENTIFIER x@1:0-1"}, {}},
      {"slash_in_hash_style",
       "a/b // c",
       hash,
       {"IDENTIFIER a@0:0-1", "SYMBOL /@0:1-2", "IDENTIFIER b@0:2-3", "SYMBOL /@0:4-5",
        "SYMBOL /@0:5-6", "IDENTIFIER c@0:7-8"},
       {}},
      {"control_bytes",
       std::string("a\x01\x02 b\x00\x00z", 8),
       {},
       {"IDENTIFIER a@0:0-1", "IDENTIFIER b@0:4-5", "IDENTIFIER z@0:7-8"},
       {"0:1: Invalid control characters encountered in text.",
        "0:5: Invalid control characters encountered in text."}},
      {"non_ascii",
       "\xC3",
       {},
       {"SYMBOL \xC3@0:0-1"},
       {"0:0: Interpreting non ascii codepoint 195."}},
      {"string_escapes",
       R"('a\x41\101\u00e9\U0001F600\n\'')",
       {},
       {R"(STRING 'a\x41\101\u00e9\U0001F600\n\''@0:0-31)"},
       {}},
      {"other_quote_inside",
       R"("it's" 'say "hi"')",
       {},
       {R"(STRING "it's"@0:0-6)", R"(STRING 'say "hi"'@0:7-17)"},
       {}},
      {"unterminated_string",
       "'abc",
       {},
       {"STRING 'abc@0:0-4"},
       {"0:4: Unexpected end of string."}},
      {"multiline_refused",
       "'a\nb'",
       {},
       {"STRING 'a@0:0-2", "IDENTIFIER b@1:0-1", "STRING '@1:1-2"},
       {"0:2: Multiline strings are not allowed. Did you miss a \"?.",
        "1:2: Unexpected end of string."}},
      {"multiline_allowed",
       "'a\nb' c",
       multiline,
       {"STRING 'a\nb'@0:0-2", "IDENTIFIER c@1:3-4"},
       {}},
      {"bad_hex_escape",
       R"('\xg')",
       {},
       {R"(STRING '\xg'@0:0-5)"},
       {"0:3: Expected hex digits for escape sequence."}},
      {"short_u_escape",
       R"('\u12')",
       {},
       {R"(STRING '\u12'@0:0-6)"},
       {"0:5: Expected four hex digits for \\u escape sequence."}},
      {"bad_U_escape",
       R"('\U01000000')",
       {},
       {R"(STRING '\U01000000'@0:0-12)"},
       {"0:4: Expected eight hex digits up to 10ffff for \\U escape sequence"}},
      {"invalid_escape",
       R"('\q')",
       {},
       {R"(STRING '\q'@0:0-4)"},
       {"0:2: Invalid escape sequence in string literal."}},
      {"whitespace_tokens",
       "a  b\n c",
       whitespace,
       {"IDENTIFIER a@0:0-1", "WHITESPACE   @0:1-3", "IDENTIFIER b@0:3-4", "WHITESPACE \n @0:4-1",
        "IDENTIFIER c@1:1-2"},
       {}},
      {"newline_tokens",
       "a \n\tb",
       newlines,
       {"IDENTIFIER a@0:0-1", "WHITESPACE  @0:1-2", "NEWLINE \n@0:2-0", "WHITESPACE \t@1:0-8",
        "IDENTIFIER b@1:8-9"},
       {}},
  };
}

// The parameter is the stream's block size, passed on to Tokenize.
class TokenizerScanTest : public ::testing::TestWithParam<int> {};

// Every case gives the same tokens and errors whatever the stream's chunks.
TEST_P(TokenizerScanTest, TokensPositionsAndErrors) {
  for (const ScanCase& c : ScanCases()) {
    // Names the row in a failure message; without it a mismatch would not say which input caused
    // it.
    SCOPED_TRACE(c.name);
    const Scan scan = Tokenize(c.input, c.settings, GetParam());
    EXPECT_THAT(scan.tokens, ElementsAreArray(c.tokens));
    EXPECT_THAT(scan.errors, ElementsAreArray(c.errors));
  }
}

// -1 lends the whole input as one chunk. 1 puts a chunk boundary between every two bytes, and the
// other sizes move the boundaries to different places inside tokens, escapes and comment markers.
INSTANTIATE_TEST_SUITE_P(BlockSizes, TokenizerScanTest, ::testing::Values(-1, 1, 2, 3, 7));

// The trailing newline and two spaces produce no token here, yet they still move the position: END
// is empty and sits at 1:2. previous() keeps the last real token, not the skipped whitespace.
TEST(TokenizerTest, EndTokenCarriesTheFinalPosition) {
  const std::string input = "a\n  ";
  ArrayInputStream stream(input.data(), static_cast<int>(input.size()));
  RecordingCollector collector;
  Tokenizer tokenizer(&stream, &collector);
  ASSERT_TRUE(tokenizer.Next());
  EXPECT_FALSE(tokenizer.Next());
  EXPECT_EQ(Describe(tokenizer.current()), "END @1:2-2");
  EXPECT_EQ(Describe(tokenizer.previous()), "IDENTIFIER a@0:0-1");
}

// A setting changed between two calls applies from the next Next. Reporting is on just for the
// space after "a", so that space is a token, while the one between ":" and "b" is skipped again.
TEST(TokenizerTest, WhitespaceReportingCanBeSwitchedAroundOneToken) {
  const std::string input = "a : b";
  ArrayInputStream stream(input.data(), static_cast<int>(input.size()));
  RecordingCollector collector;
  Tokenizer tokenizer(&stream, &collector);
  // Turned on first so that the clearing done by the next call can be seen.
  tokenizer.set_report_newlines(true);
  tokenizer.set_report_whitespace(false);  // also clears newline reporting
  EXPECT_FALSE(tokenizer.report_newlines());
  ASSERT_TRUE(tokenizer.Next());
  tokenizer.set_report_whitespace(true);
  ASSERT_TRUE(tokenizer.Next());
  EXPECT_EQ(tokenizer.current().type, Tokenizer::WHITESPACE);
  tokenizer.set_report_whitespace(false);
  ASSERT_TRUE(tokenizer.Next());
  EXPECT_EQ(tokenizer.current().text, ":");
  ASSERT_TRUE(tokenizer.Next());
  EXPECT_EQ(tokenizer.current().text, "b");
}

// The stream lends its 18 bytes as one chunk, so its count stands at 18 while the tokenizer is
// reading. After "first second" 12 bytes are used up, and the destructor must back up the other 6
// for the next reader of the stream.
TEST(TokenizerTest, DestructionHandsUnreadBytesBack) {
  const std::string input = "first second third";
  ArrayInputStream stream(input.data(), static_cast<int>(input.size()));
  {
    // This scope ends the tokenizer's life before ByteCount is read; the stream stays outside it.
    RecordingCollector collector;
    Tokenizer tokenizer(&stream, &collector);
    ASSERT_TRUE(tokenizer.Next());
    ASSERT_TRUE(tokenizer.Next());
    EXPECT_EQ(tokenizer.current().text, "second");
  }
  // The look-ahead byte after "second" is given back too.
  EXPECT_EQ(stream.ByteCount(), 12);
}

// A stream whose second Next fails: the failure is the end of input.
class FailingStream : public ZeroCopyInputStream {
 public:
  // The first call lends the four bytes of a string literal, which stay valid for the whole
  // program; each later call fails.
  bool Next(const void** data, int* size) override {
    if (calls_++ > 0) return false;
    *data = "ab c";
    *size = 4;
    return true;
  }
  // Can ignore the count because nothing reads from this stream after the tokenizer is gone.
  void BackUp(int) override {}
  bool Skip(int) override { return false; }
  int64_t ByteCount() const override { return 0; }

 private:
  int calls_ = 0;
};

// "c" ends exactly at the chunk's end, so the tokenizer must ask for more before it knows the
// token is complete, and that request fails. The token has to come back whole all the same,
// followed by END. Next returns a plain false for both end and error, so there is nothing to
// report.
TEST(TokenizerTest, AReadErrorEndsTheInputSilently) {
  FailingStream stream;
  RecordingCollector collector;
  Tokenizer tokenizer(&stream, &collector);
  ASSERT_TRUE(tokenizer.Next());
  ASSERT_TRUE(tokenizer.Next());
  EXPECT_EQ(tokenizer.current().text, "c");
  EXPECT_FALSE(tokenizer.Next());
  EXPECT_TRUE(collector.errors.empty());
}

// A collector that overrides just the string-based AddError still receives errors, because the
// default RecordError passes them on to it.
TEST(ErrorCollectorTest, DefaultsForwardToTheOlderForms) {
  struct OldStyle : ErrorCollector {
    void AddError(int line, int column, const std::string& message) override {
      seen = keel::StrCat(line, ":", column, " ", message);
    }
    std::string seen;
  } collector;
  collector.RecordError(3, 4, "bad");
  EXPECT_EQ(collector.seen, "3:4 bad");
  collector.RecordWarning(1, 1, "ignored");  // AddWarning does nothing
  // The unchanged text shows that a warning is not routed into AddError.
  EXPECT_EQ(collector.seen, "3:4 bad");
}

// ErrorCollector can be created without overriding anything, so a collector that handles no errors
// is caught when the first error arrives, not when it is compiled.
TEST(ErrorCollectorDeathTest, AnErrorWithoutAnOverrideEndsTheProcess) {
  ErrorCollector collector;
  EXPECT_DEATH(collector.RecordError(0, 0, "x"), "AddError or RecordError must be implemented.");
}

// --- value functions ---------------------------------------------------------------

TEST(TokenizerValueTest, ParseInteger) {
  // Passed as the limit where a row tests the 64-bit range itself rather than a smaller bound.
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // max is inclusive. value counts only where ok is true.
  struct Case {
    const char* text;
    uint64_t max;
    bool ok;
    uint64_t value;
  };
  // The prefix picks the base: "0123" is octal, 1*64 + 2*8 + 3 = 83, and a bare "0x" counts as
  // zero. Extra leading zeros do no harm, so the long row ending in 12 is octal 10. Around the
  // limit the rows come in pairs: 18446744073709551615 fits and one more fails, in decimal, hex
  // and octal, which shows that overflow is detected rather than wrapped.
  const Case cases[] = {
      {"0", kMax, true, 0},
      {"0x", kMax, true, 0},
      {"123", kMax, true, 123},
      {"0123", kMax, true, 83},
      {"0x1f", kMax, true, 31},
      {"0X1F", kMax, true, 31},
      {"09", kMax, false, 0},
      {"0xg", kMax, false, 0},
      {"000000000000000000000000012", kMax, true, 10},
      {"18446744073709551615", kMax, true, kMax},
      {"18446744073709551616", kMax, false, 0},
      {"99999999999999999999", kMax, false, 0},
      {"0xFFFFFFFFFFFFFFFF", kMax, true, kMax},
      {"0x10000000000000000", kMax, false, 0},
      {"01777777777777777777777", kMax, true, kMax},
      {"02000000000000000000000", kMax, false, 0},
      {"2147483647", 2147483647, true, 2147483647},
      {"2147483648", 2147483647, false, 0},
      {"1", 0, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A marker no successful row expects; finding it after a failed parse proves the output was
    // left untouched.
    uint64_t value = 77;
    EXPECT_EQ(Tokenizer::ParseInteger(c.text, c.max, &value), c.ok);
    EXPECT_EQ(value, c.ok ? c.value : 77u);
  }
}

TEST(TokenizerValueTest, ParseFloatAcceptsWhatTheScannerReturns) {
  // Must be in place before the calls, since it can only collect what is logged during its
  // lifetime.
  mv_testing::ScopedLogCapture capture;
  EXPECT_EQ(Tokenizer::ParseFloat("1.5"), 1.5);
  // The scanner reports an error for "1e" but still returns it as a FLOAT token, so the parser has
  // to take it, reading the unfinished exponent as none.
  EXPECT_EQ(Tokenizer::ParseFloat("1e"), 1.0);
  EXPECT_EQ(Tokenizer::ParseFloat("1e+"), 1.0);
  EXPECT_EQ(Tokenizer::ParseFloat("2.5f"), 2.5);
  EXPECT_EQ(Tokenizer::ParseFloat(".25"), 0.25);
  // Too large for a double: the result is infinity, with no log entry.
  EXPECT_EQ(Tokenizer::ParseFloat("1e400"), std::numeric_limits<double>::infinity());
  EXPECT_TRUE(capture.texts().empty());
}

// A leading sign is never part of a scanned number, and neither is trailing text. Both inputs
// still yield the value that could be read, plus one log entry quoting the text, in which the
// newline appears escaped as \n.
TEST(TokenizerValueTest, ParseFloatLogsTextTheScannerNeverReturns) {
  mv_testing::ScopedLogCapture capture;
  EXPECT_EQ(Tokenizer::ParseFloat("-1.5"), -1.5);
  EXPECT_EQ(Tokenizer::ParseFloat("1.5x\n"), 1.5);
  EXPECT_THAT(capture.texts(),
              ElementsAre(" Tokenizer::ParseFloat() passed text that could not have been "
                          "tokenized as a float: -1.5",
                          " Tokenizer::ParseFloat() passed text that could not have been "
                          "tokenized as a float: 1.5x\\n"));
}

TEST(TokenizerValueTest, ParseStringAppend) {
  // text includes its quotes, as a STRING token does; expected is what gets appended.
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {R"('a\x41\101\u00e9\U0001F600')", "aAA\xC3\xA9\xF0\x9F\x98\x80"},
      {R"('\ud83d\ude00')", "\xF0\x9F\x98\x80"},
      {R"('\ud83d')", "\xED\xA0\xBD"},
      {R"('\ud83dx')", "\xED\xA0\xBDx"},
      {R"("\a\b\f\n\r\t\v\\\?\'\"")", "\a\b\f\n\r\t\v\\?'\""},
      {R"('\q')", "?"},
      {R"('\400')", std::string(1, '\0')},
      {R"('\0')", std::string(1, '\0')},
      {R"('\1234')", "S4"},
      {R"('\x')", std::string(1, '\0')},
      {R"('\x414')", "A4"},
      {R"('\u12')", "u12"},
      {R"('\U00110000')", "\\U00110000"},
      {"'abc", "abc"},
      {"'ab'c'", "ab'c"},
      {"'x\\", "x\\"},
      {"\"it's\"", "it's"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Starts non-empty because the function appends; replacing the old contents would fail each
    // row.
    std::string out = "pre";
    Tokenizer::ParseStringAppend(c.text, &out);
    EXPECT_EQ(out, "pre" + c.expected);
  }
}

TEST(TokenizerValueTest, ParseStringAppendOfEmptyTextLogs) {
  mv_testing::ScopedLogCapture capture;
  // Existing contents let the test notice both a cleared output and an appended byte.
  std::string out = "keep";
  Tokenizer::ParseStringAppend("", &out);
  EXPECT_EQ(out, "keep");
  EXPECT_THAT(capture.texts(), ElementsAre(" Tokenizer::ParseStringAppend() passed text that "
                                           "could not have been tokenized as a string: "));
}

// The whole text must match: letters, digits and underscores, with no digit in front. One foreign
// character anywhere, such as '.' or '-', is enough to refuse it.
TEST(TokenizerValueTest, IsIdentifier) {
  EXPECT_TRUE(Tokenizer::IsIdentifier("a"));
  EXPECT_TRUE(Tokenizer::IsIdentifier("_a1"));
  EXPECT_FALSE(Tokenizer::IsIdentifier(""));
  EXPECT_FALSE(Tokenizer::IsIdentifier("1a"));
  EXPECT_FALSE(Tokenizer::IsIdentifier("a.b"));
  EXPECT_FALSE(Tokenizer::IsIdentifier("a-b"));
}

// --- number text ---------------------------------------------------------------

TEST(NumberTextTest, NoLocaleStrtod) {
  const char* end = nullptr;
  // The end pointer may be null when the caller doesn't need it. Results out of range become a
  // signed infinity or zero.
  EXPECT_EQ(NoLocaleStrtod("1e400", nullptr), std::numeric_limits<double>::infinity());
  EXPECT_EQ(NoLocaleStrtod("-1e400", nullptr), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(NoLocaleStrtod("1e-400", nullptr), 0.0);
  // end is set to the first character not used: "2.5" takes three, so it points at 'x'.
  const char text[] = "2.5xyz";
  EXPECT_EQ(NoLocaleStrtod(text, &end), 2.5);
  EXPECT_EQ(end, text + 3);
  // With nothing to convert the result is 0 and end stays at the start, which is how a caller
  // tells this from a real zero.
  const char junk[] = "abc";
  EXPECT_EQ(NoLocaleStrtod(junk, &end), 0.0);
  EXPECT_EQ(end, junk);
}

// The first two inputs lie slightly above the largest float. 3.4028235677973366e38 is the midpoint
// between that float and 2^128, where round-to-even would give infinity; this function returns the
// largest float there and infinity for 3.5e38.
TEST(NumberTextTest, SafeDoubleToFloat) {
  constexpr float kMax = std::numeric_limits<float>::max();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(SafeDoubleToFloat(3.4028235e38), kMax);
  EXPECT_EQ(SafeDoubleToFloat(3.4028235677973366e38), kMax);
  EXPECT_EQ(SafeDoubleToFloat(3.5e38), kInf);
  EXPECT_EQ(SafeDoubleToFloat(-3.4028235e38), -kMax);
  EXPECT_EQ(SafeDoubleToFloat(-1e39), -kInf);
  EXPECT_EQ(SafeDoubleToFloat(1.5), 1.5f);
  // NaN is unequal to itself, so EXPECT_EQ can't be used.
  EXPECT_TRUE(std::isnan(SafeDoubleToFloat(std::nan(""))));
}

// 0.1 keeps its short form, while 1.0 / 3 is printed with 17 significant digits, enough to read
// any double back exactly. Zero keeps its sign and NaN loses it.
TEST(NumberTextTest, SimpleDtoa) {
  EXPECT_EQ(SimpleDtoa(0.1), "0.1");
  EXPECT_EQ(SimpleDtoa(1.0 / 3), "0.33333333333333331");
  EXPECT_EQ(SimpleDtoa(1e100), "1e+100");
  EXPECT_EQ(SimpleDtoa(2.0), "2");
  EXPECT_EQ(SimpleDtoa(-0.0), "-0");
  EXPECT_EQ(SimpleDtoa(std::numeric_limits<double>::infinity()), "inf");
  EXPECT_EQ(SimpleDtoa(-std::numeric_limits<double>::infinity()), "-inf");
  EXPECT_EQ(SimpleDtoa(-std::nan("")), "nan");
  EXPECT_EQ(SimpleDtoa(std::numeric_limits<double>::max()), "1.7976931348623157e+308");
  EXPECT_EQ(SimpleDtoa(std::numeric_limits<double>::denorm_min()), "4.94065645841247e-324");
}

TEST(NumberTextTest, SimpleFtoa) {
  // The digits follow float precision: widened to double, 0.1f would print as 0.10000000149011612.
  EXPECT_EQ(SimpleFtoa(0.1f), "0.1");
  EXPECT_EQ(SimpleFtoa(1.5f), "1.5");
  EXPECT_EQ(SimpleFtoa(-0.0f), "-0");
  EXPECT_EQ(SimpleFtoa(std::numeric_limits<float>::infinity()), "inf");
  EXPECT_EQ(SimpleFtoa(std::nanf("")), "nan");
}

// Every double read back from its text is the same double.
TEST(NumberTextTest, SimpleDtoaRoundTrips) {
  // A fixed start makes a failure repeatable. It must not be zero, because the shifts below would
  // then yield zero forever.
  uint64_t state = 0x9E3779B97F4A7C15u;
  for (int i = 0; i < 20000; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    double value;
    static_assert(sizeof(value) == sizeof(state));
    // Uses the 64 bits directly as a double, which reaches tiny, huge and negative values that
    // evenly spaced numbers would miss.
    std::memcpy(&value, &state, sizeof(value));
    // NaN never compares equal, even after a correct round trip.
    if (std::isnan(value)) continue;
    const std::string text = SimpleDtoa(value);
    ASSERT_EQ(NoLocaleStrtod(text.c_str(), nullptr), value) << text;
  }
}

}  // namespace
}  // namespace io
}  // namespace tessera
