/*
 * Exercises the printf-style formatter through StrFormat, StrAppendFormat, SNPrintF and Format,
 * first with tables of fixed results and then against the C library's snprintf. The failure tests
 * rely on how each entry point reports an error: an empty string, an unchanged destination, -1
 * with errno, or false after a partial write. The comparison at the end runs integers through a
 * grid of flags, widths, precisions and conversions. Long outputs and a recording sink cover the
 * buffering between the formatter and its destination.
 */
#include "keel/strings/str_format.h"

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "keel/strings/internal/str_format_core.h"

namespace keel {
namespace {

// Prints whole units only: 1234 cents give 1234 / 100 = 12, so "$12".
struct Money {
  int cents;
  template <typename Sink>
  friend void KeelStringify(Sink& sink, const Money& m) {
    sink.Append("$");
    sink.Append(std::to_string(m.cents / 100));
  }
};

// Without a KeelStringify overload, it formats as its integer value under %d.
enum class Level { kHigh = 7 };

TEST(StrFormat, EdgeCases) {
  const std::string abc = "abc";
  const string_view view = "xyz";
  const char* null_text = nullptr;
  struct Case {
    std::string got, expect;
  };
  // A precision turns off zero padding, so "%08.3d" of 7 is five blanks and "007", and precision 0
  // prints the value 0 as nothing. %u follows the argument's own size, hence the two results for
  // -1. A negative '*' width means left alignment, and a negative '*' precision means none, which
  // brings back the six default decimals. 'A' - 60 is 65 - 60, a width of 5.
  const Case cases[] = {
      {StrFormat("%d", -5), "-5"},
      {StrFormat("%5d", -5), "   -5"},
      {StrFormat("%-5d|", -5), "-5   |"},
      {StrFormat("%05d", -5), "-0005"},
      {StrFormat("%+d", 5), "+5"},
      {StrFormat("% d", 5), " 5"},
      {StrFormat("%.3d", 7), "007"},
      {StrFormat("%.0d", 0), ""},
      {StrFormat("%08.3d", 7), "     007"},
      {StrFormat("%u", -1), "4294967295"},
      {StrFormat("%u", -1LL), "18446744073709551615"},
      {StrFormat("%x", 255), "ff"},
      {StrFormat("%X", 255), "FF"},
      {StrFormat("%#x", 255), "0xff"},
      {StrFormat("%#X", 255), "0XFF"},
      {StrFormat("%#x", 0), "0"},
      {StrFormat("%x", 0x0f), "f"},
      {StrFormat("%x", 0x1234), "1234"},
      {StrFormat("%o", 8), "10"},
      {StrFormat("%#o", 8), "010"},
      {StrFormat("%#o", 0), "0"},
      {StrFormat("%c", 65), "A"},
      {StrFormat("%3c", 65), "  A"},
      {StrFormat("%-3c|", 'A'), "A  |"},
      {StrFormat("%03c", 'A'), "  A"},
      {StrFormat("%d", static_cast<char>(0xFF)), "255"},
      {StrFormat("%s", null_text), ""},
      {StrFormat("%.2s", "abc"), "ab"},
      {StrFormat("%5s", "abc"), "  abc"},
      {StrFormat("%-5s|", "abc"), "abc  |"},
      {StrFormat("%05s", abc), "  abc"},
      {StrFormat("%p", null_text), "(nil)"},
      {StrFormat("%10p", null_text), "(nil)"},
      {StrFormat("%p", reinterpret_cast<const char*>(0x10)), "0x10"},
      {StrFormat("%6p", reinterpret_cast<void*>(0x10)), "  0x10"},
      {StrFormat("%v", 42), "42"},
      {StrFormat("%v", 0.5), "0.5"},
      {StrFormat("%v", abc), "abc"},
      {StrFormat("%v", view), "xyz"},
      {StrFormat("%v", static_cast<unsigned char>(200)), "200"},
      {StrFormat("%*d", 5, 42), "   42"},
      {StrFormat("%*d", -5, 42), "42   "},
      {StrFormat("%.*f", -1, 1.5), "1.500000"},
      {StrFormat("%.*d", 3, 7), "007"},
      {StrFormat("%*d", 'A' - 60, 1), "    1"},
      {StrFormat("%2$s %1$s", "a", "b"), "b a"},
      {StrFormat("%1$s %1$s", "a"), "a a"},
      {StrFormat("%2$*1$d", 4, 7), "   7"},
      {StrFormat("%1$.*2$f", 2.0, 1), "2.0"},
      {StrFormat("%%"), "%"},
      {StrFormat("100%% %s", "done"), "100% done"},
      {StrFormat("%ld %lld %hhd %zu %jd", 1, 2LL, 3, 4u, 5L), "1 2 3 4 5"},
      {StrFormat("%Lf", 1.0), "1.000000"},
      {StrFormat("%s", Money{1234}), "$12"},
      {StrFormat("%d %v", Level::kHigh, true), "7 1"},
      {StrFormat("no conversions"), "no conversions"},
      {StrFormat("%d", std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {StrFormat("%x", std::numeric_limits<uint64_t>::max()), "ffffffffffffffff"},
      {StrFormat("%f", 42), "42.000000"},
      {StrFormat("%e", 18446744073709551615ULL), "1.844674e+19"},
      {StrFormat("%.3d|%-+6d|%+06d", -7, 3, -3), "-007|+3    |-00003"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expect);
}

TEST(StrFormat, FailuresYieldNothing) {
  const std::string s = "str";
  const char* text = "text";
  // Each entry is the result of a call that must fail. An empty string is the only sign of that,
  // so formats that would rightly print nothing do not belong here.
  const std::vector<std::string> failed = {
      StrFormat("%v", text),  // no %v for NUL-terminated texts
      StrFormat("%5v", 1),    // %v takes no width
      StrFormat("%-v", 1),
      StrFormat("%.1v", 1.0),
      StrFormat("%d", s),  // wrong type
      StrFormat("%s", 1),
      StrFormat("%n", 1),  // never accepted
      StrFormat("%c", 1.5),
      StrFormat("%p", 1),
      StrFormat("%s", reinterpret_cast<void*>(1)),
      StrFormat("%*d", s, 42),      // '*' from a string
      StrFormat("%.*f", 1.5, 1.5),  // '*' from a double
      StrFormat("%1$s %s", "a"),    // mixed numbering
      StrFormat("%s %1$s", "a"),
      StrFormat("%3$s", "a", "b"),  // beyond the arguments
      StrFormat("%d %d", 1),
      StrFormat("%d"),
      StrFormat("abc%"),  // '%' at the end
      StrFormat("%5", 1),
      StrFormat("%l", 1),
      StrFormat("%lv", 1),
      StrFormat("%w", 1),
      StrFormat("%0$d", 1),
      StrFormat("%1$*d", 1, 2),  // '*' without N$ in positional form
      StrFormat("%1$.*d", 1, 2),
      StrFormat("%1234567890d", 1),  // ten digits
      StrFormat("%.1234567890d", 1),
      StrFormat("%*d", 1),
      StrFormat("%1$*3$d", 1, 2),
  };
  // The index identifies the failing entry, as its format is no longer at hand.
  for (size_t i = 0; i < failed.size(); ++i) EXPECT_EQ(failed[i], "") << i;
  // Nine digits still parse.
  EXPECT_EQ(StrFormat("%.123456789d", 1).size(), 123456789u);
}

TEST(StrAppendFormat, CutsBackOnFailure) {
  std::string dst = "keep";
  StrAppendFormat(&dst, " %d", 1);
  EXPECT_EQ(dst, "keep 1");
  // " partial 2 then " is already formatted when %s meets the int 3, and must be removed again.
  StrAppendFormat(&dst, " partial %d then %s", 2, 3);
  EXPECT_EQ(dst, "keep 1");
  // Output longer than the sink buffer before the failure.
  StrAppendFormat(&dst, "%s%d", std::string(5000, 'x'), "no");
  EXPECT_EQ(dst, "keep 1");
  // An empty format succeeds, adds nothing and returns the destination itself.
  EXPECT_EQ(&StrAppendFormat(&dst, ""), &dst);
}

TEST(SNPrintF, Semantics) {
  char buf[4];
  // Four bytes hold three digits and the NUL, but the result is the full length of 5, which lets a
  // caller detect the cut.
  EXPECT_EQ(SNPrintF(buf, sizeof buf, "%d", 12345), 5);
  EXPECT_STREQ(buf, "123");
  char untouched[4] = {'a', 'b', 'c', 'd'};
  // Size 0 writes not even the NUL, so the first byte keeps its 'a'.
  EXPECT_EQ(SNPrintF(untouched, 0, "%d", 12345), 5);
  EXPECT_EQ(untouched[0], 'a');
  char big[32];
  EXPECT_EQ(SNPrintF(big, sizeof big, "%s=%d", "k", 7), 3);
  EXPECT_STREQ(big, "k=7");
  // Cleared first, so that EINVAL can only come from the call below.
  errno = 0;
  EXPECT_EQ(SNPrintF(big, sizeof big, "%d", "x"), -1);
  EXPECT_EQ(errno, EINVAL);
  // A size of 1 leaves room for the NUL alone.
  EXPECT_EQ(SNPrintF(big, 1, "abc"), 3);
  EXPECT_STREQ(big, "");
}

TEST(StrFormat, LongOutputs) {
  std::string literal(3000, 'q');
  // The format is 6002 characters long, so literal text on both sides of the conversion has to
  // pass through in full.
  EXPECT_EQ(StrFormat(literal + "%d" + literal, 1), literal + "1" + literal);
  std::string wide = StrFormat("%5000d", 7);
  ASSERT_EQ(wide.size(), 5000u);
  EXPECT_EQ(wide.back(), '7');
  // 4999 blanks fill indexes 0 to 4998, which puts the digit last.
  EXPECT_EQ(wide.find_first_not_of(' '), 4999u);
  std::string left = StrFormat("%-3000s|%03000d", "a", 5);
  EXPECT_EQ(left.size(), 6001u);
  // The first field ends at index 2999 and the bar is at 3000, so this cut shows five blanks, the
  // bar and the first four zeros.
  EXPECT_EQ(left.substr(2995, 10), "     |0000");
  // "1." and 2000 decimals make 2002 characters.
  EXPECT_EQ(StrFormat("%.2000f", 1.0).size(), 2002u);
}

// Records each non-empty write on its own, so the tests can count how often the formatter flushes.
// The friend function is what makes a Collector* usable as a raw sink.
struct Collector {
  std::vector<std::string> writes;
  friend void KeelFormatFlush(Collector* c, string_view v) {
    if (!v.empty()) c->writes.emplace_back(v);
  }
};

TEST(StrFormat, FormatIntoOwnSink) {
  Collector collector;
  EXPECT_TRUE(Format(&collector, "%s-%d", "a", 1));
  ASSERT_EQ(collector.writes.size(), 1u);  // buffered into one write
  EXPECT_EQ(collector.writes[0], "a-1");
  // On failure the bytes made before it have reached the sink.
  Collector partial;
  // %s rejects the int 2, but "abc1" was made before that and is still delivered.
  EXPECT_FALSE(Format(&partial, "abc%d%s", 1, 2));
  ASSERT_EQ(partial.writes.size(), 1u);
  EXPECT_EQ(partial.writes[0], "abc1");
  std::string out;
  const FormatArg args[] = {FormatArg(1), FormatArg("x")};
  EXPECT_TRUE(FormatUntyped(FormatRawSink(&out), "%d%s", args));
  EXPECT_EQ(out, "1x");
  // The same arguments in the wrong order: %s meets the integer first, so the call fails at once.
  EXPECT_FALSE(FormatUntyped(FormatRawSink(&out), "%s%d", args));
}

// Integers against the C library over every conversion, flag, width and
// precision, for each integer width and signedness.
template <typename T>
void CompareIntegers(const char* length, const std::vector<T>& values) {
  // Includes pairs in which one flag overrides the other, such as '+' over ' ' and '-' over '0'.
  // With 5 widths and 7 precisions this gives 12 * 5 * 7 = 420 formats for each value and
  // conversion.
  const char* flag_sets[] = {"", "-", "+", " ", "#", "0", "-+", "+0", " 0", "#0", "-#", "+ #0"};
  const char* widths[] = {"", "1", "5", "12", "25"};
  // A lone "." is a precision of zero, the same as ".0".
  const char* precisions[] = {"", ".", ".0", ".1", ".3", ".10", ".22"};
  // Unsigned types skip d and i: StrFormat prints an argument in its own signedness, while C would
  // read it as signed.
  const char* convs = std::is_signed_v<T> ? "diouxX" : "ouxX";
  char expect[128];
  for (T v : values) {
    for (const char* flags : flag_sets) {
      for (const char* w : widths) {
        for (const char* p : precisions) {
          for (const char* c = convs; *c; ++c) {
            // Only the C format needs the length modifier; StrFormat goes by the type of v.
            std::string ours_fmt = std::string("%") + flags + w + p + *c;
            std::string c_fmt = std::string("%") + flags + w + p + length + *c;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
            std::snprintf(expect, sizeof expect, c_fmt.c_str(), v);
#pragma GCC diagnostic pop
            // The unary plus promotes v, so that a char-sized T would also be shown as a number.
            ASSERT_EQ(StrFormat(ours_fmt, v), expect) << c_fmt << " of " << +v;
          }
        }
      }
    }
  }
}

TEST(StrFormatOracle, Integers) {
#if defined(_WIN32)
  GTEST_SKIP() << "the C runtime's printf departs from the C standard (padding, flags, NaN signs)";
#endif
  CompareIntegers<int>("", {0, 1, -1, 7, -42, 255, 4096, INT_MAX, INT_MIN, 123456789});
  CompareIntegers<unsigned>("", {0u, 1u, 8u, 0xdeadbeefu, UINT_MAX});
  // The values reach past 32 bits on both sides of zero, where a conversion that narrowed its
  // argument would give a different text.
  CompareIntegers<long long>("ll", {0LL, -1LL, LLONG_MIN, LLONG_MAX, 1LL << 40, -123456789012LL});
  CompareIntegers<unsigned long long>("ll", {0ULL, ULLONG_MAX, 1ULL << 63, 0x0123456789abcdefULL});
  // %c against the C library (the '0' flag has no effect on %c here).
  char expect[16];
  // 0x141 does not fit in a byte. Its low 8 bits are 0x41, an 'A', and StrFormat must cut the
  // value down by itself, while the C call gets it already cast.
  for (int v : {65, 97, 0x141}) {
    for (const char* f : {"%c", "%3c", "%-3c"}) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
      std::snprintf(expect, sizeof expect, f, static_cast<unsigned char>(v));
#pragma GCC diagnostic pop
      EXPECT_EQ(StrFormat(f, v), expect) << f;
    }
  }
}

}  // namespace
}  // namespace keel
