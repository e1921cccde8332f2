// Integer and floating-point text conversion.
//
// Integers to decimal text (`FastIntToBuffer`), text to integers in any
// base 2-36 (`safe_strto*_base`, `SimpleAtoi`), text to double
// (`SimpleAtod`) and a float to its shortest round-trip text
// (`FloatToBuffer`). Everything is locale-independent, allocates nothing
// and may run on any number of threads at once.
#ifndef KEEL_STRINGS_NUMBERS_H_
#define KEEL_STRINGS_NUMBERS_H_

#include <array>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "keel/strings/string_view.h"

namespace keel {
namespace numbers_internal {

// A buffer of this many bytes holds the text of every integer and every
// double that the functions below write.
inline constexpr int kFastToBufferSize = 32;

// Writes the decimal digits of `value` (a '-' first for a negative value)
// and a NUL; returns the address of the NUL. The buffer must have room for
// 12 bytes (32-bit values) or 22 bytes (64-bit values).
char* FastIntToBuffer(int32_t value, char* buffer);
char* FastIntToBuffer(uint32_t value, char* buffer);
char* FastIntToBuffer(int64_t value, char* buffer);
char* FastIntToBuffer(uint64_t value, char* buffer);

// Any other integer type goes to the 32- or 64-bit form of its signedness.
template <typename T, typename = std::enable_if_t<std::is_integral_v<T>>>
char* FastIntToBuffer(T value, char* buffer) {
  if constexpr (std::is_signed_v<T>) {
    if constexpr (sizeof(T) <= 4)
      return FastIntToBuffer(static_cast<int32_t>(value), buffer);
    else
      return FastIntToBuffer(static_cast<int64_t>(value), buffer);
  } else {
    if constexpr (sizeof(T) <= 4)
      return FastIntToBuffer(static_cast<uint32_t>(value), buffer);
    else
      return FastIntToBuffer(static_cast<uint64_t>(value), buffer);
  }
}

// Writes exactly two ASCII digits of `i` (0-99).
void PutTwoDigits(uint32_t i, char* buf);

// Parses an integer in `base` (0 or 2-36; 0 picks 16 for "0x", 8 for a
// leading '0', else 10). White space around the text and one sign are
// allowed; base 16 also accepts a "0x" prefix. The output is always
// written: 0 on a malformed text, the value read before the first bad
// digit, or the type's maximum or minimum on overflow; only a true result
// means the text was a valid number.
bool safe_strto32_base(string_view text, int32_t* value, int base);
bool safe_strto64_base(string_view text, int64_t* value, int base);
bool safe_strtou32_base(string_view text, uint32_t* value, int base);
bool safe_strtou64_base(string_view text, uint64_t* value, int base);

// Value of each byte as a digit: 0-9, 10-35 for letters of either case,
// 36 for every other byte.
extern const std::array<int8_t, 256> kAsciiToInt;

// Shortest text that reads back as `value`: "nan", "inf", "-inf", "0",
// "-0", fixed notation from 1e-4 to below 1e8, else d.ddde±XX. The buffer
// must hold 21 bytes; returns `buffer`.
char* FloatToBuffer(float value, char* buffer);

// Writes `d` as "%.6g" would (shortest of fixed and exponent notation with
// six significant digits, trailing zeros removed); returns the length.
// The buffer must hold kFastToBufferSize bytes.
size_t SixDigitsToBuffer(double d, char* buffer);

}  // namespace numbers_internal

namespace numbers_internal {
// Parses into the 32- or 64-bit form of T's signedness, then narrows with
// the same saturating rule.
template <typename T>
bool ParseInteger(string_view text, T* out, int base) {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool> && sizeof(T) <= 8);
  bool ok;
  if constexpr (std::is_signed_v<T>) {
    if constexpr (sizeof(T) == 8) {
      int64_t v;
      ok = safe_strto64_base(text, &v, base);
      *out = static_cast<T>(v);
    } else {
      int32_t v;
      ok = safe_strto32_base(text, &v, base);
      if (v > std::numeric_limits<T>::max()) {
        v = std::numeric_limits<T>::max();
        ok = false;
      }
      if (v < std::numeric_limits<T>::min()) {
        v = std::numeric_limits<T>::min();
        ok = false;
      }
      *out = static_cast<T>(v);
    }
  } else {
    if constexpr (sizeof(T) == 8) {
      uint64_t v;
      ok = safe_strtou64_base(text, &v, base);
      *out = static_cast<T>(v);
    } else {
      uint32_t v;
      ok = safe_strtou32_base(text, &v, base);
      if (v > std::numeric_limits<T>::max()) {
        v = std::numeric_limits<T>::max();
        ok = false;
      }
      *out = static_cast<T>(v);
    }
  }
  return ok;
}
}  // namespace numbers_internal

// Base-10 integer parsing with the rules of safe_strto*_base.
template <typename T>
bool SimpleAtoi(string_view text, T* out) {
  return numbers_internal::ParseInteger(text, out, 10);
}

// Hexadecimal parsing ("0x" prefix optional) with the same rules.
template <typename T>
bool SimpleHexAtoi(string_view text, T* out) {
  return numbers_internal::ParseInteger(text, out, 16);
}

// Parses a whole text as a double: white space around it and one leading
// '+' are allowed; out-of-range values saturate to ±infinity (overflow) or
// ±0 (underflow). Returns false for anything else; *out is then 0.0, or
// the value of a valid prefix when only trailing bytes were wrong.
bool SimpleAtod(string_view text, double* out);
// "true"/"false", "yes"/"no", "t"/"f", "y"/"n", "1"/"0" in any case.
bool SimpleAtob(string_view text, bool* out);

}  // namespace keel

#endif  // KEEL_STRINGS_NUMBERS_H_
