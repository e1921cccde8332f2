/*
 * Tests how a LOG statement turns streamed values into one line and its encoded form, and what a
 * fatal line does to the process. The non-fatal tests send lines to a sink on the stack, which
 * keeps what it got until the statement is over and the checks run. The size tests work against
 * two 15,000-byte limits, one on the finished line and one on the encoding, and a randomised test
 * decodes the encoding to check one against the other. The minimum level belongs to the whole
 * process, so tests that change it restore it before checking. Fatal cases run in the child
 * process of a death test.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <limits>
#include <random>
#include <regex>
#include <string>
#include <thread>

#include "keel/log/globals.h"
#include "keel/log/log.h"
#include "keel/log/log_sink.h"
#include "keel/log/proto.h"
#include "platform/debugger_output.h"
#include "testing/counting_allocator.h"
#include "testing/log_matchers.h"

namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;

// Keeps the last entry it saw; used with ToSinkOnly so nothing else prints.
class LastLineSink : public keel::LogSink {
 public:
  // Copies every field, because the entry can be used only during the call. The C string is
  // measured separately so that a test can compare its length with the size of the view.
  void Send(const keel::LogEntry& entry) override {
    line = std::string(entry.text_message_with_prefix_and_newline());
    text = std::string(entry.text_message());
    encoding = std::string(entry.encoded_message());
    severity = entry.log_severity();
    tid = entry.tid();
    basename = std::string(entry.source_basename());
    source_line = entry.source_line();
    verbosity = entry.verbosity();
    c_str_length = std::strlen(entry.text_message_with_prefix_and_newline_c_str());
    ++count;
  }
  std::string line, text, encoding, basename;
  keel::LogSeverity severity = keel::LogSeverity::kInfo;
  std::uint32_t tid = 0;
  int source_line = 0;
  int verbosity = 0;
  std::size_t c_str_length = 0;
  // Counts Send calls, which tells a line that was dropped from one that arrived empty.
  int count = 0;
};

TEST(LogMessageTest, LineHasTheExactPrefix) {
  LastLineSink sink;
  // The LOG statement must stay directly below this line; anything put between them makes the
  // expected number wrong.
  const int line = __LINE__ + 1;
  LOG(ERROR).ToSinkOnly(&sink) << "disk " << 3 << " is full";
  const std::string expected_tail =
      " log_message_test.cc:" + std::to_string(line) + "] disk 3 is full\n";
  // The pattern holds the date, hours and minutes at zero and lets the seconds grow past two
  // digits. The thread id is right-aligned in seven columns, so its last column must be a digit.
  EXPECT_TRUE(
      std::regex_match(sink.line, std::regex("E0000 00:00:[0-9]{2,}\\.[0-9]{6} [ 0-9]{6}[0-9] " +
                                             std::string("log_message_test\\.cc:") +
                                             std::to_string(line) + "\\] disk 3 is full\n")))
      << sink.line;
  EXPECT_THAT(sink.line, EndsWith(expected_tail));
  // Builds the id column separately, since the pattern above accepts any number. %7u pads on the
  // left: 1234 becomes three spaces and four digits, with one more space on each side.
  char tid_column[16];
  std::snprintf(tid_column, sizeof(tid_column), " %7u ",
                static_cast<std::uint32_t>(syscall(SYS_gettid)));
  EXPECT_THAT(sink.line, HasSubstr(tid_column));
  EXPECT_EQ(sink.text, "disk 3 is full");
  EXPECT_EQ(sink.basename, "log_message_test.cc");
  EXPECT_EQ(sink.source_line, line);
  EXPECT_EQ(sink.tid, static_cast<std::uint32_t>(syscall(SYS_gettid)));
  // An entry reports -1 when the statement does not use WithVerbosity.
  EXPECT_EQ(sink.verbosity, -1);
  // Equal lengths show that the NUL follows the newline and that none sits inside the line.
  EXPECT_EQ(sink.c_str_length, sink.line.size());
}

TEST(LogMessageTest, NewlinesAndEmptyMessages) {
  LastLineSink sink;
  // With nothing streamed, the prefix still goes out, closing space included, followed by a
  // newline.
  LOG(INFO).ToSinkOnly(&sink);
  EXPECT_THAT(sink.line, EndsWith("] \n"));
  EXPECT_EQ(sink.text, "");
  // A message that already ends in a newline does not get a second one.
  LOG(INFO).ToSinkOnly(&sink) << "ends with newline\n";
  EXPECT_THAT(sink.line, EndsWith("] ends with newline\n"));
  LOG(INFO).ToSinkOnly(&sink).NoPrefix() << "bare";
  EXPECT_EQ(sink.line, "bare\n");
  LOG(INFO).ToSinkOnly(&sink).NoPrefix();
  EXPECT_EQ(sink.line, "\n");
}

// Negative values become kInfo. The value 7 becomes kError and not kFatal, so a number past the
// range does not end the process.
TEST(LogMessageTest, SeveritiesOutsideTheRangeAreNormalised) {
  struct Case {
    int severity;
    char letter;
    keel::LogSeverity normalised;
  } cases[] = {
      {-1, 'I', keel::LogSeverity::kInfo},   {-100, 'I', keel::LogSeverity::kInfo},
      {1, 'W', keel::LogSeverity::kWarning}, {2, 'E', keel::LogSeverity::kError},
      {7, 'E', keel::LogSeverity::kError},
  };
  for (const Case& c : cases) {
    // A new sink for each case keeps an earlier line from standing in for one that never came.
    LastLineSink sink;
    LOG(LEVEL(static_cast<keel::LogSeverity>(c.severity))).ToSinkOnly(&sink) << "x";
    ASSERT_FALSE(sink.line.empty());
    EXPECT_EQ(sink.line[0], c.letter) << c.severity;
    EXPECT_EQ(sink.severity, c.normalised) << c.severity;
  }
}

TEST(LogMessageTest, ValuesPrintThroughTheStream) {
  LastLineSink sink;
  const char* null_text = nullptr;
  char mutable_text[] = "mutable";
  const char* text = "pointer";
  // A null char pointer prints as "(null)" instead of being read, bools print as words, and
  // std::hex adds the 0x base.
  LOG(INFO).ToSinkOnly(&sink) << null_text << " " << true << " " << false << " " << text << " "
                              << mutable_text << " " << std::hex << 255 << " " << 'c' << " "
                              << std::string("str") << " " << std::string_view("view") << " "
                              << 2.5;
  EXPECT_EQ(sink.text, "(null) true false pointer mutable 0xff c str view 2.5");
  // The std::hex of the statement before must not carry over: these integers have to come out in
  // decimal.
  LOG(INFO).ToSinkOnly(&sink) << -7 << " " << 7u << " " << 123456789012345ULL << " "
                              << static_cast<short>(-3) << " " << nullptr;
  EXPECT_EQ(sink.text, "-7 7 123456789012345 -3 nullptr");
  // The smallest signed values have no positive counterpart in their type, so they catch a
  // conversion that simply negates. The values 0, 10, 99 and 100 sit where the number of digits
  // changes.
  LOG(INFO).ToSinkOnly(&sink) << std::numeric_limits<long long>::min() << " "
                              << std::numeric_limits<unsigned long long>::max() << " "
                              << std::numeric_limits<int>::min() << " " << 0 << " " << 10 << " "
                              << 99 << " " << 100;
  EXPECT_EQ(sink.text, "-9223372036854775808 18446744073709551615 -2147483648 0 10 99 100");
}

// In the expected bytes 0x3a opens field 7, 0x32 field 6 and 0x0a field 1, each with a length. For
// "lit" the outer length 5 covers two header bytes and three letters. The streamed 42 has lengths
// of two bytes, so 5 is written as 0x85 0x00 and 2 as 0x82 0x00. The explicit size of 22 keeps the
// NUL bytes, where a plain C string would end.
TEST(LogMessageTest, PiecesAreEncodedAsLiteralOrRunTimeText) {
  LastLineSink sink;
  LOG(INFO).ToSinkOnly(&sink) << "lit" << std::string("run") << 42;
  // Field 7 around field 6 (literal) or field 1 (run-time text); lengths sit
  // in reserved bytes, padded for values printed through the stream.
  const std::string expected(
      "\x3a\x05\x32\x03lit"
      "\x3a\x05\x0a\x03run"
      "\x3a\x85\x00\x0a\x82\x00"
      "42",
      22);
  EXPECT_EQ(sink.encoding, expected);
}

TEST(LogMessageTest, LongPiecesAreCutToTheBuffers) {
  LastLineSink sink;
  // Longer than either buffer, so the text is cut and the piece streamed after it has no room
  // left.
  const std::string huge(20000, 'h');
  LOG(INFO).ToSinkOnly(&sink) << huge << "lost";
  // Prefix, text, newline and NUL fill the 15,000 bytes exactly.
  EXPECT_EQ(sink.line.size(), 14999u);
  EXPECT_EQ(sink.line.back(), '\n');
  EXPECT_EQ(sink.text, std::string(sink.text.size(), 'h'));
  // The encoding is filled to its last byte even though the line, which also carries the prefix,
  // shows less of the text.
  EXPECT_EQ(sink.encoding.size(), 15000u);

  // Without a prefix the string buffer holds the whole encoded piece.
  LOG(INFO).ToSinkOnly(&sink).NoPrefix() << huge;
  // The piece spends 6 bytes on two one-byte tags and two lengths of two bytes, so 15,000 - 6 =
  // 14,994 letters remain. The line's own limit is not reached: with the newline it has 14,995
  // characters.
  EXPECT_EQ(sink.line, std::string(14994, 'h') + "\n");
}

TEST(LogMessageTest, APieceCutShortEndsTheMessage) {
  LastLineSink sink;
  // 14,984 bytes plus 6 of headers leave 10: the next piece keeps 6 bytes
  // and everything after it is lost.
  LOG(INFO).ToSinkOnly(&sink).NoPrefix()
      << std::string(14984, 'a') << std::string("0123456789abcdefghij") << std::string("next") << 7;
  // Of the 10 bytes left, two tags and two one-byte lengths take 4, so 6 of the twenty characters
  // are kept.
  EXPECT_EQ(sink.line, std::string(14984, 'a') + "012345\n");

  // With 3 bytes left the headers of the next piece do not fit; a later
  // piece that would fit is dropped as well.
  LOG(INFO).ToSinkOnly(&sink).NoPrefix()
      << std::string(14991, 'a') << std::string("abcdef") << std::string("");
  // 14,991 letters and 6 header bytes leave 3. The outer header takes 2 of them and the inner one
  // needs 2 more, so not one character gets in.
  EXPECT_EQ(sink.line, std::string(14991, 'a') + "\n");
  LOG(INFO).ToSinkOnly(&sink).NoPrefix() << std::string(14991, 'a') << 123456 << "x";
  EXPECT_EQ(sink.line, std::string(14991, 'a') + "\n");
}

TEST(LogMessageTest, LoggingKeepsErrno) {
  // Send spoils errno on purpose, so the caller's value has to be put back after the sinks have
  // run and not just after formatting.
  class ErrnoSink : public keel::LogSink {
   public:
    void Send(const keel::LogEntry&) override { errno = EBADF; }
  } sink;
  errno = ERANGE;
  LOG(WARNING).ToSinkOnly(&sink) << "keeps errno";
  EXPECT_EQ(errno, ERANGE);
  // The same rule on the path where the text is cut to the buffer.
  errno = EINTR;
  LOG(INFO).ToSinkOnly(&sink) << std::string(20000, 'x');
  EXPECT_EQ(errno, EINTR);
}

TEST(LogMessageTest, ModifiersChangeLocationVerbosityAndSinks) {
  LastLineSink first, second;
  // The directory is dropped from the given path, and a negative verbosity is raised to 0.
  LOG(INFO).AtLocation("some/dir/other.cc", 99).WithVerbosity(-5).ToSinkOnly(&first) << "moved";
  EXPECT_EQ(first.basename, "other.cc");
  EXPECT_EQ(first.source_line, 99);
  EXPECT_EQ(first.verbosity, 0);
  EXPECT_THAT(first.line, HasSubstr(" other.cc:99] moved"));
  // ToSinkOnly replaces the earlier extra sinks; a null sink is ignored.
  LOG(INFO).ToSinkOnly(&first).ToSinkOnly(&second).ToSinkAlso(nullptr) << "b";
  // Still 1 from the "moved" line, so the second ToSinkOnly did take this sink off the list.
  EXPECT_EQ(first.count, 1);
  EXPECT_EQ(second.count, 1);
  LOG(INFO).WithVerbosity(3).ToSinkOnly(&first).ToSinkAlso(&second) << "c";
  EXPECT_EQ(first.count, 2);
  EXPECT_EQ(second.count, 2);
  EXPECT_EQ(first.verbosity, 3);
}

TEST(LogMessageTest, ManyExtraSinksAllReceiveTheLine) {
  LastLineSink sinks[20];
  {
    // A named message lets a loop add the sinks. Its line goes out when it is destroyed at the end
    // of the block, so the counts are read after that.
    keel::log_internal::LogMessage message(__FILE__, __LINE__, keel::LogSeverity::kInfo);
    message.ToSinkOnly(&sinks[0]);
    for (int i = 1; i < 20; ++i) message.ToSinkAlso(&sinks[i]);
    message << "fan out";
  }
  for (const LastLineSink& sink : sinks) {
    EXPECT_EQ(sink.count, 1);
    EXPECT_EQ(sink.text, "fan out");
  }
}

// A value whose printing logs a line of its own.
struct LogsWhenPrinted {
  // Borrowed; it receives the inner line and must outlive the streaming.
  LastLineSink* sink;
};
// Runs while the outer line is half built, so the inner statement starts and ends inside the outer
// one.
std::ostream& operator<<(std::ostream& os, const LogsWhenPrinted& p) {
  LOG(INFO).ToSinkOnly(p.sink) << "inner " << 1;
  return os << "printed";
}

TEST(LogMessageTest, LinesReuseTheThreadsRecord) {
  // Only adds up sizes, because copying the text as LastLineSink does could allocate and be
  // counted by the test.
  class DiscardingSink : public keel::LogSink {
   public:
    void Send(const keel::LogEntry& entry) override {
      bytes += entry.text_message_with_prefix_and_newline().size();
    }
    std::size_t bytes = 0;
  } sink;
  // Lets the thread set up its record before counting starts; the long text is built outside the
  // counted block for the same reason.
  LOG(INFO).ToSinkOnly(&sink) << "warm up";
  const std::string long_text(20000, 'w');
  {
    mv_testing::AllocationCounter counter;
    LOG(INFO).ToSinkOnly(&sink) << "value " << 42 << " " << 2.5 << " " << std::string_view("view")
                                << true << std::hex << 255u;
    // Text that has to be cut must not make the record grow either.
    LOG(WARNING).ToSinkOnly(&sink) << long_text;
    EXPECT_EQ(counter.allocations(), 0);
  }
  // A line built while another one is (a streamed value that logs) takes a
  // record of its own; both lines come out whole.
  LastLineSink inner_sink;
  LastLineSink outer_sink;
  LOG(INFO).ToSinkOnly(&outer_sink) << "outer " << LogsWhenPrinted{&inner_sink} << " " << 2;
  EXPECT_EQ(inner_sink.text, "inner 1");
  EXPECT_EQ(outer_sink.text, "outer printed 2");
  // Other threads have records of their own, freed when they end.
  std::thread other([] {
    // Repeated lines on a new thread check that reuse leaves nothing of the earlier line in the
    // text.
    LastLineSink sink;
    for (int i = 0; i < 3; ++i) LOG(INFO).ToSinkOnly(&sink) << "thread " << i;
    EXPECT_EQ(sink.text, "thread 2");
  });
  other.join();
  // Shows that the sink did receive lines, without which a count of zero allocations would prove
  // nothing.
  EXPECT_GT(sink.bytes, 0u);
}

// The line is put together from the pieces as they stand in the encoded
// buffer; this reads the encoding back by the stated rule and compares, for
// messages of every size around the piece table and the buffer's end.
std::string LineFromEncoding(const keel::LogEntry& entry) {
  using keel::log_internal::ProtoField;
  using keel::log_internal::WireType;
  std::string text;
  // Both views end at the same place, so the difference in their sizes is the prefix length, which
  // is 0 after NoPrefix.
  const std::size_t prefix_length = entry.text_message_with_prefix_and_newline().size() -
                                    entry.text_message_with_newline().size();
  // The 15,000 bytes less the newline and the NUL leave 14,998 for prefix and text.
  std::size_t room = 14998 - prefix_length;
  std::string_view encoded = entry.encoded_message();
  ProtoField field;
  bool done = false;
  while (!done && field.DecodeFrom(&encoded)) {
    // Text pieces are all in field 7; the first field with another number ends the reading.
    if (field.tag() != 7) break;
    if (field.type() != WireType::kLengthDelimited) continue;
    if (room <= 1) break;
    std::string_view value = field.bytes_value();
    ProtoField piece;
    // The inner tag is not looked at, so literal and run-time text are read alike.
    while (piece.DecodeFrom(&value)) {
      const std::string_view t = piece.string_value();
      const std::size_t n = std::min(t.size(), room);
      text.append(t.substr(0, n));
      room -= n;
      // A piece that was cut ends the message, even if a later and shorter one would still fit.
      if (n < t.size()) {
        done = true;
        break;
      }
    }
  }
  return text;
}

TEST(LogMessageTest, TheLineIsTheDecodedEncodingForAnyPieces) {
  class CheckingSink : public keel::LogSink {
   public:
    void Send(const keel::LogEntry& entry) override {
      std::string want = LineFromEncoding(entry);
      std::string got(entry.text_message_with_newline());
      // The newline that the logger adds is not in the encoding, so it is taken off before
      // comparing. This also covers a message with no pieces.
      if (!got.empty() && got.back() == '\n' && (want.empty() || want.back() != '\n')) {
        got.pop_back();
      }
      // Counts instead of asserting, so that one bad line does not hide how many others differ.
      if (got != want) ++mismatches;
      ++lines;
    }
    int lines = 0;
    int mismatches = 0;
  } sink;
  // A fixed seed gives the same sequence on every run, so a failure can be repeated.
  std::mt19937 rng(5);
  for (int round = 0; round < 400; ++round) {
    // The first 200 rounds step through each count from 0 to 199, so no size near a table limit is
    // missed; the later ones draw from 0 to 299.
    const int pieces = round < 200 ? round : static_cast<int>(rng() % 300);
    const bool prefix = rng() % 2 == 0;
    // About one round in four allows strings of up to 13,999 characters, so that a few pieces run
    // past the buffer's end.
    const std::size_t big = rng() % 4 == 0 ? 14000 : 200;
    // Destroyed at the end of each round, which sends the line to the checking sink.
    keel::log_internal::LogMessage message(__FILE__, __LINE__, keel::LogSeverity::kInfo);
    message.ToSinkOnly(&sink);
    if (!prefix) message.NoPrefix();
    for (int i = 0; i < pieces; ++i) {
      switch (rng() % 6) {
        case 0:
          message << "lit";
          break;
        case 1:
          message << std::string(rng() % big, static_cast<char>('a' + i % 26));
          break;
        case 2:
          // The conversion to int also yields negative numbers.
          message << static_cast<int>(rng());
          break;
        case 3:
          message << 0.25 * static_cast<double>(rng() % 1000);
          break;
        case 4:
          message << std::string();
          break;
        default:
          message << (rng() % 2 == 0);
      }
    }
  }
  EXPECT_EQ(sink.lines, 400);
  EXPECT_EQ(sink.mismatches, 0);
}

TEST(LogMessageTest, LinesBelowTheMinimumLevelAreNotBuilt) {
  LastLineSink sink;
  int evaluated = 0;
  // Has a side effect, so `evaluated` shows whether the streamed operands of a suppressed line
  // were run.
  auto count = [&evaluated] { return ++evaluated; };
  keel::SetMinLogLevel(keel::LogSeverity::kError);
  LOG(INFO).ToSinkOnly(&sink) << count();
  LOG(WARNING).ToSinkOnly(&sink) << count();
  LOG_IF(INFO, true).ToSinkOnly(&sink) << count();
  // Rate-limited forms still count the suppressed lines.
  auto first_two = [&sink](const char* text) { LOG_FIRST_N(INFO, 2).ToSinkOnly(&sink) << text; };
  // The lambda holds a single LOG_FIRST_N site, so all its calls share one counter. These three
  // use up the allowance of two without printing anything.
  for (int i = 0; i < 3; ++i) first_two("suppressed");
  LOG(ERROR).ToSinkOnly(&sink) << "error " << count();
  // Restored before the checks, so that a failing one cannot leave the level raised for later
  // tests.
  keel::SetMinLogLevel(keel::LogSeverity::kInfo);
  EXPECT_EQ(evaluated, 1);
  EXPECT_EQ(sink.count, 1);
  EXPECT_EQ(sink.text, "error 1");
  // The level would let this line through now, but the suppressed calls have already spent the
  // allowance.
  first_two("late");
  EXPECT_EQ(sink.count, 1);
}

// The limit is inclusive: a line at exactly the minimum level is kept.
TEST(LogMessageTest, MinimumLevelDropsLines) {
  LastLineSink sink;
  keel::SetMinLogLevel(keel::LogSeverity::kWarning);
  LOG(INFO).ToSinkOnly(&sink) << "dropped";
  LOG(WARNING).ToSinkOnly(&sink) << "kept";
  keel::SetMinLogLevel(keel::LogSeverity::kInfo);
  EXPECT_EQ(sink.count, 1);
  EXPECT_EQ(sink.text, "kept");
}

// Pattern for the prefix of a fatal line, up to the space before the message; each test appends
// its own text.
constexpr char kFatalLine[] =
    "F0000 00:00:[0-9]+\\.[0-9]{6} +[0-9]+ log_message_test\\.cc:[0-9]+\\] ";
// Stops after the first frame's address, so that a test can go on with either a function name or
// the end of the line.
constexpr char kStackHeader[] =
    "\\*\\*\\* Check failure stack trace: \\*\\*\\*\n    @ +0x[0-9a-f]+";

TEST(LogMessageDeathTest, FatalWritesTheLineThenTheStackAndAborts) {
  // Frames are named, hidden functions included.
  EXPECT_EXIT(
      LOG(FATAL) << "boom " << 7, ::testing::KilledBySignal(SIGABRT),
      std::string(kFatalLine) + "boom 7\n" + kStackHeader + "  keel::log_internal::LogMessage::");
}

TEST(LogMessageDeathTest, FatalWithoutSymbolsPrintsAddressesOnly) {
  // The line break directly after the address shows that no name was printed. Symbol names are
  // switched off in the child only, so other tests keep them.
  EXPECT_EXIT(
      {
        keel::log_internal::EnableSymbolizeLogStackTrace(false);
        LOG(FATAL) << "plain";
      },
      ::testing::KilledBySignal(SIGABRT),
      std::string(kFatalLine) + "plain\n" + kStackHeader + "\n    @ ");
}

// Marks each call with "DBG:" and writes straight to descriptor 2, which the death test reads.
void WriteDebuggerTextToStderr(const char* text) {
  ::write(2, "DBG:", 4);
  ::write(2, text, std::strlen(text));
}

// The standard-error sink prints the stack trace of an entry that has one, while the debugger sink
// prints the line either way. The entry that carries the stack therefore repeats the line in the
// debugger output.
TEST(LogMessageDeathTest, DebuggerOutputGetsTheFatalLineTwice) {
  EXPECT_EXIT(
      {
        platform::SetDebuggerOutputHookForTesting(&WriteDebuggerTextToStderr);
        LOG(FATAL) << "twice";
      },
      ::testing::KilledBySignal(SIGABRT),
      std::string("DBG:") + kFatalLine + "twice\n(.|\n)*DBG:" + kFatalLine + "twice\n");
}

TEST(LogMessageDeathTest, FatalEndsTheProcessEvenWhenSuppressed) {
  // Level 4 lies above kFatal, so even the fatal line is suppressed, yet the process must still
  // abort.
  EXPECT_EXIT(
      {
        keel::SetMinLogLevel(static_cast<keel::LogSeverity>(4));
        LOG(FATAL) << "never shown";
      },
      ::testing::KilledBySignal(SIGABRT), ::testing::Not(HasSubstr("never shown")));
}

TEST(LogMessageDeathTest, FirstFatalLineIsRecorded) {
  class ReportFirstFatal : public keel::LogSink {
   public:
    // Reads the recorded text from inside a dispatch, so it has to be stored by the time the sinks
    // run.
    void Send(const keel::LogEntry&) override {
      const char* first = keel::log_internal::FirstFatalMessageForTesting();
      ::write(2, "FIRST[", 6);
      ::write(2, first, std::strlen(first));
      ::write(2, "]", 1);
    }
  };
  // The pattern asks for one line that starts with the fatal prefix and ends in at least ten z's
  // and a newline. It does not depend on how many of the 600 letters are kept.
  EXPECT_EXIT(
      {
        static ReportFirstFatal sink;
        LOG(FATAL).ToSinkAlso(&sink) << std::string(600, 'z');
      },
      ::testing::KilledBySignal(SIGABRT), "FIRST\\[F0000[^\n]*z{10}\n\\]");
}

// Here the severity is passed as a value through LEVEL, and the line, the stack and the abort must
// be the same as for LOG(FATAL).
TEST(LogMessageDeathTest, RunTimeFatalSeverityAborts) {
  EXPECT_EXIT(LOG(LEVEL(keel::LogSeverity::kFatal)) << "level", ::testing::KilledBySignal(SIGABRT),
              std::string(kFatalLine) + "level\n" + kStackHeader);
}

// LOG(FATAL) ends control flow: this compiles without a missing-return
// warning.
[[maybe_unused]] int NoReturnAfterFatal(int x) {
  if (x > 0) return x;
  LOG(FATAL) << "negative";
}

}  // namespace
