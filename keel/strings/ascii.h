// Locale-independent ASCII classification and case folding.
//
// Only the 128 ASCII bytes have properties; bytes 0x80-0xFF are never
// letters, digits or white space and never change case. White space is the
// bytes 0x09-0x0D and 0x20. All functions are pure and thread-safe.
#ifndef KEEL_STRINGS_ASCII_H_
#define KEEL_STRINGS_ASCII_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "keel/strings/string_view.h"

namespace keel {
namespace ascii_internal {

// Property bits per byte.
inline constexpr uint8_t kAlpha = 0x01;
inline constexpr uint8_t kAlnum = 0x04;
inline constexpr uint8_t kSpace = 0x08;
inline constexpr uint8_t kPunct = 0x10;
inline constexpr uint8_t kBlank = 0x20;
inline constexpr uint8_t kCntrl = 0x40;
inline constexpr uint8_t kXDigit = 0x80;

struct Tables {
  uint8_t props[256];
  char lower[256];
  char upper[256];
};
extern const Tables kTables;

}  // namespace ascii_internal

inline bool ascii_isalpha(unsigned char c) {
  return ascii_internal::kTables.props[c] & ascii_internal::kAlpha;
}
inline bool ascii_isalnum(unsigned char c) {
  return ascii_internal::kTables.props[c] & ascii_internal::kAlnum;
}
inline bool ascii_isspace(unsigned char c) {
  return ascii_internal::kTables.props[c] & ascii_internal::kSpace;
}
inline bool ascii_ispunct(unsigned char c) {
  return ascii_internal::kTables.props[c] & ascii_internal::kPunct;
}
inline bool ascii_isblank(unsigned char c) {
  return ascii_internal::kTables.props[c] & ascii_internal::kBlank;
}
inline bool ascii_iscntrl(unsigned char c) {
  return ascii_internal::kTables.props[c] & ascii_internal::kCntrl;
}
inline bool ascii_isxdigit(unsigned char c) {
  return ascii_internal::kTables.props[c] & ascii_internal::kXDigit;
}
inline bool ascii_isdigit(unsigned char c) { return c >= '0' && c <= '9'; }
inline bool ascii_isprint(unsigned char c) { return c >= 0x20 && c < 0x7F; }
inline bool ascii_isupper(unsigned char c) { return c >= 'A' && c <= 'Z'; }
inline bool ascii_islower(unsigned char c) { return c >= 'a' && c <= 'z'; }
inline bool ascii_isascii(unsigned char c) { return c < 0x80; }
inline char ascii_tolower(unsigned char c) { return ascii_internal::kTables.lower[c]; }
inline char ascii_toupper(unsigned char c) { return ascii_internal::kTables.upper[c]; }

// Folds 'A'-'Z' to 'a'-'z' in place; every other byte is left as it is.
void AsciiStrToLower(std::string* s);
// Folds 'a'-'z' to 'A'-'Z' in place.
void AsciiStrToUpper(std::string* s);
inline std::string AsciiStrToLower(string_view s) {
  std::string r(s);
  AsciiStrToLower(&r);
  return r;
}
inline std::string AsciiStrToUpper(string_view s) {
  std::string r(s);
  AsciiStrToUpper(&r);
  return r;
}

// The view without leading, trailing or surrounding white space.
string_view StripLeadingAsciiWhitespace(string_view s);
string_view StripTrailingAsciiWhitespace(string_view s);
inline string_view StripAsciiWhitespace(string_view s) {
  return StripTrailingAsciiWhitespace(StripLeadingAsciiWhitespace(s));
}
// Removes surrounding white space from *s in place.
void StripAsciiWhitespace(std::string* s);

namespace strings_internal {
// 0 when the n bytes are equal after folding 'A'-'Z' to lower case, else
// the difference of the first differing folded bytes (as unsigned bytes).
int memcasecmp(const char* s1, const char* s2, size_t n);
}  // namespace strings_internal

// Equal lengths and equal bytes after folding ASCII letters.
inline bool EqualsIgnoreCase(string_view a, string_view b) {
  return a.size() == b.size() && strings_internal::memcasecmp(a.data(), b.data(), a.size()) == 0;
}
inline bool StartsWithIgnoreCase(string_view text, string_view prefix) {
  return text.size() >= prefix.size() && EqualsIgnoreCase(text.substr(0, prefix.size()), prefix);
}
inline bool EndsWithIgnoreCase(string_view text, string_view suffix) {
  return text.size() >= suffix.size() &&
         EqualsIgnoreCase(text.substr(text.size() - suffix.size()), suffix);
}

}  // namespace keel

#endif  // KEEL_STRINGS_ASCII_H_
