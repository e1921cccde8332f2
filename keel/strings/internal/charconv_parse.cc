/*
 * Turns unsigned number text into a ParsedFloat and does the exact integer arithmetic its digits
 * may need. ParseFloat tries infinity and NaN first, then reads integer digits, fraction and
 * exponent in one pass, leaving end null when it refuses the text. A decimal mantissa that dropped
 * non-zero digits is reported as a range of the source text, which BigUnsigned::ReadFloatMantissa
 * reads again in full precision. That method relies on the scanner having kept exactly 19 digits,
 * so the two must change together. BigUnsigned works in a fixed array and cuts what doesn't fit.
 */
#include "keel/strings/internal/charconv_parse.h"

#include <algorithm>
#include <cstring>

#include "keel/strings/ascii.h"
#include "keel/strings/numbers.h"

namespace keel {
namespace strings_internal {
namespace {

// Has no general body, so a base other than 10 or 16 fails to link.
template <int base>
bool IsDigit(char c);
template <>
bool IsDigit<10>(char c) {
  return c >= '0' && c <= '9';
}
template <>
bool IsDigit<16>(char c) {
  return ascii_isxdigit(static_cast<unsigned char>(c));
}

// Meant for characters that already passed IsDigit. The cast keeps a char with its high bit set
// from becoming a negative index.
inline int DigitValue(char c) {
  return numbers_internal::kAsciiToInt[static_cast<unsigned char>(c)];
}

bool IsNanChar(char c) { return ascii_isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// "inf", "infinity", "nan" and "nan(chars)" in any letter case.
bool ParseInfinityOrNan(const char* begin, const char* end, ParsedFloat* out) {
  if (end - begin < 3) return false;
  switch (*begin) {
    case 'i':
    case 'I':
      if (strings_internal::memcasecmp(begin + 1, "nf", 2) != 0) return false;
      out->type = FloatType::kInfinity;
      // The longer word counts only when complete: "infinit" ends after "inf" and leaves "init"
      // unread.
      out->end = (end - begin >= 8 && strings_internal::memcasecmp(begin + 3, "inity", 5) == 0)
                     ? begin + 8
                     : begin + 3;
      return true;
    case 'n':
    case 'N': {
      if (strings_internal::memcasecmp(begin + 1, "an", 2) != 0) return false;
      out->type = FloatType::kNan;
      out->end = begin + 3;
      const char* p = begin + 3;
      if (p < end && *p == '(') {
        const char* q = p + 1;
        while (q < end && IsNanChar(*q)) ++q;
        // Without the closing parenthesis the NaN still counts, but ends before the '('. "nan()"
        // gives an empty, non-null range.
        if (q < end && *q == ')') {
          out->subrange_begin = p + 1;
          out->subrange_end = q;
          out->end = q + 1;
        }
      }
      return true;
    }
    default:
      return false;
  }
}

// Decimal exponent digits: leading zeros skipped, at most nine digits
// used, further digits consumed and ignored. Returns the end of the digits
// (begin when there are none).
const char* ParseExponentDigits(const char* begin, const char* end, int* out) {
  const char* p = begin;
  int value = 0;
  int used = 0;
  while (p < end && *p == '0') ++p;
  while (p < end && *p >= '0' && *p <= '9') {
    // Nine digits give at most 999999999, so adding the digit-count adjustment of about fifty
    // million still fits an int.
    if (used < 9) {
      value = value * 10 + (*p - '0');
      ++used;
    }
    ++p;
  }
  *out = value;
  return p;
}

}  // namespace

// A sign is not accepted here: "-1" has no digit at its start and is refused. The returned ranges
// point into the caller's text, which must outlive them.
template <int base>
ParsedFloat ParseFloat(const char* begin, const char* end, chars_format format) {
  constexpr int kMaxDigits = base == 10 ? kDecimalMantissaDigitsMax : kHexMantissaDigitsMax;
  constexpr ptrdiff_t kLimit = (base == 10 ? kDecimalDigitLimit : kHexDigitLimit) - 1;
  ParsedFloat result;
  if (begin == end) return result;
  if (ParseInfinityOrNan(begin, end, &result)) return result;

  const char* const mantissa_begin = begin;
  const char* p = begin;
  while (p < end && *p == '0') ++p;
  uint64_t mantissa = 0;
  // Leading zeros were skipped and don't count. The limits of 19 decimal or 15 hexadecimal digits
  // keep the mantissa within 64 bits.
  int digits_taken = 0;
  int exponent_adjustment = 0;
  bool dropped_nonzero = false;

  const char* int_begin = p;
  while (p < end && IsDigit<base>(*p)) {
    if (digits_taken < kMaxDigits) {
      mantissa = mantissa * base + static_cast<uint64_t>(DigitValue(*p));
      ++digits_taken;
    } else {
      // A digit left out of the integer part still scales the value: 123456789012345678905 keeps
      // its first 19 digits with an adjustment of 2.
      ++exponent_adjustment;
      dropped_nonzero |= *p != '0';
    }
    ++p;
  }
  if (p - int_begin > kLimit) return result;
  bool any_digit = p > mantissa_begin;

  if (p < end && *p == '.') {
    ++p;
    const char* frac_begin = p;
    // Zeros before the first significant digit only move the exponent. "0.00125" skips two, then
    // takes three digits, giving mantissa 125 and exponent -5.
    if (digits_taken == 0) {
      while (p < end && *p == '0') ++p;
      if (p - frac_begin > kLimit) return result;
      exponent_adjustment -= static_cast<int>(p - frac_begin);
    }
    const char* digits_begin = p;
    while (p < end && IsDigit<base>(*p)) {
      if (digits_taken < kMaxDigits) {
        mantissa = mantissa * base + static_cast<uint64_t>(DigitValue(*p));
        ++digits_taken;
        --exponent_adjustment;
      } else {
        dropped_nonzero |= *p != '0';
      }
      ++p;
    }
    if (p - digits_begin > kLimit) return result;
    any_digit |= p > frac_begin;
  }
  if (!any_digit) return result;

  if (dropped_nonzero) {
    if constexpr (base == 10) {
      result.subrange_begin = mantissa_begin;
      result.subrange_end = p;
    } else {
      // Fifteen digits with a non-zero first one hold at least 57 bits, more than a double's 53,
      // so this bit only records that something lies below and breaks false ties.
      mantissa |= 1;
    }
  }

  // Unless the masked value is exactly fixed or exactly scientific, the exponent is optional. With
  // fixed, "1.5e3" ends after "1.5".
  const int kind = static_cast<int>(format & chars_format::general);
  const bool fixed_only = kind == static_cast<int>(chars_format::fixed);
  const bool scientific_only = kind == static_cast<int>(chars_format::scientific);
  constexpr char kExponentChar = base == 10 ? 'e' : 'p';
  bool found_exponent = false;
  if (!fixed_only && p < end && (*p | 0x20) == kExponentChar) {
    const char* e = p + 1;
    bool negative = false;
    if (e < end && (*e == '+' || *e == '-')) {
      negative = *e == '-';
      ++e;
    }
    int literal;
    const char* e_end = ParseExponentDigits(e, end, &literal);
    // An 'e' or 'p' without digits is not consumed, so "1e+" ends after the "1".
    if (e_end != e) {
      found_exponent = true;
      result.literal_exponent = negative ? -literal : literal;
      p = e_end;
    }
  }
  if (!found_exponent && scientific_only) return result;

  result.mantissa = mantissa;
  result.type = FloatType::kNumber;
  if (mantissa != 0) {
    result.exponent =
        (base == 10 ? exponent_adjustment : 4 * exponent_adjustment) + result.literal_exponent;
  }
  result.end = p;
  return result;
}

template ParsedFloat ParseFloat<10>(const char* begin, const char* end, chars_format format);
template ParsedFloat ParseFloat<16>(const char* begin, const char* end, chars_format format);

namespace {
// Indexed by the power. The last entry of each table is the largest such power that fits 32 bits.
constexpr uint32_t kFiveToNth[14] = {1,       5,        25,        125,       625,
                                     3125,    15625,    78125,     390625,    1953125,
                                     9765625, 48828125, 244140625, 1220703125};
constexpr uint32_t kTenToNth[10] = {1,      10,      100,      1000,      10000,
                                    100000, 1000000, 10000000, 100000000, 1000000000};
}  // namespace

// Carries upwards until nothing is left, dropping a carry past the last word. It may read at or
// above size_, so every method must keep those words zero.
template <int max_words>
void BigUnsigned<max_words>::AddWithCarry(int index, uint32_t value) {
  while (value != 0 && index < max_words) {
    uint64_t sum = static_cast<uint64_t>(words_[index]) + value;
    words_[index] = static_cast<uint32_t>(sum);
    value = static_cast<uint32_t>(sum >> 32);
    ++index;
    size_ = std::max(size_, index);
  }
}

template <int max_words>
void BigUnsigned<max_words>::MultiplyBy(uint32_t v) {
  if (size_ == 0 || v == 1) return;
  if (v == 0) {
    SetToZero();
    return;
  }
  uint64_t carry = 0;
  for (int i = 0; i < size_; ++i) {
    // Cannot overflow: the largest product plus the largest carry is still below 2^64.
    uint64_t product = static_cast<uint64_t>(words_[i]) * v + carry;
    words_[i] = static_cast<uint32_t>(product);
    carry = product >> 32;
  }
  if (carry != 0 && size_ < max_words) words_[size_++] = static_cast<uint32_t>(carry);
}

template <int max_words>
void BigUnsigned<max_words>::MultiplyBy(uint64_t v) {
  uint32_t lo = static_cast<uint32_t>(v);
  uint32_t hi = static_cast<uint32_t>(v >> 32);
  if (hi == 0) {
    MultiplyBy(lo);
    return;
  }
  // The copy is needed because the low product overwrites this number. The result is x * lo plus x
  // * hi moved up one word.
  BigUnsigned high_part = *this;
  MultiplyBy(lo);
  high_part.MultiplyBy(hi);
  // this += high_part << 32
  for (int i = 0; i < high_part.size_ && i + 1 < max_words; ++i)
    AddWithCarry(i + 1, high_part.words_[i]);
}

template <int max_words>
void BigUnsigned<max_words>::MultiplyByFiveToTheNth(int n) {
  // For n = 30 this multiplies by 5^13 twice, then by 5^4.
  while (n >= kMaxSmallPowerOfFive) {
    MultiplyBy(kFiveToNth[kMaxSmallPowerOfFive]);
    n -= kMaxSmallPowerOfFive;
  }
  if (n > 0) MultiplyBy(kFiveToNth[n]);
}

// Larger powers use 10^n = 5^n * 2^n. n indexes the table directly, so it must not be negative.
template <int max_words>
void BigUnsigned<max_words>::MultiplyByTenToTheNth(int n) {
  if (n <= kMaxSmallPowerOfTen) {
    MultiplyBy(kTenToNth[n]);
  } else {
    MultiplyByFiveToTheNth(n);
    ShiftLeft(n);
  }
}

template <int max_words>
BigUnsigned<max_words> BigUnsigned<max_words>::FiveToTheNth(int n) {
  BigUnsigned r(1);
  r.MultiplyByFiveToTheNth(n);
  return r;
}

template <int max_words>
void BigUnsigned<max_words>::ShiftLeft(int count) {
  if (count <= 0 || size_ == 0) return;
  if (count >= max_words * 32) {
    SetToZero();
    return;
  }
  const int word_shift = count / 32;
  const int bit_shift = count % 32;
  int new_size = std::min(size_ + word_shift + 1, max_words);
  // Runs from the top down because each word is built from words at or below it, which must still
  // be unshifted. A count of 40 joins word i-1 shifted left by 8 with the top 8 bits of word i-2.
  for (int i = new_size - 1; i >= 0; --i) {
    int src = i - word_shift;
    uint32_t hi = (src >= 0 && src < size_) ? words_[src] : 0;
    uint32_t lo = (src - 1 >= 0 && src - 1 < size_) ? words_[src - 1] : 0;
    // A zero bit_shift is separate because shifting a 32-bit word by 32 is undefined.
    words_[i] = bit_shift == 0 ? hi : (hi << bit_shift) | (lo >> (32 - bit_shift));
  }
  size_ = new_size;
  while (size_ > 0 && words_[size_ - 1] == 0) --size_;
}

template <int max_words>
int BigUnsigned<max_words>::Compare(const BigUnsigned& a, const BigUnsigned& b) {
  int n = std::max(a.size_, b.size_);
  for (int i = n - 1; i >= 0; --i) {
    // GetWord yields 0 past the size, so numbers of different lengths compare directly.
    uint32_t x = a.GetWord(i), y = b.GetWord(i);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

template <int max_words>
uint32_t BigUnsigned<max_words>::DivideBy(uint32_t v) {
  uint64_t rem = 0;
  for (int i = size_ - 1; i >= 0; --i) {
    // The remainder is below v, so each quotient fits one word. v must not be zero.
    uint64_t cur = (rem << 32) | words_[i];
    words_[i] = static_cast<uint32_t>(cur / v);
    rem = cur % v;
  }
  while (size_ > 0 && words_[size_ - 1] == 0) --size_;
  return static_cast<uint32_t>(rem);
}

template <int max_words>
std::string BigUnsigned<max_words>::ToString() const {
  BigUnsigned copy = *this;
  std::string out;
  // Digits come out lowest first, nine per chunk, and are reversed at the end. Running once even
  // for zero yields "0".
  do {
    uint32_t chunk = copy.DivideBy(1000000000);
    for (int i = 0; i < 9; ++i) {
      out.push_back(static_cast<char>('0' + chunk % 10));
      chunk /= 10;
    }
  } while (copy.size_ > 0);
  while (out.size() > 1 && out.back() == '0') out.pop_back();
  std::reverse(out.begin(), out.end());
  return out;
}

template <int max_words>
int BigUnsigned<max_words>::ReadFloatMantissa(const ParsedFloat& fp, int significant_digits) {
  SetToZero();
  if (fp.subrange_begin == nullptr) {
    *this = BigUnsigned(fp.mantissa);
    return fp.exponent;
  }
  // The mantissa holds exactly the first 19 significant digits of the run,
  // so the run as an integer of n digits scales by 10^(exponent + 19 - n).
  const char* begin = fp.subrange_begin;
  const char* end = fp.subrange_end;
  while (begin < end && (*begin == '0' || *begin == '.')) ++begin;
  int significant = 0;
  int nonzero_count = 0;  // significant digits up to the last non-zero one
  for (const char* p = begin; p < end; ++p) {
    if (*p == '.') continue;
    ++significant;
    if (*p != '0') nonzero_count = significant;
  }
  // Trailing zeros are left unread; the returned exponent makes up for them.
  const int keep = std::min(nonzero_count, significant_digits);
  const bool dropped_tail = keep < nonzero_count;
  int read = 0;
  uint32_t chunk = 0;
  int chunk_digits = 0;
  for (const char* p = begin; p < end && read < keep; ++p) {
    if (*p == '.') continue;
    int digit = *p - '0';
    ++read;
    // With three digits allowed, 1250...01 is read as 126 and 1200...01 as 121, keeping both above
    // the values 125 and 12 they would otherwise equal.
    if (read == keep && dropped_tail && (digit == 0 || digit == 5)) ++digit;
    chunk = chunk * 10 + static_cast<uint32_t>(digit);
    if (++chunk_digits == kMaxSmallPowerOfTen) {
      MultiplyBy(kTenToNth[kMaxSmallPowerOfTen]);
      AddWithCarry(0, chunk);
      chunk = 0;
      chunk_digits = 0;
    }
  }
  if (chunk_digits > 0) {
    MultiplyBy(kTenToNth[chunk_digits]);
    AddWithCarry(0, chunk);
  }
  // For 123456789012345678905, read in full, this is 2 + 19 - 21 = 0.
  return fp.exponent + kDecimalMantissaDigitsMax - keep;
}

// 84 words are 2688 bits, enough for the 2552 that kMaxExactDigits decimal digits can need.
template class BigUnsigned<84>;

}  // namespace strings_internal
}  // namespace keel
