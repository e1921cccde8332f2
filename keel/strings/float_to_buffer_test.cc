#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "gtest/gtest.h"
#include "keel/strings/numbers.h"

namespace keel {
namespace {

std::string F(float f) {
  char buf[32];
  memset(buf, 'x', sizeof buf);
  numbers_internal::FloatToBuffer(f, buf);
  EXPECT_LT(strlen(buf), 21u);
  return buf;
}

TEST(FloatToBuffer, EdgeCases) {
  struct Case {
    float value;
    const char* text;
  };
  const Case cases[] = {
      {0.1f, "0.1"},
      {1.0f, "1"},
      {100.5f, "100.5"},
      {1.0f / 3, "0.33333334"},
      {16777216.0f, "16777216"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
      {std::numeric_limits<float>::max(), "3.4028235e+38"},
      {1e8f, "1e+08"},
      {0.0001f, "0.0001"},
      {12345.678f, "12345.678"},
      {-0.0f, "-0"},
      {0.0f, "0"},
      {1e-5f, "1e-05"},
      {123456789.0f, "1.2345679e+08"},
      {-2.5f, "-2.5"},
      {std::numeric_limits<float>::infinity(), "inf"},
      {-std::numeric_limits<float>::infinity(), "-inf"},
      {std::numeric_limits<float>::quiet_NaN(), "nan"},
      {1.0000001f, "1.0000001"},
  };
  for (const Case& c : cases) EXPECT_EQ(F(c.value), c.text) << c.text;
}

// Significant digits of a text as FloatToBuffer writes it.
int SignificantDigits(const std::string& s) {
  std::string m = s.substr(0, s.find('e'));
  int n = 0;
  bool started = false;
  for (char c : m) {
    if (c < '0' || c > '9') continue;
    if (c != '0') started = true;
    if (started) ++n;
  }
  // Trailing zeros of an integer are not significant.
  if (m.find('.') == std::string::npos) {
    for (size_t i = m.size(); i > 0 && m[i - 1] == '0'; --i) --n;
  }
  return n;
}

// The text reads back as the float and has at most nine digits. It is the
// midpoint of the float's rounding interval cut at the first digit where
// the bounds part, which is short but not always the shortest text.
void Check(float f) {
  std::string s = F(f);
  ASSERT_EQ(std::strtof(s.c_str(), nullptr), f) << s;
  ASSERT_LE(SignificantDigits(s), 9) << s;
}

TEST(FloatToBuffer, RoundTrips) {
  std::mt19937 rng(5);
  for (int i = 0; i < 1000000; ++i) {
    uint32_t bits = rng() & 0x7fffffff;
    float f;
    std::memcpy(&f, &bits, 4);
    if (!std::isfinite(f) || f == 0) continue;
    Check(f);
  }
  // Around every power of ten and the range boundaries.
  for (int k = -45; k <= 38; ++k) {
    float p = std::strtof(("1e" + std::to_string(k)).c_str(), nullptr);
    float f = p;
    for (int j = 0; j < 50; ++j) f = std::nextafter(f, 0.0f);
    for (int j = 0; j < 100 && std::isfinite(f); ++j, f = std::nextafter(f, INFINITY)) {
      if (f != 0) Check(f);
    }
  }
  for (uint32_t bits = 1; bits < 5000; ++bits) {
    float f;
    std::memcpy(&f, &bits, 4);
    Check(f);
  }
}

}  // namespace
}  // namespace keel
