// Small utilities that the URL canonicalisers share: the character-class
// table, percent-escapes, reading code points from UTF-8 and UTF-16 text
// (bad input becomes U+FFFD), writing code points as UTF-8, and ASCII case
// folding. Tables are constant and every function is safe on any thread.
//
// Functions that take 8-bit or 16-bit text come in both forms (T is char or
// char16_t); a 16-bit unit counts as ASCII only below 0x80.
#ifndef URL_URL_CANON_UTIL_H_
#define URL_URL_CANON_UTIL_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

#include "url/url_canon_output.h"

namespace url {

// Class bits of CharClassTable.
enum CharClass : uint8_t {
  kQueryChar = 1,     // kept raw in a query
  kUserInfoChar = 2,  // kept raw in a user name or password
  kIPv4Char = 4,      // may stand in an IPv4 address: ".", hex digits, "x", "X"
  kHexChar = 8,
  kDecimalChar = 16,
  kOctalChar = 32,
};

namespace internal {
constexpr std::array<uint8_t, 256> BuildCharClassTable() {
  std::array<uint8_t, 256> table{};
  auto add = [&table](int first, int last, uint8_t bits) {
    for (int c = first; c <= last; ++c) table[static_cast<size_t>(c)] |= bits;
  };
  // Query: every printable character but space, '"', '#', '\'', '<' and '>'.
  add('!', '!', kQueryChar);
  add('$', '&', kQueryChar);
  add('(', ';', kQueryChar);
  add('=', '=', kQueryChar);
  add('?', '~', kQueryChar);
  add('!', '!', kUserInfoChar);
  add('$', '&', kUserInfoChar);
  add('(', '.', kUserInfoChar);
  add('0', '9', kUserInfoChar);
  add('A', 'Z', kUserInfoChar);
  add('_', '_', kUserInfoChar);
  add('a', 'z', kUserInfoChar);
  add('~', '~', kUserInfoChar);
  add('.', '.', kIPv4Char);
  add('0', '9', kIPv4Char | kHexChar | kDecimalChar);
  add('0', '7', kOctalChar);
  add('A', 'F', kIPv4Char | kHexChar);
  add('a', 'f', kIPv4Char | kHexChar);
  add('X', 'X', kIPv4Char);
  add('x', 'x', kIPv4Char);
  return table;
}
}  // namespace internal

// One entry per byte value; bytes 0x00-0x20, 0x7F and 0x80-0xFF have none.
inline constexpr std::array<uint8_t, 256> kCharClassTable = internal::BuildCharClassTable();

template <typename T>
inline bool IsCharOfClass(T unit, CharClass char_class) {
  const uint32_t u = static_cast<std::make_unsigned_t<T>>(unit);
  return u < 0x80 && (kCharClassTable[u] & char_class) != 0;
}

template <typename T>
inline bool IsAsciiAlpha(T unit) {
  return (unit >= 'a' && unit <= 'z') || (unit >= 'A' && unit <= 'Z');
}

template <typename T>
inline bool IsSlash(T unit) {
  return unit == '/' || unit == '\\';
}

// The value of a hexadecimal digit (which the caller has checked).
template <typename T>
inline unsigned char HexDigitValue(T digit) {
  if (digit >= '0' && digit <= '9') return static_cast<unsigned char>(digit - '0');
  if (digit >= 'A' && digit <= 'F') return static_cast<unsigned char>(digit - 'A' + 10);
  return static_cast<unsigned char>(digit - 'a' + 10);
}

// At a "%" followed by two hexadecimal digits before `end`, stores their byte
// value, moves *index to the second digit and returns true. Otherwise returns
// false and moves nothing.
template <typename T>
bool DecodePercent(const T* text, int32_t* index, int32_t end, unsigned char* byte) {
  const int32_t i = *index;
  if (i + 3 > end || text[i] != '%') return false;
  if (!IsCharOfClass(text[i + 1], kHexChar) || !IsCharOfClass(text[i + 2], kHexChar)) {
    return false;
  }
  *byte =
      static_cast<unsigned char>((HexDigitValue(text[i + 1]) << 4) | HexDigitValue(text[i + 2]));
  *index = i + 2;
  return true;
}

// Writes "%" and the byte as two upper-case hexadecimal digits.
template <typename T>
void AppendPercentByte(unsigned char byte, CanonOutputT<T>& out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.Push(static_cast<T>('%'));
  out.Push(static_cast<T>(kHex[byte >> 4]));
  out.Push(static_cast<T>(kHex[byte & 0xF]));
}

// Reads one code point at text[*index] (well-formed UTF-8, or UTF-16 with
// surrogate pairs) that lies before `end`. Leaves *index on the last unit
// consumed, so that the caller's loop step moves past the sequence. A
// sequence that is ill-formed, a lone surrogate, or a code point that is not
// a Unicode character (a surrogate, U+FDD0-U+FDEF, or U+xxFFFE / U+xxFFFF)
// gives U+FFFD and false; an ill-formed UTF-8 sequence consumes its longest
// well-formed beginning (at least one byte).
bool ReadCodePoint(const char* text, int32_t* index, int32_t end, uint32_t* code_point);
bool ReadCodePoint(const char16_t* text, int32_t* index, int32_t end, uint32_t* code_point);

// The UTF-8 bytes of the code point, each written as AppendPercentByte;
// nothing for a value above 0x10FFFF.
template <typename T>
void AppendUtf8PercentEncoded(uint32_t code_point, CanonOutputT<T>& out);

// The UTF-8 bytes of the code point, unchanged; nothing above 0x10FFFF.
void AppendUtf8Raw(uint32_t code_point, CanonOutputT<char>& out);

// Writes the n bytes of text, keeping the members of `char_class`,
// percent-escaping other ASCII bytes and writing non-ASCII sequences as
// escaped UTF-8 (a bad sequence as "%EF%BF%BD"). Reports nothing.
void AppendEscapedOfClass(const char* text, int32_t n, CharClass char_class,
                          CanonOutputT<char>& out);

// Copies text[begin, end) in readable form after an error: non-ASCII as
// escaped UTF-8, controls, space and 0x7F escaped, everything else as it is.
void AppendVisibleForm(const char* text, int32_t begin, int32_t end, CanonOutputT<char>& out);
void AppendVisibleForm(const char16_t* text, int32_t begin, int32_t end, CanonOutputT<char>& out);

// Converts n bytes of UTF-8 to UTF-16. Every bad sequence becomes U+FFFD and
// makes the result false; conversion always runs to the end.
bool Utf8ToUtf16(const char* text, int32_t n, CanonOutputT<char16_t>& out);

// Whether `text`, with "A" to "Z" lower-cased, equals `literal` (compared as
// it is, so it must be lower case). Two empty texts are equal.
bool EqualsLowercaseAscii(std::string_view text, std::string_view literal);

}  // namespace url

#endif  // URL_URL_CANON_UTIL_H_
