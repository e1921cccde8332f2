/*
 * Converts integers to decimal text and text to integers or bools. Writing cuts a number into
 * blocks of at most eight digits and builds each block inside one 64-bit word, so only the leading
 * block has to drop zeros. Integer parsing first settles sign and base in ParsePrefix, then
 * accumulates digits towards the type's maximum or minimum and saturates there. The lookup tables
 * are compile-time constants, so calls share no mutable state.
 */
#include "keel/strings/numbers.h"

#include <array>
#include <cstring>
#include <limits>

#include "keel/strings/ascii.h"

namespace keel {
namespace numbers_internal {
namespace {

constexpr uint64_t kEightZeroBytes = 0x3030303030303030ULL;

// Eight decimal digits of n (< 10^8) in one word, one digit per byte, the
// most significant digit in the lowest byte. Every division is by a
// constant and done by multiply and shift.
inline uint64_t EightDigits(uint32_t n) {
  // Two halves of four digits: n / 10^4 in the low lane, n % 10^4 in the
  // high lane.
  uint64_t top = (static_cast<uint64_t>(n) * 109951163) >> 40;
  uint64_t bottom = n - top * 10000;
  // For n = 12345678 the lanes hold 1234 (low) and 5678 (high), so each later multiplication works
  // on both at once. The masks below remove the bits that the shift drags from one lane into its
  // neighbour.
  uint64_t halves = top | (bottom << 32);
  // Each half into two pairs (16-bit lanes).
  uint64_t div100 = ((halves * 10486) >> 20) & 0x0000007F0000007FULL;
  // The quotient stays low and the remainder moves up 16 bits: 1234 becomes 12, then 34.
  uint64_t pairs = (((halves - 100 * div100) << 16) + div100);
  // Each pair into two digits (8-bit lanes).
  uint64_t tens = ((pairs * 103) >> 10) & 0x000F000F000F000FULL;
  // The same step per pair: 12 becomes byte 1, then byte 2, giving bytes 1 to 8 in reading order.
  return tens + ((pairs - 10 * tens) << 8);
}

// Digits come out in reading order only when the lowest byte is stored first, so this relies on
// little-endian memory.
inline void StoreWord(uint64_t w, char* p) { std::memcpy(p, &w, 8); }

// Writes the significant digits of n (1 <= n < 10^8); returns the end.
inline char* WriteUpTo8(uint32_t n, char* p) {
  uint64_t digits = EightDigits(n);
  // Leading zero digits are the low zero bytes: 1234 is 00001234, so four bytes are shifted out. n
  // must not be 0, since the count of trailing zeros of 0 is undefined.
  int zeros = __builtin_ctzll(digits) / 8;
  // Eight bytes are stored even for a shorter number; the surplus lies past the returned end but
  // must still fit in the buffer.
  StoreWord((digits + kEightZeroBytes) >> (8 * zeros), p);
  return p + 8 - zeros;
}

// Keeps leading zeros, as the lower blocks need: 100000005 is "1" followed by "00000005".
inline char* WriteExactly8(uint32_t n, char* p) {
  StoreWord(EightDigits(n) + kEightZeroBytes, p);
  return p + 8;
}

char* WriteU32(uint32_t n, char* p) {
  // Also takes 0, which WriteUpTo8 cannot handle.
  if (n < 10) {
    *p++ = static_cast<char>('0' + n);
  } else if (n < 100000000) {
    p = WriteUpTo8(n, p);
  } else {
    // At most 42 here, as 4294967295 splits into 42 and 94967295, so two digits are enough.
    uint32_t top = n / 100000000;
    n -= top * 100000000;
    if (top >= 10) {
      PutTwoDigits(top, p);
      p += 2;
    } else {
      *p++ = static_cast<char>('0' + top);
    }
    p = WriteExactly8(n, p);
  }
  *p = '\0';
  return p;
}

char* WriteU64(uint64_t n, char* p) {
  if (n <= std::numeric_limits<uint32_t>::max()) return WriteU32(static_cast<uint32_t>(n), p);
  if (n <= 9999999999999999ULL) {
    // n exceeds 32 bits here, so top is at least 42 and below 10^8, within the range of
    // WriteUpTo8.
    uint64_t top = n / 100000000;
    p = WriteUpTo8(static_cast<uint32_t>(top), p);
    p = WriteExactly8(static_cast<uint32_t>(n - top * 100000000), p);
  } else {
    // Three blocks: 12345678901234567890 gives 1234, 56789012 and 34567890. The top block is
    // between 1 and 1844.
    uint64_t top = n / 10000000000000000ULL;
    uint64_t rest = n - top * 10000000000000000ULL;
    uint64_t mid = rest / 100000000;
    p = WriteUpTo8(static_cast<uint32_t>(top), p);
    p = WriteExactly8(static_cast<uint32_t>(mid), p);
    p = WriteExactly8(static_cast<uint32_t>(rest - mid * 100000000), p);
  }
  *p = '\0';
  return p;
}

// Limits of the accumulating parsers per base: the largest (and smallest)
// value that may still be multiplied by the base.
template <typename T>
struct Limits {
  T max_div[37];
  T min_div[37];
};

template <typename T>
constexpr Limits<T> MakeLimits() {
  Limits<T> l{};
  // Indexed directly by base; entries 0 and 1 stay 0 and are not used, because ParsePrefix lets
  // only bases 2 to 36 through.
  for (int b = 2; b <= 36; ++b) {
    l.max_div[b] = std::numeric_limits<T>::max() / static_cast<T>(b);
    l.min_div[b] = std::numeric_limits<T>::min() / static_cast<T>(b);
  }
  return l;
}

template <typename T>
inline constexpr Limits<T> kLimits = MakeLimits<T>();

// Steps 1-6 of every integer parse: trims, takes the sign and the base
// prefix. False on a malformed text. *digits is what remains.
bool ParsePrefix(string_view text, int* base, bool* negative, string_view* digits) {
  if (text.data() == nullptr) return false;
  text = StripAsciiWhitespace(text);
  if (text.empty()) return false;
  *negative = false;
  if (text[0] == '-' || text[0] == '+') {
    *negative = text[0] == '-';
    text.remove_prefix(1);
    if (text.empty()) return false;
  }
  if (*base == 16) {
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
      text.remove_prefix(2);
      if (text.empty()) return false;
    }
  } else if (*base == 0) {
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
      *base = 16;
      text.remove_prefix(2);
      if (text.empty()) return false;
    } else if (text[0] == '0') {
      *base = 8;
      // The '0' is dropped as a prefix, so a lone "0" leaves no digits and the parse loop yields 0
      // with success.
      text.remove_prefix(1);
    } else {
      *base = 10;
    }
  } else if (*base < 2 || *base > 36) {
    return false;
  }
  *digits = text;
  return true;
}

template <typename T>
bool ParsePositive(string_view digits, int base, T* out) {
  T number = 0;
  const T b = static_cast<T>(base);
  const T max_div = kLimits<T>.max_div[base];
  for (char c : digits) {
    int d = kAsciiToInt[static_cast<unsigned char>(c)];
    if (d >= base) {
      *out = number;
      return false;
    }
    // The division limit is tested first so that number * b cannot overflow. For int32_t in base
    // 10, 214748364 followed by 7 passes and gives 2147483647; followed by 8 it saturates.
    if (number > max_div || number * b > std::numeric_limits<T>::max() - static_cast<T>(d)) {
      *out = std::numeric_limits<T>::max();
      return false;
    }
    number = number * b + static_cast<T>(d);
  }
  *out = number;
  return true;
}

template <typename T>
bool ParseNegative(string_view digits, int base, T* out) {
  // Accumulates downwards because the minimum has no positive counterpart in a signed type:
  // "-2147483648" is reached without overflow.
  T number = 0;
  const T b = static_cast<T>(base);
  const T min_div = kLimits<T>.min_div[base];
  for (char c : digits) {
    int d = kAsciiToInt[static_cast<unsigned char>(c)];
    if (d >= base) {
      *out = number;
      return false;
    }
    if (number < min_div || number * b < std::numeric_limits<T>::min() + static_cast<T>(d)) {
      *out = std::numeric_limits<T>::min();
      return false;
    }
    number = number * b - static_cast<T>(d);
  }
  *out = number;
  return true;
}

template <typename T>
bool ParseSigned(string_view text, T* out, int base) {
  *out = 0;
  bool negative;
  string_view digits;
  if (!ParsePrefix(text, &base, &negative, &digits)) return false;
  return negative ? ParseNegative(digits, base, out) : ParsePositive(digits, base, out);
}

template <typename T>
bool ParseUnsigned(string_view text, T* out, int base) {
  *out = 0;
  bool negative;
  string_view digits;
  if (!ParsePrefix(text, &base, &negative, &digits)) return false;
  // Any minus sign is refused, even "-0"; the output keeps the 0 set above.
  if (negative) return false;
  return ParsePositive(digits, base, out);
}

constexpr int8_t DigitValue(int c) {
  if (c >= '0' && c <= '9') return static_cast<int8_t>(c - '0');
  if (c >= 'A' && c <= 'Z') return static_cast<int8_t>(c - 'A' + 10);
  if (c >= 'a' && c <= 'z') return static_cast<int8_t>(c - 'a' + 10);
  // 36 is not below any permitted base, so the parse loops reject such bytes with the same test as
  // a digit too large for the base.
  return 36;
}

}  // namespace

// The header's extern declaration gives this constant external linkage despite constexpr.
constexpr std::array<int8_t, 256> kAsciiToInt = [] {
  std::array<int8_t, 256> t{};
  for (int c = 0; c < 256; ++c) t[static_cast<size_t>(c)] = DigitValue(c);
  return t;
}();

void PutTwoDigits(uint32_t i, char* buf) {
  buf[0] = static_cast<char>('0' + i / 10);
  buf[1] = static_cast<char>('0' + i % 10);
}

char* FastIntToBuffer(uint32_t value, char* buffer) { return WriteU32(value, buffer); }

char* FastIntToBuffer(int32_t value, char* buffer) {
  uint32_t u = static_cast<uint32_t>(value);
  if (value < 0) {
    *buffer++ = '-';
    // Negating in unsigned arithmetic also works for the minimum: -2147483648 becomes 2147483648,
    // where signed negation would overflow.
    u = 0 - u;
  }
  return WriteU32(u, buffer);
}

char* FastIntToBuffer(uint64_t value, char* buffer) { return WriteU64(value, buffer); }

char* FastIntToBuffer(int64_t value, char* buffer) {
  uint64_t u = static_cast<uint64_t>(value);
  if (value < 0) {
    *buffer++ = '-';
    u = 0 - u;
  }
  return WriteU64(u, buffer);
}

bool safe_strto32_base(string_view text, int32_t* value, int base) {
  return ParseSigned(text, value, base);
}
bool safe_strto64_base(string_view text, int64_t* value, int base) {
  return ParseSigned(text, value, base);
}
bool safe_strtou32_base(string_view text, uint32_t* value, int base) {
  return ParseUnsigned(text, value, base);
}
bool safe_strtou64_base(string_view text, uint64_t* value, int base) {
  return ParseUnsigned(text, value, base);
}

}  // namespace numbers_internal

bool SimpleAtob(string_view text, bool* out) {
  text = StripAsciiWhitespace(text);
  for (string_view t : {"true", "t", "yes", "y", "1"}) {
    if (EqualsIgnoreCase(text, t)) {
      *out = true;
      return true;
    }
  }
  for (string_view f : {"false", "f", "no", "n", "0"}) {
    if (EqualsIgnoreCase(text, f)) {
      *out = false;
      return true;
    }
  }
  // Without a match, which includes empty text, *out is left as it was.
  return false;
}

}  // namespace keel
