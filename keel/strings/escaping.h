// Backslash escaping and unescaping of byte strings, and UTF-8 encoding of
// one code point. All functions are pure and thread-safe.
#ifndef KEEL_STRINGS_ESCAPING_H_
#define KEEL_STRINGS_ESCAPING_H_

#include <cstddef>
#include <string>

#include "keel/strings/string_view.h"

namespace keel {

// Tab, line feed and carriage return become \t \n \r; the double quote, the
// single quote and the backslash get a backslash in front; every other byte
// outside 0x20-0x7E becomes a backslash and three octal digits.
std::string CEscape(string_view src);
// As CEscape, appended to *dest.
void CEscapeAndAppend(string_view src, std::string* dest);
// The length of CEscape(src).
size_t CEscapedLength(string_view src);
// Writes CEscape(src) at `dest`, which has room for 4 * src.size() bytes
// (or CEscapedLength(src)), and returns the end of what it wrote.
char* CEscapeToBuffer(string_view src, char* dest);

// As CEscape, but bytes outside printable ASCII become "\x" and two
// lower-case hexadecimal digits; a hexadecimal digit right after such an
// escape is escaped too, so that it cannot be read as part of it.
std::string CHexEscape(string_view src);

// Decodes C escapes (\n \t \r \a \b \f \v \\ \? \' \", octal \NNN, hex
// \xNN..., \uNNNN and \UNNNNNNNN written as UTF-8) from `source` into
// *dest, which may be the string that `source` views. On failure returns
// false and, when `error` is not null, sets it to the reason; *dest is
// then meaningless.
bool CUnescape(string_view source, std::string* dest, std::string* error);
inline bool CUnescape(string_view source, std::string* dest) {
  return CUnescape(source, dest, nullptr);
}

namespace strings_internal {

// Writes the UTF-8 bytes of code point `c` to `buffer` (room for 4 bytes);
// returns how many (1-4).
size_t EncodeUTF8Char(char* buffer, char32_t c);

}  // namespace strings_internal
}  // namespace keel

#endif  // KEEL_STRINGS_ESCAPING_H_
