/*
 * Implements 128-bit division by shift and subtract, and decimal output on top of it. Both
 * operators run DivMod and keep one of its two results; Uint128ToString calls them once per digit.
 */
#include "keel/numeric/int128.h"

#include <ostream>

namespace keel {
namespace {

// The position of the highest set bit, counted from 1: 10 gives 4. Zero is handled apart because
// __builtin_clzll(0) is undefined.
int BitLength(uint128 v) {
  uint64_t hi = Uint128High64(v);
  if (hi != 0) return 128 - __builtin_clzll(hi);
  uint64_t lo = Uint128Low64(v);
  return lo == 0 ? 0 : 64 - __builtin_clzll(lo);
}

void DivMod(uint128 dividend, uint128 divisor, uint128* quotient, uint128* remainder) {
  if (dividend < divisor) {
    *quotient = 0;
    *remainder = dividend;
    return;
  }
  if (dividend == divisor) {
    *quotient = 1;
    *remainder = 0;
    return;
  }
  // The dividend is larger here, so the shift is not negative. For 13 / 3 it is 4 - 2 = 2: 12 is
  // subtracted once, 6 and 3 do not fit into the 1 left, so q is binary 100, or 4, remainder 1.
  int shift = BitLength(dividend) - BitLength(divisor);
  uint128 d = divisor << shift;
  uint128 q = 0;
  for (int i = 0; i <= shift; ++i) {
    q <<= 1;
    if (dividend >= d) {
      dividend -= d;
      q |= 1;
    }
    d >>= 1;
  }
  *quotient = q;
  *remainder = dividend;
}

}  // namespace

uint128 operator/(uint128 dividend, uint128 divisor) {
  uint128 q, r;
  DivMod(dividend, divisor, &q, &r);
  return q;
}

uint128 operator%(uint128 dividend, uint128 divisor) {
  uint128 q, r;
  DivMod(dividend, divisor, &q, &r);
  return r;
}

std::string Uint128ToString(uint128 v) {
  // The largest value has 39 digits, and no NUL is stored. Digits are filled in from the end, and
  // the do-while gives "0" for zero.
  char buf[40];
  char* p = buf + sizeof(buf);
  do {
    *--p = static_cast<char>('0' + static_cast<int>(Uint128Low64(v % 10)));
    v /= 10;
  } while (v);
  return std::string(p, buf + sizeof(buf));
}

std::ostream& operator<<(std::ostream& os, uint128 v) { return os << Uint128ToString(v); }

}  // namespace keel
