// Shortest round-trip text of a 32-bit float.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "keel/strings/numbers.h"

namespace keel {
namespace numbers_internal {
namespace {

struct FloatRow {
  double threshold;  // 10^k rounded to a float
  double scale;      // 10^(10-k)
  char text[5];      // "e-45" ... "e+39"
};

#include "keel/strings/internal/float_rows.inc"

constexpr uint64_t kPow10[] = {
    1ULL,           10ULL,           100ULL,          1000ULL,      10000ULL,
    100000ULL,      1000000ULL,      10000000ULL,     100000000ULL, 1000000000ULL,
    10000000000ULL, 100000000000ULL, 1000000000000ULL};

// Adds one to the decimal digits in [begin, end) (a carry out of the
// first digit is dropped; it cannot happen for bounds a float produces).
void Increment(char* begin, char* end) {
  for (char* p = end; p > begin;) {
    --p;
    if (*p == '9') {
      *p = '0';
    } else {
      ++*p;
      return;
    }
  }
}

// lo and hi are the scaled bounds (below 10^11, read as 11 digits, the
// first of weight 10^10). Writes the digits of their midpoint rounded at
// the first digit where they part, at most 10 of them; returns the end.
char* ShortestDigitsBetween(double lo, double hi, char* out) {
  uint64_t upper = static_cast<uint64_t>(hi - 0x1p-10);
  uint64_t lower = static_cast<uint64_t>(lo + (hi - static_cast<double>(upper)));
  if (upper >= kPow10[11]) upper = kPow10[11] - 1;
  if (lower > upper) lower = upper;
  char* const start = out;
  for (int pair = 0; pair < 5; ++pair) {
    const int r = 9 - 2 * pair;  // weight of the pair's lower digit
    uint32_t lp = static_cast<uint32_t>((lower / kPow10[r]) % 100);
    uint32_t up = static_cast<uint32_t>((upper / kPow10[r]) % 100);
    if (pair < 4 && lp == up) {
      PutTwoDigits(lp, out);
      out += 2;
      continue;
    }
    const uint64_t rl = lower % kPow10[r + 2];
    const uint64_t ru = upper % kPow10[r + 2];
    if (lp / 10 != up / 10) {
      uint64_t d = (rl + ru + kPow10[r + 1]) / (2 * kPow10[r + 1]);
      *out++ = static_cast<char>('0' + d);
    } else {
      uint64_t d = (rl + ru + kPow10[r]) / (2 * kPow10[r]);
      if (d >= 100) {
        Increment(start, out);
        d -= 100;
      }
      PutTwoDigits(static_cast<uint32_t>(d), out);
      out += 2;
    }
    return out;
  }
  return out;
}

}  // namespace

char* FloatToBuffer(float value, char* buffer) {
  char* p = buffer;
  if (std::isnan(value)) {
    std::memcpy(p, "nan", 4);
    return buffer;
  }
  if (value == 0) {
    std::memcpy(p, std::signbit(value) ? "-0" : "0", std::signbit(value) ? 3 : 2);
    return buffer;
  }
  if (value < 0) {
    *p++ = '-';
    value = -value;
  }
  if (std::isinf(value)) {
    std::memcpy(p, "inf", 4);
    return buffer;
  }
  // Every real in (lo, hi) reads back as value.
  const double x = value;
  const double below = std::nextafter(value, 0.0f);
  const double lo = (x + below) / 2;
  const double hi = x + (x - lo);

  if (x >= 1 && x < 1e8) {
    const uint32_t i = static_cast<uint32_t>(x);
    p = FastIntToBuffer(i, p);
    const double di = static_cast<double>(i);
    if (lo < di && di < hi) return buffer;
    *p++ = '.';
    p = ShortestDigitsBetween((lo - di) * 1e11, (hi - di) * 1e11, p);
    *p = '\0';
    return buffer;
  }
  if (value >= 0.0001f && x < 1) {
    double scale;
    if (value >= 0.1f) {
      std::memcpy(p, "0.", 2);
      p += 2;
      scale = 1e11;
    } else if (value >= 0.01f) {
      std::memcpy(p, "0.0", 3);
      p += 3;
      scale = 1e12;
    } else if (value >= 0.001f) {
      std::memcpy(p, "0.00", 4);
      p += 4;
      scale = 1e13;
    } else {
      std::memcpy(p, "0.000", 5);
      p += 5;
      scale = 1e14;
    }
    p = ShortestDigitsBetween(lo * scale, hi * scale, p);
    *p = '\0';
    return buffer;
  }
  // Exponent form: the row of the largest threshold not above x.
  const FloatRow* rows = x < 1 ? kSmallRows : kLargeRows;
  size_t count = x < 1 ? std::size(kSmallRows) : std::size(kLargeRows);
  size_t lo_index = 0, hi_index = count;  // rows[lo_index].threshold <= x
  while (hi_index - lo_index > 1) {
    size_t mid = (lo_index + hi_index) / 2;
    if (rows[mid].threshold <= x) {
      lo_index = mid;
    } else {
      hi_index = mid;
    }
  }
  const FloatRow& row = rows[lo_index];
  char* end = ShortestDigitsBetween(lo * row.scale, hi * row.scale, p + 1);
  p[0] = p[1];
  if (end - (p + 1) == 1) {
    end = p + 1;
  } else {
    p[1] = '.';
  }
  std::memcpy(end, row.text, 4);
  end[4] = '\0';
  return buffer;
}

}  // namespace numbers_internal
}  // namespace keel
