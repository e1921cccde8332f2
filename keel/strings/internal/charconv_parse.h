// The scanner and big-number arithmetic behind keel::from_chars.
#ifndef KEEL_STRINGS_INTERNAL_CHARCONV_PARSE_H_
#define KEEL_STRINGS_INTERNAL_CHARCONV_PARSE_H_

#include <cstdint>
#include <string>

#include "keel/strings/charconv.h"

namespace keel {
namespace strings_internal {

// Digit-count limits past which the exponent arithmetic could overflow;
// texts beyond them are refused.
inline constexpr int kDecimalDigitLimit = 50000000;
inline constexpr int kHexDigitLimit = kDecimalDigitLimit / 4;
// Significant digits kept in the mantissa.
inline constexpr int kDecimalMantissaDigitsMax = 19;
inline constexpr int kHexMantissaDigitsMax = 15;

enum class FloatType { kNumber, kInfinity, kNan };

struct ParsedFloat {
  // The first significant digits as an integer. For hexadecimal text with
  // dropped non-zero digits the lowest bit is forced to 1.
  uint64_t mantissa = 0;
  // Power of the base (10, or 2 for hexadecimal) that scales the
  // mantissa; 0 when the mantissa is 0.
  int exponent = 0;
  // The number written after 'e' or 'p'.
  int literal_exponent = 0;
  FloatType type = FloatType::kNumber;
  // Decimal with dropped digits: all mantissa digits (point included);
  // NaN: the characters between the parentheses; else null.
  const char* subrange_begin = nullptr;
  const char* subrange_end = nullptr;
  // One past the last byte used, or null when the text is not a number.
  const char* end = nullptr;
};

template <int base>
ParsedFloat ParseFloat(const char* begin, const char* end, chars_format format);

extern template ParsedFloat ParseFloat<10>(const char* begin, const char* end, chars_format format);
extern template ParsedFloat ParseFloat<16>(const char* begin, const char* end, chars_format format);

// An unsigned integer of up to 84 32-bit words (least significant first);
// results that would need more words are cut.
template <int max_words>
class BigUnsigned {
 public:
  static constexpr int kMaxSmallPowerOfFive = 13;
  static constexpr int kMaxSmallPowerOfTen = 9;

  BigUnsigned() : size_(0), words_{} {}
  explicit BigUnsigned(uint64_t v) : size_(0), words_{} {
    words_[0] = static_cast<uint32_t>(v);
    words_[1] = static_cast<uint32_t>(v >> 32);
    size_ = words_[1] != 0 ? 2 : words_[0] != 0 ? 1 : 0;
  }

  // The decimal value of a parsed float as this integer times 10^(the
  // returned exponent). Of a digit run (fp.subrange_*) at most
  // `significant_digits` digits are read, trailing zeros dropped first;
  // when non-zero digits are dropped and the last digit read is 0 or 5 it
  // is read as one more, so the dropped tail can never look like a tie.
  int ReadFloatMantissa(const ParsedFloat& fp, int significant_digits);

  void ShiftLeft(int count);
  void MultiplyBy(uint32_t v);
  void MultiplyBy(uint64_t v);
  void MultiplyByFiveToTheNth(int n);
  void MultiplyByTenToTheNth(int n);
  static BigUnsigned FiveToTheNth(int n);
  // -1, 0 or 1.
  static int Compare(const BigUnsigned& a, const BigUnsigned& b);

  int size() const { return size_; }
  uint32_t GetWord(int i) const { return i < size_ ? words_[i] : 0; }
  // Decimal text, for tests.
  std::string ToString() const;

 private:
  void AddWithCarry(int index, uint32_t value);
  // Divides by v in place; returns the remainder.
  uint32_t DivideBy(uint32_t v);
  void SetToZero() {
    for (int i = 0; i < size_; ++i) words_[i] = 0;
    size_ = 0;
  }

  int size_;
  uint32_t words_[max_words];
};

extern template class BigUnsigned<84>;

// Digits kept by the exact comparison of decimal input.
inline constexpr int kMaxExactDigits = 768;

}  // namespace strings_internal
}  // namespace keel

#endif  // KEEL_STRINGS_INTERNAL_CHARCONV_PARSE_H_
