/*
 * Converts byte strings to and from C-style backslash escapes. Octal escaping is driven by a table
 * of output lengths built at compile time: one pass sums the lengths so that the destination can
 * be sized exactly, and a second writes the bytes. Hex escaping goes byte by byte, because whether
 * a byte needs an escape depends on the one before it. Unescaping first settles how source and
 * destination share memory, keeps or copies the plain prefix, then hands the rest to one decoder
 * that never writes ahead of its read position.
 */
#include "keel/strings/escaping.h"

#include <cstdint>
#include <cstring>

#include "keel/strings/ascii.h"
#include "keel/strings/numbers.h"

namespace keel {
namespace {

// The length also selects the form in CEscapeToBuffer: 1 copies the byte, 2 calls TwoByteEscape, 4
// writes octal. A byte added to the group of 2 needs a case in TwoByteEscape too, unless it stands
// for itself after the backslash.
constexpr uint8_t EscapedLength(int c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\r':
    case '"':
    case '\'':
    case '\\':
      return 2;
    default:
      return (c >= 0x20 && c <= 0x7E) ? 1 : 4;
  }
}

struct EscapeTable {
  uint8_t len[256];
};
constexpr EscapeTable MakeEscapeTable() {
  EscapeTable t{};
  // The counter is an int because a uint8_t would wrap from 255 to 0 and never end the loop.
  for (int c = 0; c < 256; ++c) t.len[c] = EscapedLength(c);
  return t;
}
constexpr EscapeTable kEscapeTable = MakeEscapeTable();

// The second byte of a two-byte escape.
inline char TwoByteEscape(unsigned char c) {
  switch (c) {
    case '\t':
      return 't';
    case '\n':
      return 'n';
    case '\r':
      return 'r';
    default:
      return static_cast<char>(c);  // the quote or backslash itself
  }
}

inline bool IsOctal(char c) { return c >= '0' && c <= '7'; }
inline bool IsHex(char c) { return ascii_isxdigit(static_cast<unsigned char>(c)); }
// Callers test IsHex first. The cast keeps bytes above 0x7F from becoming negative indexes where
// char is signed.
inline int HexValue(char c) { return numbers_internal::kAsciiToInt[static_cast<unsigned char>(c)]; }

// Returns false so that a caller can report and leave in one statement. The text is built even
// when error is null.
bool Fail(std::string* error, std::string text) {
  if (error != nullptr) *error = std::move(text);
  return false;
}

// Unescapes src into dst (room for src.size() bytes; may be src itself,
// since no escape is shorter than its output). *written is set on success.
bool Unescape(string_view src, char* dst, size_t* written, std::string* error) {
  const char* p = src.data();
  const char* end = p + src.size();
  char* d = dst;
  while (p < end) {
    if (*p != '\\') {
      *d++ = *p++;
      continue;
    }
    if (p + 1 >= end) return Fail(error, "String cannot end with \\");
    const char* esc = p + 1;  // the byte after the backslash
    switch (*esc) {
      case '"':
      case '\'':
      case '?':
      case '\\':
        *d++ = *esc;
        p = esc + 1;
        break;
      case 'a':
        *d++ = '\a';
        p = esc + 1;
        break;
      case 'b':
        *d++ = '\b';
        p = esc + 1;
        break;
      case 'f':
        *d++ = '\f';
        p = esc + 1;
        break;
      case 'n':
        *d++ = '\n';
        p = esc + 1;
        break;
      case 'r':
        *d++ = '\r';
        p = esc + 1;
        break;
      case 't':
        *d++ = '\t';
        p = esc + 1;
        break;
      case 'v':
        *d++ = '\v';
        p = esc + 1;
        break;
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7': {
        const char* q = esc;
        unsigned value = 0;
        // At most three digits belong to the escape: \1234 is octal 123, the letter 'S', followed
        // by a plain '4'.
        while (q < end && q < esc + 3 && IsOctal(*q))
          value = value * 8 + static_cast<unsigned>(*q++ - '0');
        // Three octal digits reach 0777 (511), so \377 (255) passes and \400 (256) fails.
        if (value > 0xFF) {
          return Fail(error, "Value of \\" + std::string(esc, q) + " exceeds 0xff");
        }
        *d++ = static_cast<char>(value);
        p = q;
        break;
      }
      case 'x':
      case 'X': {
        if (esc + 1 >= end) return Fail(error, "String cannot end with \\x");
        if (!IsHex(esc[1])) return Fail(error, "\\x cannot be followed by a non-hex digit");
        const char* q = esc + 1;
        unsigned value = 0;
        bool too_big = false;
        // Unlike octal, the run has no length limit, so \x0041 is 0x41. The loop goes on after an
        // overflow so that the message quotes the whole run.
        while (q < end && IsHex(*q)) {
          value = value * 16 + static_cast<unsigned>(HexValue(*q++));
          if (value > 0xFF) {
            too_big = true;
            value = 0x100;  // keeps the sum from wrapping on long runs
          }
        }
        if (too_big) return Fail(error, "Value of \\" + std::string(esc, q) + " exceeds 0xff");
        *d++ = static_cast<char>(value);
        p = q;
        break;
      }
      case 'u':
      case 'U': {
        const bool big = *esc == 'U';
        const int digits = big ? 8 : 4;
        const char* shortage = big ? "\\U must be followed by 8 hex digits: \\"
                                   : "\\u must be followed by 4 hex digits: \\";
        if (end - (esc + 1) < digits) return Fail(error, shortage + std::string(esc, 1));
        char32_t value = 0;
        const char* q = esc + 1;
        for (int i = 0; i < digits; ++i, ++q) {
          if (!IsHex(*q)) return Fail(error, shortage + std::string(esc, q));
          value = value * 16 + static_cast<char32_t>(HexValue(*q));
          // Six digits are the fewest that can exceed the limit. Testing from there on also stops
          // before 32 bits overflow: \U7FFFFFFF ends at its sixth digit, with 0x7FFFFF.
          if (big && i >= 5 && value > 0x10FFFF) {
            return Fail(error, "Value of \\" + std::string(esc, q + 1) +
                                   " exceeds Unicode limit (0x10FFFF)");
          }
        }
        if (value >= 0xD800 && value <= 0xDFFF) {
          return Fail(error, "invalid surrogate character (0xD800-DFFF): \\" + std::string(esc, q));
        }
        // A UTF-8 sequence is never longer than its escape (at least 6 bytes).
        d += strings_internal::EncodeUTF8Char(d, value);
        p = q;
        break;
      }
      default:
        return Fail(error, "Unknown escape sequence: \\" + std::string(esc, 1));
    }
  }
  *written = static_cast<size_t>(d - dst);
  return true;
}

}  // namespace

// Each byte counts for at least 1, so the sum equals src.size() exactly when nothing needs an
// escape. CEscapeAndAppend relies on this.
size_t CEscapedLength(string_view src) {
  size_t escaped = 0;
  for (unsigned char c : src) escaped += kEscapeTable.len[c];
  return escaped;
}

// Writes no terminating NUL. The ranges must not overlap, because the output can grow past the
// bytes still to be read.
char* CEscapeToBuffer(string_view src, char* dest) {
  const auto* p = reinterpret_cast<const unsigned char*>(src.data());
  const auto* const end = p + src.size();
  while (p != end) {
    // Copy the run of bytes that stand for themselves at once.
    const unsigned char* run = p;
    while (p != end && kEscapeTable.len[*p] == 1) ++p;
    std::memcpy(dest, run, static_cast<size_t>(p - run));
    dest += p - run;
    if (p == end) break;
    const unsigned char c = *p++;
    if (kEscapeTable.len[c] == 2) {
      dest[0] = '\\';
      dest[1] = TwoByteEscape(c);
      dest += 2;
    } else {
      dest[0] = '\\';
      // Splits the byte into 2, 3 and 3 bits: 0xE9 (233) gives 3, 5, 1. Writing all three digits
      // keeps a digit that follows in src from being read as part of the escape.
      dest[1] = static_cast<char>('0' + (c >> 6));
      dest[2] = static_cast<char>('0' + ((c >> 3) & 7));
      dest[3] = static_cast<char>('0' + (c & 7));
      dest += 4;
    }
  }
  return dest;
}

// src must not view *dest, since the resize can move the storage before src is read.
void CEscapeAndAppend(string_view src, std::string* dest) {
  const size_t escaped = CEscapedLength(src);
  if (escaped == src.size()) {
    dest->append(src.data(), src.size());
    return;
  }
  size_t old = dest->size();
  dest->resize(old + escaped);
  CEscapeToBuffer(src, dest->data() + old);
}

std::string CEscape(string_view src) {
  std::string dest;
  CEscapeAndAppend(src, &dest);
  return dest;
}

std::string CHexEscape(string_view src) {
  std::string dest;
  dest.reserve(src.size());
  // CUnescape reads every hex digit after \x, so this state carries over: in 0x01, 'a', 'b' the
  // 'a' becomes \x61, which in turn forces 'b' to \x62. Any other output clears it.
  bool last_hex_escape = false;
  for (unsigned char c : src) {
    bool is_hex_escape = false;
    switch (c) {
      case '\t':
        dest += "\\t";
        break;
      case '\n':
        dest += "\\n";
        break;
      case '\r':
        dest += "\\r";
        break;
      case '"':
        dest += "\\\"";
        break;
      case '\'':
        dest += "\\'";
        break;
      case '\\':
        dest += "\\\\";
        break;
      default:
        if (c < 0x20 || c > 0x7E || (last_hex_escape && ascii_isxdigit(c))) {
          dest += "\\x";
          dest += "0123456789abcdef"[c >> 4];
          dest += "0123456789abcdef"[c & 15];
          is_hex_escape = true;
        } else {
          dest += static_cast<char>(c);
        }
    }
    last_hex_escape = is_hex_escape;
  }
  return dest;
}

bool CUnescape(string_view source, std::string* dest, std::string* error) {
  const char* base = dest->data();
  // Tests whether two half-open ranges intersect; an empty source counts as separate.
  bool overlaps = !source.empty() && source.data() < base + dest->size() &&
                  base < source.data() + source.size();
  if (overlaps && source.data() != base) {
    // Only an exact in-place call may share bytes: unescaping never writes
    // ahead of where it reads, but a source at an offset would be overrun
    // by the resize below.
    std::string copy(source);
    // The copy has its own storage, so the second call cannot take this branch again.
    return CUnescape(copy, dest, error);
  }
  size_t skip = 0;
  // In place, the bytes before the first backslash are already where they belong.
  if (overlaps) {
    const void* bs = std::memchr(source.data(), '\\', source.size());
    skip = bs == nullptr ? source.size()
                         : static_cast<size_t>(static_cast<const char*>(bs) - source.data());
  }
  size_t n = source.size();
  dest->resize(n);  // never reallocates for an in-place call (n <= size)
  // Nothing to decode; the resize has already cut *dest to the length of the source.
  if (skip == n && overlaps) return true;
  if (!overlaps && n != 0) {
    // Fresh destination: copy the leading plain run at once.
    const void* bs = std::memchr(source.data(), '\\', n);
    skip = bs == nullptr ? n : static_cast<size_t>(static_cast<const char*>(bs) - source.data());
    std::memcpy(dest->data(), source.data(), skip);
  }
  size_t written = 0;
  // Both sides start at skip, so an in-place call begins reading and writing at the same byte.
  if (!Unescape(source.substr(skip), dest->data() + skip, &written, error)) return false;
  // For ab\x41, n is 6, skip is 2 and written is 1, which leaves 3 bytes.
  dest->resize(skip + written);
  return true;
}

namespace strings_internal {

// c must be at most 0x10FFFF and no surrogate for the output to be valid UTF-8; Unescape rejects
// both before calling.
size_t EncodeUTF8Char(char* buffer, char32_t c) {
  if (c < 0x80) {
    buffer[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    // For example 0xE9: the top bits give 0xC0 | 3 = 0xC3, the low six give 0x80 | 0x29 = 0xA9.
    buffer[0] = static_cast<char>(0xC0 | (c >> 6));
    buffer[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c <= 0xFFFF) {
    buffer[0] = static_cast<char>(0xE0 | (c >> 12));
    buffer[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    buffer[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
  }
  // For example 0x1F600 becomes F0 9F 98 80.
  buffer[0] = static_cast<char>(0xF0 | (c >> 18));
  buffer[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  buffer[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  buffer[3] = static_cast<char>(0x80 | (c & 0x3F));
  return 4;
}

}  // namespace strings_internal
}  // namespace keel
