/*
 * Tests the parser in three ways: tables of texts with the expected results, random and halfway
 * inputs compared with strtod, and direct checks of the big-integer arithmetic behind the exact
 * path. The edge-case table and the strtod comparison check values bit by bit, so that 0.0 and
 * -0.0 count as different. The random tests use fixed seeds and therefore repeat the same inputs
 * on each run.
 */
#include "keel/strings/charconv.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "gtest/gtest.h"
#include "keel/strings/internal/charconv_parse.h"
#include "keel/strings/numbers.h"

namespace keel {
namespace {

struct Parse {
  double value;
  int ec;
  size_t used;
};

Parse ParseText(const std::string& text, chars_format fmt = chars_format::general) {
  double v = 12345.0;  // sentinel: must stay on EINVAL
  from_chars_result r = from_chars(text.data(), text.data() + text.size(), v, fmt);
  return {v, r.ec, static_cast<size_t>(r.ptr - text.data())};
}

uint64_t Bits(double d) {
  uint64_t b;
  std::memcpy(&b, &d, 8);
  return b;
}

TEST(FromChars, EdgeCases) {
  const double kMax = std::numeric_limits<double>::max();
  struct Case {
    const char* text;
    chars_format fmt;
    double value;
    int ec;
    size_t used;
  };
  // Rows with 12345.0 expect the output to stay untouched. The last column shows where reading
  // stops: "1e" uses one byte because its exponent has no digits, "infinit" counts as "inf", and
  // "0x" ends before the x. 0x1.8p-1074 is a tie between 1 and 2 units of the smallest subnormal
  // and goes to the even 2. 2.4703282292062327e-324 and its neighbour ending in 8 straddle half of
  // that subnormal, so one underflows and the other rounds up.
  const Case cases[] = {
      {"1e400", chars_format::general, kMax, ERANGE, 5},
      {"-1e400", chars_format::general, -kMax, ERANGE, 6},
      {"1e-400", chars_format::general, 0.0, ERANGE, 6},
      {"0x1p-2", chars_format::general, 0.25, 0, 6},
      {"0x", chars_format::general, 0.0, 0, 1},
      {"0x", chars_format::scientific, 12345.0, EINVAL, 0},
      {"0xinf", chars_format::general, 0.0, 0, 1},
      {"1e", chars_format::general, 1.0, 0, 1},
      {"1e", chars_format::scientific, 12345.0, EINVAL, 0},
      {"1", chars_format::scientific, 12345.0, EINVAL, 0},
      {"1e5", chars_format::fixed, 1.0, 0, 1},
      {"1e5", chars_format::scientific, 1e5, 0, 3},
      {"1e+5x", chars_format::general, 1e5, 0, 4},
      {".5", chars_format::general, 0.5, 0, 2},
      {"5.", chars_format::general, 5.0, 0, 2},
      {".", chars_format::general, 12345.0, EINVAL, 0},
      {"", chars_format::general, 12345.0, EINVAL, 0},
      {"-", chars_format::general, 12345.0, EINVAL, 0},
      {"+1", chars_format::general, 12345.0, EINVAL, 0},
      {"inf", chars_format::general, HUGE_VAL, 0, 3},
      {"INFINITY", chars_format::general, HUGE_VAL, 0, 8},
      {"infinit", chars_format::general, HUGE_VAL, 0, 3},
      {"-Inf", chars_format::general, -HUGE_VAL, 0, 4},
      {"1.8p3", chars_format::hex, 12.0, 0, 5},
      {"A", chars_format::hex, 10.0, 0, 1},
      {"0x1.fffffffffffffp1023", chars_format::general, kMax, 0, 22},
      {"0x1p1024", chars_format::general, kMax, ERANGE, 8},
      {"0x1p-1074", chars_format::general, 0x1p-1074, 0, 9},
      {"0x1p-1076", chars_format::general, 0.0, ERANGE, 9},
      {"0x1.8p-1074", chars_format::general, 0x1p-1073, 0, 11},
      {"0x1.00000000000008p0", chars_format::general, 1.0, 0, 20},
      {"0x1.000000000000080001p0", chars_format::general, 1.0 + 0x1p-52, 0, 24},
      {"0.000000000000000000000000000001e30", chars_format::general, 1.0, 0, 35},
      {"00000123.4500000e-2", chars_format::general, 1.2345, 0, 19},
      {"2.2250738585072011e-308", chars_format::general, 0x0.fffffffffffffp-1022, 0, 23},
      {"4.9406564584124654e-324", chars_format::general, 0x1p-1074, 0, 23},
      {"2.4703282292062327e-324", chars_format::general, 0.0, ERANGE, 23},
      {"2.4703282292062328e-324", chars_format::general, 0x1p-1074, 0, 23},
      {"1.7976931348623158e308", chars_format::general, kMax, 0, 22},
      {"1.7976931348623159e308", chars_format::general, kMax, ERANGE, 22},
      {"0e999999999999", chars_format::general, 0.0, 0, 14},
  };
  for (const Case& c : cases) {
    Parse p = ParseText(c.text, c.fmt);
    EXPECT_EQ(p.ec, c.ec) << c.text;
    EXPECT_EQ(Bits(p.value), Bits(c.value)) << c.text << " gave " << p.value;
    EXPECT_EQ(p.used, c.used) << c.text;
  }
  EXPECT_TRUE(std::signbit(ParseText("-1e-400").value));
  EXPECT_TRUE(std::signbit(ParseText("-0").value));
}

TEST(FromChars, NanForms) {
  for (const char* t : {"nan", "NaN", "NaN(abc_1)", "nan()"}) {
    Parse p = ParseText(t);
    EXPECT_TRUE(std::isnan(p.value)) << t;
    EXPECT_EQ(p.used, strlen(t)) << t;
    EXPECT_FALSE(std::signbit(p.value));
  }
  // An unclosed tag, or one with a character such as '-', is left unread, so the three letters
  // alone are used.
  EXPECT_EQ(ParseText("nan(").used, 3u);
  EXPECT_EQ(ParseText("nan(a-b)").used, 3u);
  Parse neg = ParseText("-nan");
  EXPECT_TRUE(std::isnan(neg.value));
  EXPECT_TRUE(std::signbit(neg.value));
}

TEST(FromChars, TiesAndLongInputs) {
  // 1 + 2^-53, exactly: the midpoint between 1 and the next double.
  const std::string mid = "1.00000000000000011102230246251565404236316680908203125";
  // The exact midpoint goes to the even neighbour, 1.0; one non-zero digit after it, however far
  // out, tips the result upward.
  EXPECT_EQ(ParseText(mid).value, 1.0);
  EXPECT_EQ(ParseText(mid + "1").value, 1.0 + 0x1p-52);
  std::string long_text = mid;
  while (long_text.size() < 799) long_text += '0';
  // The deciding digit is the last of 800 characters, behind hundreds of zeros, so a parser that
  // forgot its dropped digits would see a tie.
  long_text += '1';
  ASSERT_EQ(long_text.size(), 800u);
  EXPECT_EQ(ParseText(long_text).value, 1.0 + 0x1p-52);
  std::string zeros_only = mid + std::string(800, '0');
  EXPECT_EQ(ParseText(zeros_only).value, 1.0);
  // A tie far beyond the 768th digit in the other direction.
  std::string below = "1.0000000000000001110223024625156540423631668090820312";
  // The midpoint's final 5 becomes 4 followed by 800 nines, a value just under it.
  below += "4" + std::string(800, '9');
  EXPECT_EQ(ParseText(below).value, 1.0);
}

TEST(FromChars, DigitLimitsAreRefused) {
  // A run of exactly the limit is refused, while one digit fewer is still parsed and merely
  // overflows.
  std::string big(strings_internal::kDecimalDigitLimit, '1');
  EXPECT_EQ(ParseText(big).ec, EINVAL);
  std::string frac = "0." + std::string(strings_internal::kDecimalDigitLimit, '0') + "1";
  EXPECT_EQ(ParseText(frac).ec, EINVAL);
  std::string hex = "0x" + std::string(strings_internal::kHexDigitLimit, 'f');
  Parse p = ParseText(hex);
  // The hex scan is refused, so the text reads as the 0 before the 'x'.
  EXPECT_EQ(p.used, 1u);
  std::string just_under(strings_internal::kDecimalDigitLimit - 1, '0');
  just_under = "1" + just_under.substr(1);
  EXPECT_EQ(ParseText(just_under).ec, ERANGE);
}

// Compares with the C library's correctly rounded strtod.
void ExpectMatchesStrtod(const std::string& text) {
  errno = 0;
  char* end = nullptr;
  double expect = std::strtod(text.c_str(), &end);
  Parse p = ParseText(text);
  ASSERT_EQ(p.used, static_cast<size_t>(end - text.c_str())) << text;
  // strtod gives infinity on overflow where from_chars gives the largest finite double and ERANGE.
  // Underflow needs no such case, as both give a zero or a subnormal; its error code is not
  // compared.
  if (std::isinf(expect)) {
    ASSERT_EQ(p.ec, ERANGE) << text;
    ASSERT_EQ(p.value, std::copysign(std::numeric_limits<double>::max(), expect)) << text;
    return;
  }
  ASSERT_EQ(Bits(p.value), Bits(expect)) << text;
}

TEST(FromChars, MatchesStrtodOnRandomDoubles) {
  std::mt19937_64 rng(1234);
  char buf[64];
  for (int i = 0; i < 200000; ++i) {
    uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, 8);
    if (!std::isfinite(d)) continue;
    // 1 to 20 digits after the point, so some texts are too short to identify d and others have
    // more digits than a double needs.
    int precision = static_cast<int>(rng() % 20) + 1;
    std::snprintf(buf, sizeof buf, "%.*e", precision, d);
    ExpectMatchesStrtod(buf);
    // %a writes the value exactly in hexadecimal, which covers the "0x" path.
    std::snprintf(buf, sizeof buf, "%a", d);
    ExpectMatchesStrtod(buf);
  }
}

TEST(FromChars, MatchesStrtodOnHalfwayAndEdgeInputs) {
  std::mt19937_64 rng(99);
  char buf[1200];
  for (int i = 0; i < 3000; ++i) {
    // The exact decimal text of a midpoint between two adjacent doubles,
    // itself and nudged up or down in its last digit, over every range.
    uint64_t bits = rng() & ~(uint64_t{1} << 63);
    // Keeps 54 low bits, so the exponent field is 0 to 3 and the values lie around the smallest
    // normal double.
    if (i % 4 == 0) bits &= (uint64_t{1} << 54) - 1;  // subnormal edge
    // Makes the exponent field 0x7fe or 0x7ff; the latter is not finite and is skipped below.
    if (i % 4 == 1) bits |= uint64_t{0x7fe} << 52;    // overflow edge
    double d;
    std::memcpy(&d, &bits, 8);
    if (!std::isfinite(d)) continue;
    double next = std::nextafter(d, HUGE_VAL);
    if (!std::isfinite(next)) continue;
    long double midpoint = (static_cast<long double>(d) + next) / 2;  // exact in x87
    // 1100 digits are more than such a midpoint has, so the text is exact and the excess is zeros,
    // stripped below.
    int n = std::snprintf(buf, sizeof buf, "%.1100Le", midpoint);
    std::string text(buf, n);
    size_t e = text.find('e');
    std::string digits = text.substr(0, e), exp = text.substr(e);
    while (digits.back() == '0') digits.pop_back();
    ExpectMatchesStrtod(digits + exp);
    ExpectMatchesStrtod(digits + "1" + exp);
    std::string lower = digits;
    size_t k = lower.size() - 1;
    while (lower[k] == '0' || lower[k] == '.') --k;
    // The digit is not zero, so the subtraction cannot borrow: 1.25 becomes 1.24, and the nines
    // after it bring it back to just under 1.25.
    lower[k] = static_cast<char>(lower[k] - 1);
    ExpectMatchesStrtod(lower + std::string(30, '9') + exp);
  }
  // 9007199254740993 is 2^53 + 1, a tie that goes to 2^53; 2.5e-324 lies just above half the
  // smallest subnormal and must not become zero.
  for (const char* t : {"1e308", "1.8e308", "1e-323", "3e-324", "2.5e-324", "1e-320",
                        "9007199254740993", "9007199254740992.5", "123456789012345678901234567890",
                        "0.1", "0.2", "0.3", "1e23", "8.589973e9", "2.2250738585072012e-308",
                        "7.3177701707893310e+15", "4.4501477170144023e-308"}) {
    ExpectMatchesStrtod(t);
  }
}

TEST(SimpleAtod, Cases) {
  struct Case {
    const char* text;
    bool ok;
    double value;
  };
  const Case cases[] = {
      {"1e400", true, HUGE_VAL}, {"-1e400", true, -HUGE_VAL},
      {"1e-400", true, 0.0},     {"0x", false, 0.0},
      {"0x1p-2", true, 0.25},    {"+1", true, 1.0},
      {"+-1", false, 0.0},       {"  2.5\t\n", true, 2.5},
      {"2.5x", false, 2.5},      {"", false, 0.0},
      {"abc", false, 0.0},       {"nan", true, std::numeric_limits<double>::quiet_NaN()},
  };
  for (const Case& c : cases) {
    // A starting value no case expects, which shows that the output is written even on failure;
    // "2.5x" fails but leaves 2.5.
    double v = 7;
    EXPECT_EQ(SimpleAtod(c.text, &v), c.ok) << c.text;
    if (std::isnan(c.value)) {
      EXPECT_TRUE(std::isnan(v));
    } else {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
  double v;
  ASSERT_TRUE(SimpleAtod("-1e-400", &v));
  EXPECT_TRUE(std::signbit(v));
}

TEST(BigUnsigned, Arithmetic) {
  using Big = strings_internal::BigUnsigned<84>;
  EXPECT_EQ(Big::FiveToTheNth(27).ToString(), "7450580596923828125");
  Big b(1);
  b.ShiftLeft(100);
  EXPECT_EQ(b.ToString(), "1267650600228229401496703205376");
  // Multiplying by 2^64 - 1 makes carries run across the number's words.
  b.MultiplyBy(uint64_t{0xFFFFFFFFFFFFFFFFULL});
  EXPECT_EQ(b.ToString(), "23384026197294446689991306723232298912998217482240");
  Big t(3);
  t.MultiplyByTenToTheNth(20);
  EXPECT_EQ(t.ToString(), "300000000000000000000");
  Big z(5);
  // Shifting by the full 84 * 32 bits pushes the value out entirely and must leave size 0, the
  // form of zero.
  z.ShiftLeft(84 * 32);
  EXPECT_EQ(z.size(), 0);
  EXPECT_EQ(Big::Compare(Big(5), Big(7)), -1);
}

}  // namespace
}  // namespace keel
