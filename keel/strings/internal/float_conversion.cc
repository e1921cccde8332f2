// f F e E g G a A of the printf engine. Every conversion is exact and
// rounds half to even, independent of the C library and its locale: fixed
// notation with big integers on the stack for the long cases; exponent
// notation in 64-bit fixed point within 2^-8 .. 2^64 and up to 39 digits,
// else from the exact digits; hexadecimal exact or rounded to the digits
// asked for.
#include "keel/strings/internal/float_conversion.h"

#include <cmath>
#include <cstring>
#include <string>

#include "keel/strings/numbers.h"

namespace keel {
namespace str_format_internal {
namespace {

using Conv = FormatConversionCharInternal;
using u128 = unsigned __int128;

inline bool IsUpper(Conv c) { return c == Conv::F || c == Conv::E || c == Conv::G || c == Conv::A; }

// m * 2^e with m the 53-bit integer mantissa (0 for zero).
inline void Decompose(double v, uint64_t* m, int* e) {
  int exp;
  double frac = std::frexp(v, &exp);
  *m = static_cast<uint64_t>(std::ldexp(frac, 53));
  *e = *m == 0 ? 0 : exp - 53;
}

// Sign, text, trailing zeros and exponent text, padded to the width: the
// zero padding goes after the sign and the first `prefix_len` bytes.
void FinalPrint(string_view sign, string_view text, size_t prefix_len, size_t trailing_zeros,
                string_view exponent, FormatConversionSpecImpl spec, FormatSinkImpl* sink) {
  size_t total = sign.size() + text.size() + trailing_zeros + exponent.size();
  size_t width = spec.width > 0 ? static_cast<size_t>(spec.width) : 0;
  size_t pad = width > total ? width - total : 0;
  if (pad != 0 && !spec.has_left_flag() && !spec.has_zero_flag()) sink->Append(pad, ' ');
  sink->Append(sign);
  if (pad != 0 && !spec.has_left_flag() && spec.has_zero_flag()) {
    sink->Append(text.substr(0, prefix_len));
    sink->Append(pad, '0');
    sink->Append(text.substr(prefix_len));
  } else {
    sink->Append(text);
  }
  sink->Append(trailing_zeros, '0');
  sink->Append(exponent);
  if (pad != 0 && spec.has_left_flag()) sink->Append(pad, ' ');
}

// Sign and text padded: spaces after with '-', zeros between sign and text
// with '0', else spaces before the sign.
void PrintPaddedNumber(string_view sign, string_view text, FormatConversionSpecImpl spec,
                       FormatSinkImpl* sink) {
  FinalPrint(sign, text, 0, 0, string_view(), spec, sink);
}

// Padding around a text of known length that is then streamed.
struct Padding {
  size_t left_spaces = 0, zeros = 0, right_spaces = 0;
};
Padding ComputePadding(size_t total, FormatConversionSpecImpl spec) {
  Padding p;
  size_t width = spec.width > 0 ? static_cast<size_t>(spec.width) : 0;
  size_t pad = width > total ? width - total : 0;
  if (spec.has_left_flag()) {
    p.right_spaces = pad;
  } else if (spec.has_zero_flag()) {
    p.zeros = pad;
  } else {
    p.left_spaces = pad;
  }
  return p;
}

// Adds one to the last digit of [begin, end), carrying leftwards over '9's
// and the '.'; the caller leaves a spare '0' before the digits.
void RoundUp(char* begin, char* end) {
  for (char* p = end; p > begin;) {
    --p;
    if (*p == '.') continue;
    if (*p == '9') {
      *p = '0';
      continue;
    }
    ++*p;
    return;
  }
}

char LastDigit(const char* begin, const char* end) {
  for (const char* p = end; p > begin;) {
    --p;
    if (*p != '.') return *p;
  }
  return '0';
}

// Decimal digits of a 128-bit value, written backwards from `end`.
char* U128Digits(u128 v, char* end) {
  while (v > UINT64_MAX) {
    u128 q = v / 1000000000000000000ULL;
    uint64_t r = static_cast<uint64_t>(v - q * 1000000000000000000ULL);
    for (int i = 0; i < 18; ++i) {
      *--end = static_cast<char>('0' + r % 10);
      r /= 10;
    }
    v = q;
  }
  uint64_t w = static_cast<uint64_t>(v);
  do {
    *--end = static_cast<char>('0' + w % 10);
    w /= 10;
  } while (w != 0);
  return end;
}

// The integer m * 2^e (e >= 0, m > 0) in base-10^9 chunks, least
// significant first; returns how many (at most kMaxChunks).
constexpr int kMaxChunks = 40;
int DecimalChunks(uint64_t m, int e, uint32_t* chunks) {
  uint32_t words[kMaxChunks] = {};
  const int word = e / 32, bit = e % 32;
  u128 shifted = static_cast<u128>(m) << bit;
  words[word] = static_cast<uint32_t>(shifted);
  words[word + 1] = static_cast<uint32_t>(shifted >> 32);
  words[word + 2] = static_cast<uint32_t>(shifted >> 64);
  int size = word + 3;
  while (size > 0 && words[size - 1] == 0) --size;
  int nchunks = 0;
  while (size > 0) {
    uint64_t rem = 0;
    for (int i = size - 1; i >= 0; --i) {
      uint64_t cur = (rem << 32) | words[i];
      words[i] = static_cast<uint32_t>(cur / 1000000000);
      rem = cur % 1000000000;
    }
    chunks[nchunks++] = static_cast<uint32_t>(rem);
    while (size > 0 && words[size - 1] == 0) --size;
  }
  return nchunks;
}

// Fixed notation of an integer too long for 128 bits: the big integer in
// base 10^9 chunks, streamed after the padding.
void FormatFPositiveExpSlow(uint64_t m, int e, size_t precision, string_view sign,
                            FormatConversionSpecImpl spec, FormatSinkImpl* sink) {
  uint32_t chunks[kMaxChunks];
  const int nchunks = DecimalChunks(m, e, chunks);
  char first[16];
  size_t first_len =
      static_cast<size_t>(numbers_internal::FastIntToBuffer(chunks[nchunks - 1], first) - first);
  const bool dot = precision > 0 || spec.has_alt_flag();
  size_t total =
      sign.size() + first_len + 9 * static_cast<size_t>(nchunks - 1) + (dot ? 1 : 0) + precision;
  Padding pad = ComputePadding(total, spec);
  sink->Append(pad.left_spaces, ' ');
  sink->Append(sign);
  sink->Append(pad.zeros, '0');
  sink->Append(string_view(first, first_len));
  for (int i = nchunks - 2; i >= 0; --i) {
    char nine[16];
    char* end = numbers_internal::FastIntToBuffer(chunks[i] + 1000000000u, nine);
    sink->Append(string_view(end - 9, 9));
  }
  if (dot) sink->Append(string_view(".", 1));
  sink->Append(precision, '0');
  sink->Append(pad.right_spaces, ' ');
}

// Fixed notation below 2^-75: the fraction as a big binary fraction,
// multiplied by 10 per digit; digits are held back while '9's follow so a
// later round-up can still carry into them.
void FormatFNegativeExpSlow(uint64_t m, int e, size_t precision, string_view sign,
                            FormatConversionSpecImpl spec, FormatSinkImpl* sink) {
  constexpr int kWords = 40;
  uint32_t words[kWords] = {};
  const int n = (-e + 31) / 32;  // words of fraction bits
  const int shift = 32 * n + e;  // m << shift is the fraction in units of 2^(-32n)
  u128 shifted = static_cast<u128>(m) << shift;
  for (int i = 0; i < 3 && i < n; ++i) words[i] = static_cast<uint32_t>(shifted >> (32 * i));
  int low = 0;
  auto next_digit = [&]() {
    uint64_t carry = 0;
    for (int i = low; i < n; ++i) {
      uint64_t t = static_cast<uint64_t>(words[i]) * 10 + carry;
      words[i] = static_cast<uint32_t>(t);
      carry = t >> 32;
    }
    while (low < n && words[low] == 0) ++low;
    return static_cast<int>(carry);
  };
  const bool dot = precision > 0 || spec.has_alt_flag();
  Padding pad = ComputePadding(sign.size() + 1 + (dot ? 1 : 0) + precision, spec);
  sink->Append(pad.left_spaces, ' ');
  sink->Append(sign);
  sink->Append(pad.zeros, '0');
  sink->Append(string_view("0", 1));
  if (dot) sink->Append(string_view(".", 1));

  int held = -1;
  size_t nines = 0;
  size_t produced = 0;
  auto emit = [&](int digit, size_t count_after, char after) {
    if (digit >= 0) {
      char c = static_cast<char>('0' + digit);
      sink->Append(string_view(&c, 1));
    }
    sink->Append(count_after, after);
  };
  while (produced < precision && low < n) {
    int d = next_digit();
    ++produced;
    if (held < 0) {
      held = d;
    } else if (d == 9) {
      ++nines;
    } else {
      emit(held, nines, '9');
      held = d;
      nines = 0;
    }
  }
  if (produced == precision && low < n && held >= 0) {
    int d = next_digit();
    bool rest = low < n;
    if (d > 5 || (d == 5 && (rest || (held & 1) != 0 || nines > 0))) {
      emit(held + 1, nines, '0');
    } else {
      emit(held, nines, '9');
    }
  } else {
    emit(held, nines, '9');
  }
  sink->Append(precision - produced, '0');
  sink->Append(pad.right_spaces, ' ');
}

void FormatF(double v, string_view sign, size_t precision, FormatConversionSpecImpl spec,
             FormatSinkImpl* sink) {
  uint64_t m;
  int e;
  Decompose(v, &m, &e);
  if (e > 75) {
    FormatFPositiveExpSlow(m, e, precision, sign, spec, sink);
    return;
  }
  if (e < -128) {
    FormatFNegativeExpSlow(m, e, precision, sign, spec, sink);
    return;
  }
  // A spare '0', up to 39 integer digits, '.', up to 128 fraction digits.
  char buf[200];
  char* const int_end = buf + 48;
  char* begin;
  if (e >= 0) {
    begin = U128Digits(static_cast<u128>(m) << e, int_end);
  } else {
    begin = U128Digits(e < -63 ? 0 : m >> -e, int_end);
  }
  *--begin = '0';  // the spare leading digit
  char* p = int_end;
  *p++ = '.';
  size_t produced = 0;
  if (e < 0) {
    bool round_up = false;
    char* digits_end;
    if (e >= -64) {
      uint64_t frac = e == -64 ? m : m << (64 + e);
      while (produced < precision && frac != 0) {
        u128 t = static_cast<u128>(frac) * 10;
        *p++ = static_cast<char>('0' + static_cast<int>(t >> 64));
        frac = static_cast<uint64_t>(t);
        ++produced;
      }
      digits_end = p;
      if (frac != 0) {
        constexpr uint64_t kHalf = uint64_t{1} << 63;
        round_up = frac > kHalf || (frac == kHalf && ((LastDigit(begin, digits_end) - '0') & 1));
      }
    } else {
      u128 frac = static_cast<u128>(m) << (128 + e);
      while (produced < precision && frac != 0) {
        uint64_t hi = static_cast<uint64_t>(frac >> 64), lo = static_cast<uint64_t>(frac);
        u128 lo_prod = static_cast<u128>(lo) * 10;
        u128 hi_prod = static_cast<u128>(hi) * 10 + (lo_prod >> 64);
        *p++ = static_cast<char>('0' + static_cast<int>(hi_prod >> 64));
        frac = (static_cast<u128>(static_cast<uint64_t>(hi_prod)) << 64) |
               static_cast<uint64_t>(lo_prod);
        ++produced;
      }
      digits_end = p;
      if (frac != 0) {
        const u128 kHalf = static_cast<u128>(1) << 127;
        round_up = frac > kHalf || (frac == kHalf && ((LastDigit(begin, digits_end) - '0') & 1));
      }
    }
    if (round_up) RoundUp(begin, digits_end);
  }
  if (*begin == '0' && begin + 1 < int_end) ++begin;  // the spare '0' stayed
  if (precision == 0 && !spec.has_alt_flag()) --p;    // no '.'
  FinalPrint(sign, string_view(begin, static_cast<size_t>(p - begin)), 0, precision - produced,
             string_view(), spec, sink);
}

// Appends digits of the 64-bit fixed-point fraction up to `need` digits in
// all (zeros once it runs out); tells whether the rest rounds the last
// digit up (above half, or exactly half after an odd digit).
bool FractionDigits(char* digits, int* nd, int need, uint64_t frac) {
  while (*nd < need && frac != 0) {
    u128 t = static_cast<u128>(frac) * 10;
    digits[(*nd)++] = static_cast<char>('0' + static_cast<int>(t >> 64));
    frac = static_cast<uint64_t>(t);
  }
  bool round_up = false;
  if (frac != 0) {
    constexpr uint64_t kHalf = uint64_t{1} << 63;
    round_up = frac > kHalf || (frac == kHalf && ((digits[*nd - 1] - '0') & 1));
  }
  while (*nd < need) digits[(*nd)++] = '0';
  return round_up;
}

// d.ddd with `precision` digits after the point and the decimal exponent,
// in 64-bit fixed point; false (decline) outside its range.
bool FloatToBufferExp(double v, int precision, bool alt, char* out, size_t* len, int* exp10) {
  if (precision > 39) return false;
  const int need = precision + 1;
  char digits[48];
  int nd = 0;
  bool round_up = false;
  if (v == 0) {
    std::memset(digits, '0', static_cast<size_t>(need));
    nd = need;
    *exp10 = 0;
  } else {
    uint64_t m;
    int e;
    Decompose(v, &m, &e);
    if (e < -60 || e > 11) return false;
    uint64_t int_part = e >= 0 ? m << e : m >> -e;
    uint64_t frac = e >= 0 ? 0 : m << (64 + e);
    if (int_part != 0) {
      char tmp[24];
      int il = static_cast<int>(numbers_internal::FastIntToBuffer(int_part, tmp) - tmp);
      *exp10 = il - 1;
      if (il > need) {
        std::memcpy(digits, tmp, static_cast<size_t>(need));
        nd = need;
        char first_rest = tmp[need];
        if (first_rest > '5') {
          round_up = true;
        } else if (first_rest == '5') {
          bool tie = frac == 0;
          for (int i = need + 1; i < il && tie; ++i) tie = tmp[i] == '0';
          round_up = !tie || ((digits[nd - 1] - '0') & 1);
        }
      } else {
        std::memcpy(digits, tmp, static_cast<size_t>(il));
        nd = il;
        round_up = FractionDigits(digits, &nd, need, frac);
      }
    } else {
      *exp10 = 0;
      int d;
      do {
        u128 t = static_cast<u128>(frac) * 10;
        d = static_cast<int>(t >> 64);
        frac = static_cast<uint64_t>(t);
        --*exp10;
      } while (d == 0);
      digits[nd++] = static_cast<char>('0' + d);
      round_up = FractionDigits(digits, &nd, need, frac);
    }
    if (round_up) {
      int i = nd - 1;
      while (i >= 0 && digits[i] == '9') digits[i--] = '0';
      if (i >= 0) {
        ++digits[i];
      } else {
        digits[0] = '1';
        ++*exp10;
      }
    }
  }
  char* o = out;
  *o++ = digits[0];
  if (precision > 0 || alt) *o++ = '.';
  std::memcpy(o, digits + 1, static_cast<size_t>(nd - 1));
  o += nd - 1;
  *len = static_cast<size_t>(o - out);
  return true;
}

// 'e' or 'E', the sign and at least two exponent digits.
size_t PrintExponent(int exp10, bool upper, char* out) {
  char* o = out;
  *o++ = upper ? 'E' : 'e';
  *o++ = exp10 < 0 ? '-' : '+';
  unsigned mag = static_cast<unsigned>(exp10 < 0 ? -exp10 : exp10);
  if (mag < 10) *o++ = '0';
  o = numbers_internal::FastIntToBuffer(mag, o);
  return static_cast<size_t>(o - out);
}

// The exact decimal expansion of a double has at most 767 significant
// digits; more are never needed for rounding.
constexpr int kMaxSignificantDigits = 800;

// Digits of a 64-bit value without leading zeros; returns the count.
int WriteDecimal(uint64_t v, char* out) {
  return static_cast<int>(numbers_internal::FastIntToBuffer(v, out) - out);
}

// The significant digits of v (finite, not negative) rounded half to even to `need`
// digits (1 <= need). Digits past the exact expansion are zeros and are not
// written. Returns how many were written to `out` (room for
// kMaxSignificantDigits); *exp10 is the decimal exponent of the first.
// Big integers on the stack, nine digits per step.
int ExactSignificantDigits(double v, int need, char* out, int* exp10) {
  if (v == 0) {
    out[0] = '0';
    *exp10 = 0;
    return 1;
  }
  uint64_t m;
  int e;
  Decompose(v, &m, &e);
  const int limit = need < kMaxSignificantDigits ? need + 1 : kMaxSignificantDigits;
  char all[kMaxSignificantDigits + 16];
  int count = 0;
  bool more = false;  // a non-zero digit beyond all[0, count)
  auto put = [&](char c) {
    if (count < limit) {
      all[count++] = c;
    } else if (c != '0') {
      more = true;
    }
  };
  if (e >= 0) {
    uint32_t chunks[kMaxChunks];
    const int nchunks = DecimalChunks(m, e, chunks);
    char text[16];
    int len = WriteDecimal(chunks[nchunks - 1], text);
    *exp10 = len - 1 + 9 * (nchunks - 1);
    for (int i = 0; i < len; ++i) put(text[i]);
    for (int c = nchunks - 2; c >= 0; --c) {
      char* end = numbers_internal::FastIntToBuffer(chunks[c] + 1000000000u, text);
      for (char* q = end - 9; q < end; ++q) put(*q);
    }
  } else {
    const int bits = -e;
    const uint64_t int_part = bits >= 64 ? 0 : m >> bits;
    const uint64_t frac = bits >= 64 ? m : m & ((uint64_t{1} << bits) - 1);
    // The fraction in units of 2^(-64n), 19 digits per multiplication.
    const int n = (bits + 63) / 64;
    uint64_t fw[kMaxChunks / 2] = {};
    u128 shifted = static_cast<u128>(frac) << (64 * n - bits);
    fw[0] = static_cast<uint64_t>(shifted);
    if (n > 1) fw[1] = static_cast<uint64_t>(shifted >> 64);
    int low = 0;
    while (low < n && fw[low] == 0) ++low;
    bool started = int_part != 0;
    if (started) {
      char text[24];
      int len = WriteDecimal(int_part, text);
      *exp10 = len - 1;
      for (int i = 0; i < len; ++i) put(text[i]);
    } else {
      *exp10 = -1;
    }
    constexpr uint64_t kTen19 = 10000000000000000000ULL;
    while (count < limit && low < n) {
      uint64_t carry = 0;
      for (int i = low; i < n; ++i) {
        u128 t = static_cast<u128>(fw[i]) * kTen19 + carry;
        fw[i] = static_cast<uint64_t>(t);
        carry = static_cast<uint64_t>(t >> 64);
      }
      while (low < n && fw[low] == 0) ++low;
      if (!started && carry == 0) {
        *exp10 -= 19;
        continue;
      }
      char text[24];
      char block[19];
      int len = WriteDecimal(carry, text);
      std::memset(block, '0', static_cast<size_t>(19 - len));
      std::memcpy(block + 19 - len, text, static_cast<size_t>(len));
      int start = 0;
      if (!started) {
        start = 19 - len;
        *exp10 -= start;
        started = true;
      }
      for (int i = start; i < 19; ++i) put(block[i]);
    }
    if (low < n) more = true;
  }
  if (count > need) {
    const char d = all[need];
    const bool up = d > '5' || (d == '5' && (more || ((all[need - 1] - '0') & 1)));
    count = need;
    if (up) {
      int i = count - 1;
      while (i >= 0 && all[i] == '9') all[i--] = '0';
      if (i >= 0) {
        ++all[i];
      } else {
        all[0] = '1';
        ++*exp10;
      }
    }
  }
  std::memcpy(out, all, static_cast<size_t>(count));
  return count;
}

inline int SignificantFor(int precision) {
  return precision >= kMaxSignificantDigits ? kMaxSignificantDigits : precision + 1;
}

// Exponent notation from the exact digits, for what the fixed-point path
// declines (large or tiny values, long precisions).
void FormatEExact(double v, string_view sign, int precision, FormatConversionSpecImpl spec,
                  FormatSinkImpl* sink) {
  char text[kMaxSignificantDigits + 16];
  int exp10;
  int n = ExactSignificantDigits(v, SignificantFor(precision), text + 1, &exp10);
  // d.ddd: move the first digit in front of the point.
  text[0] = text[1];
  size_t len = 1;
  if (precision > 0 || spec.has_alt_flag()) {
    text[1] = '.';
    len = static_cast<size_t>(n) + 1;
  }
  char exponent[16];
  size_t elen = PrintExponent(exp10, IsUpper(spec.conv), exponent);
  FinalPrint(sign, string_view(text, len), 0,
             static_cast<size_t>(precision) - static_cast<size_t>(n - 1),
             string_view(exponent, elen), spec, sink);
}

// General notation from the exact digits: p significant digits.
void FormatGExact(double v, string_view sign, int p, FormatConversionSpecImpl spec,
                  FormatSinkImpl* sink) {
  char digits[kMaxSignificantDigits + 16];
  int x;
  int n = ExactSignificantDigits(v, SignificantFor(p - 1), digits, &x);
  const bool alt = spec.has_alt_flag();
  if (!alt) {
    while (n > 1 && digits[n - 1] == '0') --n;
  }
  // Up to 309 integer digits or 4 leading zeros, the digits and a point.
  char text[kMaxSignificantDigits + 400];
  char* o = text;
  size_t zeros = 0;  // trailing zeros up to p significant digits ('#' only)
  char exponent[16];
  size_t elen = 0;
  if (x >= 0 && x < p) {
    for (int i = 0; i <= x; ++i) *o++ = i < n ? digits[i] : '0';
    if (alt || n > x + 1) *o++ = '.';
    for (int i = x + 1; i < n; ++i) *o++ = digits[i];
    if (alt)
      zeros = static_cast<size_t>(p - 1 - x) - static_cast<size_t>(n > x + 1 ? n - x - 1 : 0);
  } else if (x >= -4 && x < 0) {
    *o++ = '0';
    *o++ = '.';
    for (int i = 0; i < -x - 1; ++i) *o++ = '0';
    std::memcpy(o, digits, static_cast<size_t>(n));
    o += n;
    if (alt) zeros = static_cast<size_t>(p - n);
  } else {
    *o++ = digits[0];
    if (alt || n > 1) *o++ = '.';
    std::memcpy(o, digits + 1, static_cast<size_t>(n - 1));
    o += n - 1;
    if (alt) zeros = static_cast<size_t>(p - n);
    elen = PrintExponent(x, IsUpper(spec.conv), exponent);
  }
  FinalPrint(sign, string_view(text, static_cast<size_t>(o - text)), 0, zeros,
             string_view(exponent, elen), spec, sink);
}

bool FormatE(double v, string_view sign, int precision, FormatConversionSpecImpl spec,
             FormatSinkImpl* sink) {
  char text[64];
  size_t len;
  int exp10;
  if (!FloatToBufferExp(v, precision, spec.has_alt_flag(), text, &len, &exp10)) {
    FormatEExact(v, sign, precision, spec, sink);
    return true;
  }
  len += PrintExponent(exp10, IsUpper(spec.conv), text + len);
  PrintPaddedNumber(sign, string_view(text, len), spec, sink);
  return true;
}

bool FormatG(double v, string_view sign, int precision, FormatConversionSpecImpl spec,
             FormatSinkImpl* sink) {
  const int p = precision == 0 ? 1 : precision;
  char text[96];
  size_t len;
  int x;
  // Always with the point, so the digits can be moved around it.
  if (!FloatToBufferExp(v, p - 1, true, text + 8, &len, &x)) {
    FormatGExact(v, sign, p, spec, sink);
    return true;
  }
  char* begin = text + 8;
  char* end = begin + len;
  bool exponent_form = false;
  if (x >= 0 && x < p) {
    // Move the '.' right by x places.
    std::memmove(begin + 1, begin + 2, static_cast<size_t>(x));
    begin[1 + x] = '.';
  } else if (x >= -4 && x < 0) {
    // "0." and -x-1 zeros before the digits.
    begin[1] = begin[0];  // drop the '.'
    ++begin;
    size_t lead = static_cast<size_t>(-x - 1) + 2;
    begin -= lead;
    begin[0] = '0';
    begin[1] = '.';
    std::memset(begin + 2, '0', lead - 2);
  } else {
    exponent_form = true;
  }
  if (!spec.has_alt_flag()) {
    if (std::memchr(begin, '.', static_cast<size_t>(end - begin)) != nullptr) {
      while (end[-1] == '0') --end;
      if (end[-1] == '.') --end;
    }
  }
  if (exponent_form) end += PrintExponent(x, IsUpper(spec.conv), end);
  PrintPaddedNumber(sign, string_view(begin, static_cast<size_t>(end - begin)), spec, sink);
  return true;
}

void FormatA(double v, string_view sign, FormatConversionSpecImpl spec, FormatSinkImpl* sink) {
  const bool upper = IsUpper(spec.conv);
  const char* hex = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  const uint64_t frac52 = bits & ((uint64_t{1} << 52) - 1);
  const int biased = static_cast<int>((bits >> 52) & 0x7FF);
  int leading = 0, exponent = 0;
  uint64_t frac = frac52 << 12;  // fraction digits in 64-bit fixed point
  if (v == 0) {
    frac = 0;
  } else if (biased == 0) {
    exponent = -1022;
  } else {
    leading = 1;
    exponent = biased - 1023;
  }
  const int precision = spec.precision;
  if (precision >= 0 && precision <= 15) {
    const int kept_bits = 4 * precision;
    const uint64_t dropped = precision == 0 ? frac : frac << kept_bits;
    uint64_t kept = precision == 0 ? 0 : frac >> (64 - kept_bits);
    const int last = precision == 0 ? leading : static_cast<int>(kept & 15);
    constexpr uint64_t kHalf = uint64_t{1} << 63;
    if (dropped > kHalf || (dropped == kHalf && (last & 1))) {
      if (precision == 0) {
        ++leading;
      } else {
        ++kept;
        if (kept >> kept_bits) {
          kept = 0;
          ++leading;
        }
      }
    }
    frac = precision == 0 ? 0 : kept << (64 - kept_bits);
  }
  char text[32];
  char* o = text;
  *o++ = '0';
  *o++ = upper ? 'X' : 'x';
  *o++ = hex[leading];
  size_t digits = 0;
  if (frac != 0 || precision > 0 || spec.has_alt_flag()) *o++ = '.';
  while (frac != 0) {
    *o++ = hex[frac >> 60];
    frac <<= 4;
    ++digits;
  }
  size_t zeros = precision > 0 && static_cast<size_t>(precision) > digits
                     ? static_cast<size_t>(precision) - digits
                     : 0;
  char exp_text[16];
  char* x = exp_text;
  *x++ = upper ? 'P' : 'p';
  *x++ = exponent < 0 ? '-' : '+';
  x = numbers_internal::FastIntToBuffer(static_cast<uint32_t>(exponent < 0 ? -exponent : exponent),
                                        x);
  FinalPrint(sign, string_view(text, static_cast<size_t>(o - text)), 2, zeros,
             string_view(exp_text, static_cast<size_t>(x - exp_text)), spec, sink);
}

}  // namespace

bool FormatConvertImpl(double v, FormatConversionSpecImpl spec, FormatSinkImpl* sink) {
  switch (spec.conv) {
    case Conv::f:
    case Conv::F:
    case Conv::e:
    case Conv::E:
    case Conv::g:
    case Conv::G:
    case Conv::a:
    case Conv::A:
      break;
    case Conv::v:
      spec.conv = Conv::g;
      break;
    default:
      return false;
  }
  string_view sign;
  if (std::signbit(v)) {
    sign = "-";
  } else if (spec.has_show_pos_flag()) {
    sign = "+";
  } else if (spec.has_sign_col_flag()) {
    sign = " ";
  }
  v = std::fabs(v);
  if (!std::isfinite(v)) {
    const bool upper = IsUpper(spec.conv);
    char text[4];
    if (!sign.empty()) text[0] = sign[0];
    std::memcpy(text + sign.size(),
                std::isnan(v) ? (upper ? "NAN" : "nan") : (upper ? "INF" : "inf"), 3);
    sink->PutPaddedString(string_view(text, sign.size() + 3), spec.width, -1, spec.has_left_flag());
    return true;
  }
  const int precision = spec.precision < 0 ? 6 : spec.precision;
  switch (spec.conv) {
    case Conv::f:
    case Conv::F:
      FormatF(v, sign, static_cast<size_t>(precision), spec, sink);
      return true;
    case Conv::e:
    case Conv::E:
      return FormatE(v, sign, precision, spec, sink);
    case Conv::a:
    case Conv::A:
      FormatA(v, sign, spec, sink);
      return true;
    default:
      return FormatG(v, sign, precision, spec, sink);
  }
}

}  // namespace str_format_internal

namespace numbers_internal {

size_t SixDigitsToBuffer(double d, char* buffer) {
  str_format_internal::BufferRawSink raw{buffer, kFastToBufferSize - 1, 0};
  {
    str_format_internal::FormatSinkImpl sink(
        str_format_internal::FormatRawSinkImpl(&raw, &str_format_internal::BufferRawSink::Write));
    str_format_internal::FormatConvertImpl(
        d, {str_format_internal::FormatConversionCharInternal::g, 0, -1, -1}, &sink);
  }
  *raw.next = '\0';
  return raw.total;
}

}  // namespace numbers_internal
}  // namespace keel
