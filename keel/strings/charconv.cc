/*
 * Converts text to the nearest double. from_chars takes the sign, picks a decimal or hexadecimal
 * scan and hands the parsed mantissa and exponent to EncodeResult, which settles infinities, NaNs
 * and zeros and passes the rest to EncodeHex or EncodeDecimal. Decimal values go through up to
 * three stages: EiselLemire, a rounded table product, and an exact big-integer comparison when the
 * product cannot decide. SimpleAtod sits on top, requiring the whole trimmed text to be used and
 * turning overflow into infinity.
 */
#include "keel/strings/charconv.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "keel/strings/ascii.h"
#include "keel/strings/internal/charconv_parse.h"
#include "keel/strings/numbers.h"

namespace keel {
namespace {

#include "keel/strings/internal/pow10_table.inc"

using strings_internal::BigUnsigned;
using strings_internal::FloatType;
using strings_internal::ParsedFloat;
using u128 = unsigned __int128;

constexpr uint64_t kMantissaMask = (uint64_t{1} << 52) - 1;
constexpr int kMinBinaryExponent = -1074;  // of the lowest bit of a subnormal
constexpr int kMaxBinaryExponent = 971;    // of the lowest bit of the largest double

inline int BitLength(u128 v) {
  uint64_t hi = static_cast<uint64_t>(v >> 64);
  if (hi != 0) return 128 - __builtin_clzll(hi);
  uint64_t lo = static_cast<uint64_t>(v);
  return lo == 0 ? 0 : 64 - __builtin_clzll(lo);
}

inline double FromBits(uint64_t bits) {
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

inline double Signed(double d, bool negative) { return negative ? -d : d; }

// m * 2^e with m < 2^53 (a subnormal when m < 2^52; e is then -1074).
inline double Assemble(uint64_t m, int e, bool negative) {
  // A subnormal's bits are m itself, with exponent field 0. Otherwise 1075 is the bias 1023 plus
  // the 52 fraction bits: 1.0 is 2^52 * 2^-52, and -52 + 1075 = 1023.
  uint64_t bits =
      m < (uint64_t{1} << 52) ? m : (static_cast<uint64_t>(e + 1075) << 52) | (m & kMantissaMask);
  if (negative) bits |= uint64_t{1} << 63;
  return FromBits(bits);
}

// Rounds value >> shift to nearest: above half up, below half down, an
// exact half to even when the input is exact and up when it is not. When
// the input is inexact and the dropped bits are one below half, the true
// value may lie on either side: *output_exact becomes false.
uint64_t ShiftRightAndRound(u128 value, int shift, bool input_exact, bool* output_exact) {
  if (shift <= 0) {
    *output_exact = input_exact;
    return static_cast<uint64_t>(value << -shift);
  }
  if (shift >= 128) {
    *output_exact = true;
    return 0;
  }
  *output_exact = true;
  const u128 mask = (u128{1} << shift) - 1;
  const u128 halfway = u128{1} << (shift - 1);
  const u128 dropped = value & mask;
  uint64_t result = static_cast<uint64_t>(value >> shift);
  if (dropped > halfway) return result + 1;
  if (dropped == halfway) {
    // With shift 3, an exact 20 (2.5) stays at 2 and an exact 12 (1.5) goes to 2. An inexact 20
    // stands for slightly more than 2.5 and becomes 3.
    if ((result & 1) != 0 || !input_exact) ++result;
    return result;
  }
  if (!input_exact && dropped == halfway - 1) *output_exact = false;
  return result;
}

// Whether the exact decimal value lies above the point halfway between
// m * 2^e and (m + 1) * 2^e (on it: whether m is odd).
bool MustRoundUp(uint64_t m, int e, const ParsedFloat& parsed) {
  BigUnsigned<84> exact;
  const int d = exact.ReadFloatMantissa(parsed, strings_internal::kMaxExactDigits);
  // Compares digits * 10^d with (2m + 1) * 2^(e - 1). Each power of five or two is multiplied into
  // whichever side keeps both numbers whole, so the comparison has no rounding.
  BigUnsigned<84> halfway(2 * m + 1);
  const int half_exp2 = e - 1;
  if (d >= 0) {
    exact.MultiplyByFiveToTheNth(d);
  } else {
    halfway.MultiplyByFiveToTheNth(-d);
  }
  if (d > half_exp2) {
    exact.ShiftLeft(d - half_exp2);
  } else {
    halfway.ShiftLeft(half_exp2 - d);
  }
  int cmp = BigUnsigned<84>::Compare(exact, halfway);
  if (cmp != 0) return cmp > 0;
  return (m & 1) != 0;
}

// One or two 64x64 multiplications; false when they cannot settle the
// rounding or the result is not a normal double.
bool EiselLemire(uint64_t mantissa, int q, bool negative, double* out) {
  const int l = __builtin_clzll(mantissa);
  const uint64_t man = mantissa << l;
  const int index = q - kPow10TableMinQ;
  u128 product = static_cast<u128>(man) * kPow10High[index];
  uint64_t upper = static_cast<uint64_t>(product >> 64);
  uint64_t lower = static_cast<uint64_t>(product);
  // The table entry is cut to 64 bits, so the true product may be larger by less than man. That
  // matters when the nine bits below the kept ones are all set and adding man would carry; the low
  // half of the entry then refines the product.
  if ((upper & 0x1FF) == 0x1FF && lower + man < lower) {
    u128 second = static_cast<u128>(man) * kPow10Low[index];
    uint64_t merged_lower = lower + static_cast<uint64_t>(second >> 64);
    uint64_t merged_upper = upper + (merged_lower < lower ? 1 : 0);
    if ((merged_upper & 0x1FF) == 0x1FF && merged_lower + man < merged_lower) return false;
    upper = merged_upper;
    lower = merged_lower;
  }
  const int t = static_cast<int>(upper >> 63);
  uint64_t c = upper >> (9 + t);
  // c holds 53 bits plus a rounding bit. This pattern looks like a tie above an even mantissa,
  // which could also be slightly more than a tie, so the slower path decides. When c & 3 is 3,
  // both readings round up.
  if (lower == 0 && (upper & 0x1FF) == 0 && (c & 3) == 1) return false;
  c += c & 1;
  // For mantissa 1 and q 0, l is 63 and t is 0, giving 0 - 63 + 1086 = 1023, the field of 1.0.
  int exponent_field = static_cast<int>((int64_t{217706} * q) >> 16) - l + 1086 + t;
  if (c >= (uint64_t{1} << 54)) ++exponent_field;
  const uint64_t m = (c >> 1) & kMantissaMask;
  if (exponent_field < 1 || exponent_field > 2046) return false;
  uint64_t bits = (static_cast<uint64_t>(exponent_field) << 52) | m;
  if (negative) bits |= uint64_t{1} << 63;
  *out = FromBits(bits);
  return true;
}

void EncodeHex(const ParsedFloat& pf, bool negative, double* value, int* ec) {
  u128 mantissa = pf.mantissa;
  int e = pf.exponent;
  int shift = BitLength(mantissa) - 53;
  // Drops extra bits so the exponent never falls below the subnormal one. Mantissa 1 with e =
  // -1074 would ask for shift -52; the limit makes it 0 and m stays 1.
  if (e + shift < kMinBinaryExponent) shift = kMinBinaryExponent - e;
  // Dropped digits set the lowest bit, so a tie cannot occur falsely.
  bool exact;
  uint64_t m = ShiftRightAndRound(mantissa, shift, true, &exact);
  int exp2 = e + shift;
  if (m == (uint64_t{1} << 53)) {
    m >>= 1;
    ++exp2;
  }
  if (exp2 > kMaxBinaryExponent) {
    *value = Signed(std::numeric_limits<double>::max(), negative);
    *ec = ERANGE;
    return;
  }
  if (m == 0) {
    *value = Signed(0.0, negative);
    *ec = ERANGE;
    return;
  }
  *value = Assemble(m, exp2, negative);
}

void EncodeDecimal(const ParsedFloat& pf, bool negative, double* value, int* ec) {
  const bool truncated = pf.subrange_begin != nullptr;
  const int q = pf.exponent;
  if (q < kPow10TableMinQ) {
    *value = Signed(0.0, negative);
    *ec = ERANGE;
    return;
  }
  if (q > kPow10TableMaxQ) {
    *value = Signed(std::numeric_limits<double>::max(), negative);
    *ec = ERANGE;
    return;
  }
  // A truncated mantissa is skipped here because EiselLemire treats it as exact.
  if (!truncated && EiselLemire(pf.mantissa, q, negative, value)) return;

  // The product's lowest bit has the binary exponent floor(q log2 10) - 63.
  u128 product = static_cast<u128>(pf.mantissa) * kPow10High[q - kPow10TableMinQ];
  int exp2 = static_cast<int>((int64_t{217706} * q) >> 16) - 63;
  bool exact = true;
  auto cut_to = [&](int bits) {
    int bl = BitLength(product);
    if (bl > bits) {
      product >>= bl - bits;
      exp2 += bl - bits;
    }
    exact = false;
  };
  if (truncated) cut_to(58);
  // 5^27 is the largest power of five below 2^64, so a 64-bit entry cannot hold the powers outside
  // 0 to 27 exactly.
  if (q < 0 || q > 27) cut_to(63);
  int shift = BitLength(product) - 53;
  if (exp2 + shift < kMinBinaryExponent) shift = kMinBinaryExponent - exp2;
  bool output_exact;
  uint64_t m = ShiftRightAndRound(product, shift, exact, &output_exact);
  int e = exp2 + shift;
  if (!output_exact && MustRoundUp(m, e, pf)) ++m;
  // Rounding up may reach 2^53; halving loses nothing, and the range check must follow because
  // this can push the largest double out of range.
  if (m == (uint64_t{1} << 53)) {
    m >>= 1;
    ++e;
  }
  if (e > kMaxBinaryExponent) {
    *value = Signed(std::numeric_limits<double>::max(), negative);
    *ec = ERANGE;
    return;
  }
  if (m == 0) {
    *value = Signed(0.0, negative);
    *ec = ERANGE;
    return;
  }
  *value = Assemble(m, e, negative);
}

void EncodeResult(const ParsedFloat& pf, bool hex, bool negative, double* value, int* ec) {
  switch (pf.type) {
    case FloatType::kInfinity:
      *value = Signed(std::numeric_limits<double>::infinity(), negative);
      return;
    case FloatType::kNan: {
      char tag[128] = {};
      if (pf.subrange_begin != nullptr) {
        // At most 127 bytes are copied, which leaves the terminating zero that std::nan needs.
        size_t n = std::min<size_t>(static_cast<size_t>(pf.subrange_end - pf.subrange_begin), 127);
        std::memcpy(tag, pf.subrange_begin, n);
      }
      *value = std::copysign(std::nan(tag), negative ? -1.0 : 1.0);
      return;
    }
    case FloatType::kNumber:
      break;
  }
  // A written zero is no underflow, so 0e999999999999 gives 0 without ERANGE; it must also not
  // reach the leading-zero count.
  if (pf.mantissa == 0) {
    *value = Signed(0.0, negative);
    return;
  }
  if (hex) {
    EncodeHex(pf, negative, value, ec);
  } else {
    EncodeDecimal(pf, negative, value, ec);
  }
}

}  // namespace

from_chars_result from_chars(const char* first, const char* last, double& value, chars_format fmt) {
  from_chars_result result{first, 0};
  const char* p = first;
  bool negative = false;
  if (p < last && *p == '-') {
    negative = true;
    ++p;
  }
  const bool hex_format = (fmt & chars_format::hex) == chars_format::hex;
  if (!hex_format && last - p >= 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    ParsedFloat pf = strings_internal::ParseFloat<16>(p + 2, last, fmt);
    // No hexadecimal number follows, as in "0x" or "0xinf". The text then reads as the 0 alone,
    // ending before the x, unless an exponent is required.
    if (pf.end == nullptr || pf.type != FloatType::kNumber) {
      if ((fmt & chars_format::general) == chars_format::scientific) {
        result.ec = EINVAL;
        return result;
      }
      value = Signed(0.0, negative);
      result.ptr = p + 1;
      return result;
    }
    result.ptr = pf.end;
    EncodeResult(pf, true, negative, &value, &result.ec);
    return result;
  }
  ParsedFloat pf = hex_format ? strings_internal::ParseFloat<16>(p, last, fmt)
                              : strings_internal::ParseFloat<10>(p, last, fmt);
  if (pf.end == nullptr) {
    result.ec = EINVAL;
    return result;
  }
  result.ptr = pf.end;
  EncodeResult(pf, hex_format, negative, &value, &result.ec);
  return result;
}

bool SimpleAtod(string_view text, double* out) {
  *out = 0.0;
  text = StripAsciiWhitespace(text);
  if (!text.empty() && text[0] == '+') {
    text.remove_prefix(1);
    // from_chars accepts a minus itself, so "+-1" has to be refused here.
    if (!text.empty() && text[0] == '-') return false;
  }
  const char* end = text.data() + text.size();
  from_chars_result r = from_chars(text.data(), end, *out, chars_format::general);
  if (r.ec == EINVAL) return false;
  if (r.ptr != end) return false;
  if (r.ec == ERANGE) {
    // ERANGE also covers underflow. Overflow left the largest finite double, far above 1, while a
    // value of ±0 fails both tests and keeps its sign.
    if (*out > 1.0) {
      *out = std::numeric_limits<double>::infinity();
    } else if (*out < -1.0) {
      *out = -std::numeric_limits<double>::infinity();
    }
  }
  return true;
}

}  // namespace keel
