// Exact, locale-free parsing of floating-point text.
//
// `keel::from_chars` reads decimal or hexadecimal text and yields the
// double nearest to the written value (ties to even), also for texts with
// thousands of digits. Pure and thread-safe; allocates nothing.
#ifndef KEEL_STRINGS_CHARCONV_H_
#define KEEL_STRINGS_CHARCONV_H_

#include <cerrno>

namespace keel {

// Which forms are accepted. scientific: an exponent is required; fixed: an
// exponent is not accepted; general (both): optional; hex: hexadecimal
// digits with a 'p' exponent, no "0x" prefix expected.
enum class chars_format {
  scientific = 1,
  fixed = 2,
  hex = 4,
  general = fixed | scientific,
};

inline constexpr chars_format operator&(chars_format a, chars_format b) {
  return static_cast<chars_format>(static_cast<int>(a) & static_cast<int>(b));
}
inline constexpr chars_format operator|(chars_format a, chars_format b) {
  return static_cast<chars_format>(static_cast<int>(a) | static_cast<int>(b));
}

struct from_chars_result {
  // One past the last byte used; `first` when nothing was usable.
  const char* ptr;
  // 0; EINVAL (22): nothing usable, the output is untouched; ERANGE (34):
  // out of range, the output holds ±0 or ± the largest finite double.
  int ec;
};

// Parses [first, last). A leading '-' is accepted, no other sign. Also
// "inf", "infinity" and "nan", "nan(chars)" in any case. Without the hex
// flag a "0x" prefix switches to hexadecimal; a bare "0x" reads as 0.
// Never reads outside [first, last).
from_chars_result from_chars(const char* first, const char* last, double& value,
                             chars_format fmt = chars_format::general);

}  // namespace keel

#endif  // KEEL_STRINGS_CHARCONV_H_
