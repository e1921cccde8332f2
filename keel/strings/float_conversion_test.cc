// Floating-point conversions: the edge cases, and the C library (which
// rounds correctly) as an oracle over every conversion, flag, width and
// precision and the whole exponent range.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "keel/strings/str_cat.h"
#include "keel/strings/str_format.h"

namespace keel {
namespace {

// Copying the bytes is the well-defined way to reinterpret them. Random bits spread over the whole
// exponent range and can also give infinities and NaNs, so callers filter out the NaNs.
double FromBits(uint64_t b) {
  double d;
  std::memcpy(&d, &b, 8);
  return d;
}

TEST(FloatFormat, EdgeCases) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double min_sub = std::numeric_limits<double>::denorm_min();
  struct Case {
    std::string got, expect;
  };
  // Exact ties go to the even digit: 0.5 gives 0, while 1.5 and 2.5 both give 2. 2.675 is no tie,
  // as the nearest double lies just below it, hence 2.67. In %a a carry stays in the leading
  // digit, so 1.5 at precision 0 is 0x2p+0 and not 0x1p+1. The 0 flag does not pad infinities with
  // zeros.
  const Case cases[] = {
      {StrFormat("%f", 1.5), "1.500000"},
      {StrFormat("%.0f", 0.5), "0"},
      {StrFormat("%.0f", 1.5), "2"},
      {StrFormat("%.0f", 2.5), "2"},
      {StrFormat("%.2f", 2.675), "2.67"},
      {StrFormat("%.20f", 0.1), "0.10000000000000000555"},
      {StrFormat("%#.0f", 3.0), "3."},
      {StrFormat("%08.3f", -3.14159), "-003.142"},
      {StrFormat("%e", 12345.678), "1.234568e+04"},
      {StrFormat("%.3e", 9.9996), "1.000e+01"},
      {StrFormat("%e", 0.0), "0.000000e+00"},
      {StrFormat("%.0e", 1.5), "2e+00"},
      {StrFormat("%#.0e", 1.5), "2.e+00"},
      {StrFormat("%g", 100000.0), "100000"},
      {StrFormat("%g", 1000000.0), "1e+06"},
      {StrFormat("%g", 0.0001), "0.0001"},
      {StrFormat("%g", 0.00001), "1e-05"},
      {StrFormat("%g", 0.0), "0"},
      {StrFormat("%#g", 1.0), "1.00000"},
      {StrFormat("%v", 0.5), "0.5"},
      {StrFormat("%a", 1.0), "0x1p+0"},
      {StrFormat("%a", 0.5), "0x1p-1"},
      {StrFormat("%.3a", 1.0), "0x1.000p+0"},
      {StrFormat("%A", 255.0), "0X1.FEP+7"},
      {StrFormat("%.0a", 1.5), "0x2p+0"},
      {StrFormat("%.1a", 1.9999), "0x2.0p+0"},
      {StrFormat("%a", min_sub), "0x0.0000000000001p-1022"},
      {StrFormat("%a", 0.0), "0x0p+0"},
      {StrFormat("%010a", 1.0), "0x00001p+0"},
      {StrFormat("%f", nan), "nan"},
      {StrFormat("%F", nan), "NAN"},
      {StrFormat("%+f", inf), "+inf"},
      {StrFormat("%05f", inf), "  inf"},
      {StrFormat("%-5f|", -inf), "-inf |"},
      {StrFormat("%f", -0.0), "-0.000000"},
      {StrFormat("%e", 1e100), "1.000000e+100"},
      {StrFormat("%e", 1e-100), "1.000000e-100"},
      {StrFormat("%g", 1e100), "1e+100"},
      {StrFormat("%.50e", 1.0), "1." + std::string(50, '0') + "e+00"},
      {StrFormat("%.17g", 0.1), "0.10000000000000001"},
      {StrFormat("%G", 1e-10), "1E-10"},
      {StrFormat("%+.3e", 0.0), "+0.000e+00"},
      {StrFormat("%d", 3) + StrCat(1.5), "31.5"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expect);
}

TEST(FloatFormat, ExactLongFixed) {
  char expect[2000];
  std::snprintf(expect, sizeof expect, "%f", 1e300);
  std::string got = StrFormat("%f", 1e300);
  EXPECT_EQ(got, expect);
  // 1e300 has 301 integer digits; the point and six decimals add 7.
  EXPECT_EQ(got.size(), 301u + 7u);
  const double min_sub = std::numeric_limits<double>::denorm_min();
  got = StrFormat("%.1100f", min_sub);
  std::snprintf(expect, sizeof expect, "%.1100f", min_sub);
  EXPECT_EQ(got, expect);
  // The leading "0." and 1100 decimals.
  ASSERT_EQ(got.size(), 1102u);
  // The exact expansion ends at the 1074th fraction digit.
  EXPECT_NE(got[2 + 1073], '0');
  EXPECT_EQ(got.find_first_not_of('0', 2 + 1074), std::string::npos);
  // The largest double is about 1.8e308, which has 309 integer digits.
  EXPECT_EQ(StrFormat("%f", std::numeric_limits<double>::max()).size(), 309u + 7u);
}

// Formats and values of the oracle run; the cases listed here are the
// ones where this formatter is defined to differ from the C library.
struct Divergence {
  const char* why;
  // Returns true for a format and value that the oracle run must leave out.
  bool (*applies)(const std::string& format, double value);
};
// The C library's %#g loses a digit when rounding carries into the next
// power of ten in exponent form ("%#.2g" of 99.5 gives "1.e+02"); '#'
// keeps P significant digits, so this formatter writes "1.0e+02".
bool AltGCarry(const std::string& format, double v) {
  char conv = format.back();
  // Zero, infinities and NaNs have no digits that could carry into a higher power of ten.
  if ((conv != 'g' && conv != 'G') || format.find('#') == std::string::npos || !std::isfinite(v) ||
      v == 0) {
    return false;
  }
  size_t dot = format.find('.');
  // Follows the precision rules of %g: none given means 6, a bare '.' reads as 0 because atoi
  // finds no digits, and 0 counts as 1.
  int p = dot == std::string::npos ? 6 : std::atoi(format.c_str() + dot + 1);
  if (p == 0) p = 1;
  char rounded[64], exact[64];
  // %e with p - 1 decimals rounds to the same p significant digits as %g, so its exponent is the
  // one after any carry. The 30 decimals below show the exponent before it.
  std::snprintf(rounded, sizeof rounded, "%.*e", p - 1, v);
  std::snprintf(exact, sizeof exact, "%.30e", v);
  int x_rounded = std::atoi(std::strchr(rounded, 'e') + 1);
  int x_exact = std::atoi(std::strchr(exact, 'e') + 1);
  // For 99.5 with p = 2 the exponents are 2 and 1, and 2 >= p selects exponent form, so the case
  // is left out. A carry that ends in fixed form is still compared.
  return x_rounded != x_exact && (x_rounded < -4 || x_rounded >= p);
}

// What these entries exclude is no longer checked against the C library, so each needs literal
// expectations of its own; AltGKeepsItsDigitsAfterACarry has them for this one.
const Divergence kDivergences[] = {
    {"%#g after a carry into the next power of ten", &AltGCarry},
};

bool Diverges(const std::string& format, double v) {
  for (const Divergence& d : kDivergences) {
    if (d.applies(format, v)) return true;
  }
  return false;
}

std::vector<double> OracleValues() {
  // Includes both signed zeros, ties such as 0.5 and 0.125, values just under a power of ten that
  // carry when rounded, the ends of the double range, and powers of two around 64 bits. 1e-5 and
  // 1e-4 lie on either side of the point where %g changes form.
  std::vector<double> v = {
      0.0,
      -0.0,
      1.0,
      -1.0,
      0.5,
      1.5,
      2.5,
      3.5,
      0.125,
      0.375,
      9.5,
      99.5,
      999.5,
      0.05,
      0.15,
      0.25,
      0.35,
      2.675,
      1e-5,
      1e-4,
      1e-3,
      0.1,
      0.2,
      0.3,
      1e15,
      1e16,
      1e17,
      1e21,
      1e22,
      1e23,
      123456789.0,
      9.999999999,
      0.99999999,
      9.9999999999999999e22,
      std::numeric_limits<double>::denorm_min(),
      std::numeric_limits<double>::min(),
      std::numeric_limits<double>::max(),
      -std::numeric_limits<double>::max(),
      std::numeric_limits<double>::epsilon(),
      1.0 / 3,
      2.0 / 3,
      M_PI,
      -M_E,
      std::numeric_limits<double>::infinity(),
      -std::numeric_limits<double>::infinity(),
      std::numeric_limits<double>::quiet_NaN(),
      -std::numeric_limits<double>::quiet_NaN(),
      0x1p-8,
      0x1p-9,
      0x1p63,
      0x1p64,
      0x1p65,
      0x1.fffffffffffffp63,
      0x1p-60,
      0x1p-64,
      0x1p-128,
      0x1p-129,
      0x1.8p-75,
      18446744073709551615.0,
      4503599627370496.5,
      0x1p75,
      0x1p76,
  };
  // A fixed seed gives each run and each calling test the same values.
  std::mt19937_64 rng(2024);
  for (int i = 0; i < 300; ++i) {
    double d = FromBits(rng());
    // The list above already holds a NaN of either sign.
    if (std::isnan(d)) continue;
    v.push_back(d);
  }
  // Steps through the binary exponents with a significand from 1 to 1.999; below -1022 the results
  // are subnormal.
  for (int e = -1074; e <= 1023; e += 7) v.push_back(std::ldexp(1.0 + (rng() % 1000) / 1000.0, e));
  // Eighths are exact in binary, so a fraction of .5 is a true tie at precision 0, .25 at 1 and
  // .125 at 2.
  for (int i = 0; i < 100; ++i) v.push_back(static_cast<double>(rng() % 100000) / 8);  // ties
  return v;
}

TEST(FloatFormatOracle, EveryConversionAgainstSnprintf) {
#if defined(_WIN32)
  GTEST_SKIP() << "the C runtime's printf departs from the C standard (padding, flags, NaN signs)";
#endif
  const char* flag_sets[] = {"", "-", "+", " ", "#", "0", "+0", "- #", "#0", "+ 0"};
  const char* widths[] = {"", "1", "8", "16", "30"};
  const char* precisions[] = {"",    ".",   ".0",  ".1",  ".2",  ".3", ".6",
                              ".10", ".17", ".25", ".39", ".40", ".60"};
  const char* convs = "fFeEgGaA";
  std::vector<char> expect(4096);
  size_t compared = 0;
  for (double v : OracleValues()) {
    for (const char* flags : flag_sets) {
      for (const char* w : widths) {
        for (const char* p : precisions) {
          for (const char* c = convs; *c; ++c) {
            std::string format = std::string("%") + flags + w + p + *c;
            // Infinities satisfy this as well, so their padding and signs under %f are left to
            // EdgeCases. A NaN compares false and runs with every flag and width.
            bool big_fixed = (*c == 'f' || *c == 'F') && std::fabs(v) > 1e30;
            if (big_fixed && (*w != '\0' || *flags != '\0')) continue;  // keeps the run short
            if (Diverges(format, v)) continue;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
            int n = std::snprintf(expect.data(), expect.size(), format.c_str(), v);
#pragma GCC diagnostic pop
            ASSERT_GE(n, 0);
            // A result of the buffer's size or more means snprintf cut the text, which would make
            // the expectation wrong.
            ASSERT_LT(static_cast<size_t>(n), expect.size());
            ASSERT_EQ(StrFormat(format, v), std::string(expect.data(), static_cast<size_t>(n)))
                << format << " of " << StrFormat("%a", v);
            ++compared;
          }
        }
      }
    }
  }
  // Fails if the skips above ever grow to swallow most of the run. Each value has 10 * 5 * 13 * 8
  // = 5200 combinations before skipping.
  EXPECT_GT(compared, 500000u);
}

TEST(FloatFormatOracle, LongPrecisionsOverTheExponentRange) {
  std::mt19937_64 rng(77);
  std::vector<char> expect(1 << 16);
  for (int i = 0; i < 3000; ++i) {
    double v = FromBits(rng());
    if (std::isnan(v)) continue;
    // 1074 decimals are enough to write any finite double exactly. A double has 13 hex digits
    // after the point, so %.16a and %.20a must pad with zeros.
    for (const char* f : {"%.1074f", "%.120e", "%.80g", "%.20a", "%.16a"}) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
      int n = std::snprintf(expect.data(), expect.size(), f, v);
#pragma GCC diagnostic pop
      ASSERT_EQ(StrFormat(f, v), std::string(expect.data(), static_cast<size_t>(n))) << f;
    }
  }
}

TEST(FloatFormat, AltGKeepsItsDigitsAfterACarry) {
  // Rounding to two digits carries 99.5 to 1.0e+02. The new exponent 2 is not below the precision
  // 2, so exponent form is used and both digits stay.
  EXPECT_EQ(StrFormat("%#.2g", 99.5), "1.0e+02");
  EXPECT_EQ(StrFormat("%#.3g", 999.5), "1.00e+03");
  EXPECT_EQ(StrFormat("%#.1g", 9.5), "1.e+01");
  // Here the carry gives exponent -1, which stays in fixed form with 2 - 1 + 1 = 2 decimals.
  EXPECT_EQ(StrFormat("%#.2g", 0.0995), "0.10");
}

TEST(FloatFormat, IntegersAsDoubles) {
  EXPECT_EQ(StrFormat("%.1f", 3), "3.0");
  EXPECT_EQ(StrFormat("%g", 1u << 31), "2.14748e+09");
  EXPECT_EQ(StrFormat("%a", 1), "0x1p+0");
  // Where char is signed this argument is -56; expecting 200 requires a char to be converted by
  // its unsigned value.
  EXPECT_EQ(StrFormat("%f", static_cast<char>(200)), "200.000000");
}

TEST(SixDigits, MatchesPercentG) {
#if defined(_WIN32)
  GTEST_SKIP() << "the C runtime's printf departs from the C standard (padding, flags, NaN signs)";
#endif
  char expect[64];
  // StrCat must agree with %g on the infinities, NaNs and signed zeros in this list too.
  for (double v : OracleValues()) {
    std::snprintf(expect, sizeof expect, "%g", v);
    EXPECT_EQ(StrCat(v), expect);
  }
}

}  // namespace
}  // namespace keel
