/*
 * Checks the log prefix text, base names and the low-level encoding helpers that log messages rely
 * on. Prefix cases with fixed or random values go through one helper, which gives the formatter an
 * exact amount of space. Fixed strings pin the layout, random values are compared with snprintf,
 * and lines made with a long-lived cache are compared with lines made without one. The encoding
 * tests write into small local buffers or decode literal bytes, including padded and overlong
 * lengths and buffers too small for a header.
 */
#include "keel/log/log_format.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>

#include "keel/log/proto.h"

namespace keel::log_internal {
namespace {

keel::Time At(std::int64_t seconds, std::int64_t micros) {
  return keel::FromUnixSeconds(seconds) + keel::Microseconds(micros);
}

// Runs the overload without a cache on a buffer of exactly `space` bytes and returns the part it
// reports as written. The count also goes to `written` unless that is null.
std::string Prefix(LogSeverity severity, keel::Time t, std::uint32_t tid, std::string_view file,
                   int line, PrefixFormat format, std::size_t space,
                   std::size_t* written = nullptr) {
  std::string buf(space, '#');
  std::span<char> out(buf.data(), buf.size());
  const std::size_t n = FormatLogPrefix(severity, t, tid, file, line, format, &out);
  if (written != nullptr) *written = n;
  // The span has to move by exactly the count returned, since callers use either one to find the
  // end of the prefix.
  EXPECT_EQ(static_cast<std::size_t>(out.data() - buf.data()), n);
  return buf.substr(0, n);
}

// The cases cover seconds padded to two digits, ids below, at and above seven columns, the raw
// marker, and severity value 9, which prints the letter U.
TEST(FormatLogPrefixTest, WritesTheFixedForm) {
  struct Case {
    LogSeverity severity;
    std::int64_t seconds, micros;
    std::uint32_t tid;
    PrefixFormat format;
    const char* expected;
  } cases[] = {
      {LogSeverity::kError, 1234567, 42, 77, PrefixFormat::kNotRaw,
       "E0000 00:00:1234567.000042      77 foo.cc:12] "},
      {LogSeverity::kInfo, 5, 999999, 1234567, PrefixFormat::kNotRaw,
       "I0000 00:00:05.999999 1234567 foo.cc:12] "},
      {LogSeverity::kWarning, 1700000000, 0, 12345678, PrefixFormat::kRaw,
       "W0000 00:00:1700000000.000000 12345678 foo.cc:12] RAW: "},
      {LogSeverity::kFatal, 0, 1, 1, PrefixFormat::kNotRaw,
       "F0000 00:00:00.000001       1 foo.cc:12] "},
      {static_cast<LogSeverity>(9), 0, 0, 1, PrefixFormat::kNotRaw,
       "U0000 00:00:00.000000       1 foo.cc:12] "},
      // Seconds beyond 32 bits are clamped.
      {LogSeverity::kInfo, 1LL << 40, 5, 1, PrefixFormat::kNotRaw,
       "I0000 00:00:2147483647.999999       1 foo.cc:12] "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Prefix(c.severity, At(c.seconds, c.micros), c.tid, "foo.cc", 12, c.format, 200),
              c.expected);
  }
}

TEST(FormatLogPrefixTest, NumbersMatchThePrintfForm) {
  // Every digit count of seconds, thread id and line, negative ones too.
  std::mt19937_64 rng(9);
  for (int round = 0; round < 20000; ++round) {
    const int digits = static_cast<int>(rng() % 11);
    std::int64_t seconds = static_cast<std::int64_t>(rng() % 10000000000ULL);
    // Divides by ten 10 - digits times: 7 drops three digits, and 0 leaves the value 0.
    for (int i = digits; i < 10; ++i) seconds /= 10;
    if (rng() % 8 == 0) seconds = -seconds;
    const std::int64_t micros = static_cast<std::int64_t>(rng() % 1000000);
    const std::uint32_t tid = static_cast<std::uint32_t>(rng() >> (rng() % 33));
    // The shift of 33 to 63 leaves 31 bits down to 1, so the value fits a non-negative int and can
    // be negated below without overflow.
    int line = static_cast<int>(rng() >> (33 + rng() % 31));
    if (rng() % 16 == 0) line = -line;
    // The expected text starts from the same converted fields the formatter uses, so this compares
    // the number formatting and not the time conversion.
    const keel::Timeval32 tv = keel::ToTimeval(At(seconds, micros));
    char expected[128];
    std::snprintf(expected, sizeof(expected), "W0000 00:00:%02d.%06d %7d f.cc:%d] ", tv.tv_sec,
                  tv.tv_usec, static_cast<int>(tid), line);
    ASSERT_EQ(Prefix(LogSeverity::kWarning, At(seconds, micros), tid, "f.cc", line,
                     PrefixFormat::kNotRaw, 200),
              expected);
  }
}

TEST(FormatLogPrefixTest, ACacheKeepsTheTextTheSame) {
  // One cache across lines whose second, severity and thread change now and
  // then, as a thread's lines do.
  PrefixCache cache;
  // The fixed seed gives the same sequence on each run, so the round number printed on failure can
  // be replayed.
  std::mt19937_64 rng(10);
  std::int64_t seconds = 1700000000;
  std::uint32_t tid = 4242;
  for (int round = 0; round < 5000; ++round) {
    if (rng() % 4 == 0) seconds += static_cast<std::int64_t>(rng() % 3);
    // A sign change forces a new head and sends the seconds through the other formatting branch.
    if (rng() % 50 == 0) seconds = -seconds;
    if (rng() % 20 == 0) tid = static_cast<std::uint32_t>(rng());
    const auto severity = static_cast<LogSeverity>(rng() % 5);
    const keel::Time t = At(seconds, static_cast<std::int64_t>(rng() % 1000000));
    std::string want(100, '#');
    std::span<char> want_out(want.data(), want.size());
    want.resize(FormatLogPrefix(severity, t, tid, "c.cc", 7, PrefixFormat::kNotRaw, &want_out));
    std::string got(100, '#');
    std::span<char> got_out(got.data(), got.size());
    got.resize(
        FormatLogPrefix(severity, t, tid, "c.cc", 7, PrefixFormat::kNotRaw, &got_out, &cache));
    // The reference line starts from an empty cache each time, so a stale second, letter or thread
    // id in the shared cache shows up as a difference.
    ASSERT_EQ(got, want) << round;
  }
}

TEST(FormatLogPrefixTest, CutsToTheSpaceGiven) {
  std::size_t written = 1;
  // Below 34 bytes nothing at all is written.
  EXPECT_EQ(Prefix(LogSeverity::kInfo, At(1, 0), 1, "a.cc", 3, PrefixFormat::kNotRaw, 33, &written),
            "");
  EXPECT_EQ(written, 0u);
  // A long file name is cut, and without 14 bytes left the line number is
  // dropped.
  const std::string long_name(100, 'n');
  // The head takes 30 bytes here, so 60 bytes leave 30 for the name and none after it.
  EXPECT_EQ(Prefix(LogSeverity::kInfo, At(1, 0), 1, long_name, 3, PrefixFormat::kNotRaw, 60),
            "I0000 00:00:01.000000       1 " + std::string(30, 'n'));
  // Exactly 14 bytes after the name still take the line number.
  EXPECT_EQ(
      Prefix(LogSeverity::kInfo, At(1, 0), 1, "ab", 12345, PrefixFormat::kNotRaw, 30 + 2 + 14),
      "I0000 00:00:01.000000       1 ab:12345] ");
  // One byte fewer leaves 13 after the name. The 8 bytes of ":12345] " would fit, but the
  // formatter tests for the fixed 14 and drops them.
  EXPECT_EQ(
      Prefix(LogSeverity::kInfo, At(1, 0), 1, "ab", 12345, PrefixFormat::kNotRaw, 30 + 2 + 13),
      "I0000 00:00:01.000000       1 ab");
}

TEST(BasenameTest, TakesThePartAfterTheLastSeparator) {
  EXPECT_EQ(Basename("a/b/c.cc"), "c.cc");
  EXPECT_EQ(Basename("a\\b\\c.cc"), "c.cc");
  EXPECT_EQ(Basename("a/b\\c.cc"), "c.cc");
  EXPECT_EQ(Basename("c.cc"), "c.cc");
  EXPECT_EQ(Basename("dir/"), "");
}

TEST(ProtoTest, VarintSizes) {
  // A varint byte carries 7 bits of the value, so the size grows after 127 (2^7 - 1) and 16383
  // (2^14 - 1), and 64 bits take ten bytes.
  static_assert(VarintSize(0) == 1 && VarintSize(127) == 1);
  static_assert(VarintSize(128) == 2 && VarintSize(16383) == 2);
  static_assert(VarintSize(16384) == 3 && VarintSize(~0ULL) == 10);
}

TEST(ProtoTest, EncodesAndDecodesPaddedLengths) {
  char storage[64];
  std::span<char> buf(storage, sizeof(storage));
  // Reserves the tag and length bytes before the body exists; EncodeMessageLength fills in the
  // length once the body is written.
  std::span<char> start = EncodeMessageStart(7, 1000, &buf);
  ASSERT_EQ(start.size(), 1u);  // min(1000, 64) fits one byte
  ASSERT_TRUE(EncodeStringTruncate(1, "hello", &buf));
  EncodeMessageLength(start, &buf);
  std::string_view encoded(storage, static_cast<std::size_t>(buf.data() - storage));
  // 0x3a is 7 << 3 | 2, field 7 with a length-delimited value. Its length 7 covers the inner tag,
  // the inner length byte and the five letters.
  EXPECT_EQ(encoded, std::string_view("\x3a\x07\x0a\x05hello", 9));

  ProtoField outer;
  ASSERT_TRUE(outer.DecodeFrom(&encoded));
  EXPECT_EQ(outer.tag(), 7u);
  EXPECT_EQ(outer.type(), WireType::kLengthDelimited);
  std::string_view inner_data = outer.bytes_value();
  ProtoField inner;
  ASSERT_TRUE(inner.DecodeFrom(&inner_data));
  EXPECT_EQ(inner.tag(), 1u);
  EXPECT_EQ(inner.string_value(), "hello");
  // The first decode consumed the whole field, so nothing is left to read.
  EXPECT_FALSE(outer.DecodeFrom(&encoded));

  // A padded varint decodes to its value; a length past the data is cut.
  std::string_view padded(
      "\x0a\x83\x80\x00"
      "abc",
      7);
  // The bytes 83 80 00 hold 3 in the first group of seven bits and zeros in the next two.
  ASSERT_TRUE(inner.DecodeFrom(&padded));
  EXPECT_EQ(inner.string_value(), "abc");
  std::string_view overlong(
      "\x0a\x09"
      "ab",
      4);
  ASSERT_TRUE(inner.DecodeFrom(&overlong));
  EXPECT_EQ(inner.string_value(), "ab");
}

TEST(ProtoTest, TruncatesOrRefusesWhenFull) {
  char storage[8];
  std::span<char> buf(storage, sizeof(storage));
  // Header of 2 bytes, then the value cut to the 6 bytes left.
  ASSERT_TRUE(EncodeStringTruncate(1, "0123456789", &buf));
  EXPECT_EQ(std::string_view(storage, 8), std::string_view("\x0a\x06"
                                                           "012345",
                                                           8));
  EXPECT_TRUE(buf.empty());
  // Not even a header fits: the span becomes empty in place.
  std::span<char> tiny(storage, 1);
  EXPECT_FALSE(EncodeStringTruncate(1, "x", &tiny));
  EXPECT_EQ(tiny.size(), 0u);
  // The position must not move: a message computes its encoded size from this pointer even after
  // the buffer became full.
  EXPECT_EQ(tiny.data(), storage);
  std::span<char> tiny2(storage, 1);
  // Null data marks a header that did not fit; the message's stream view tests for it before it
  // commits a piece.
  EXPECT_EQ(EncodeMessageStart(7, 5, &tiny2).data(), nullptr);
  EXPECT_EQ(tiny2.data(), storage);
}

}  // namespace
}  // namespace keel::log_internal
