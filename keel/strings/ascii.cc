/*
 * Builds the 256-entry classification and folding tables at compile time and implements in-place
 * folding, stripping and comparison. Whole strings are folded arithmetically, eight bytes at a
 * time, while stripping and comparison look up single bytes in the tables.
 */
#include "keel/strings/ascii.h"

#include <cstring>

namespace keel {
namespace ascii_internal {
namespace {

// Classes overlap, so one byte can carry several bits: 'A' gets 0x01 | 0x04 | 0x80 = 0x85, and a
// tab gets 0x08 | 0x20 | 0x40 = 0x68.
constexpr uint8_t Properties(int c) {
  uint8_t p = 0;
  bool upper = c >= 'A' && c <= 'Z', lower = c >= 'a' && c <= 'z', digit = c >= '0' && c <= '9';
  if (upper || lower) p |= kAlpha;
  if (upper || lower || digit) p |= kAlnum;
  if ((c >= 0x09 && c <= 0x0D) || c == 0x20) p |= kSpace;
  if ((c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
      (c >= 0x7B && c <= 0x7E))
    p |= kPunct;
  if (c == 0x09 || c == 0x20) p |= kBlank;
  if (c <= 0x1F || c == 0x7F) p |= kCntrl;
  if (digit || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f')) p |= kXDigit;
  return p;
}

constexpr Tables MakeTables() {
  Tables t{};
  for (int c = 0; c < 256; ++c) {
    t.props[c] = c < 128 ? Properties(c) : 0;
    t.lower[c] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 0x20 : c);
    t.upper[c] = static_cast<char>(c >= 'a' && c <= 'z' ? c - 0x20 : c);
  }
  return t;
}

}  // namespace

constexpr Tables kTables = MakeTables();

}  // namespace ascii_internal

namespace {

// Adds (or removes) 0x20 on bytes in [lo, hi]; eight bytes per step with
// the SWAR range test, which compilers also vectorise.
template <char kLo, char kHi>
void FlipCase(char* p, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    constexpr uint64_t kOnes = 0x0101010101010101ULL;
    // Bytes with the high bit set never match, so mask them out first.
    uint64_t ascii = ~w & (kOnes * 0x80);
    uint64_t seven = w & (kOnes * 0x7F);
    // Each sum sets a byte's high bit when the byte reaches the bound. For 'A' to 'Z', 0x41 + 0x3F
    // = 0x80 passes and 0x40 + 0x3F = 0x7F does not. With seven-bit inputs a sum stays below
    // 0x100, so nothing carries into the next byte.
    uint64_t ge_lo = (seven + kOnes * (0x80 - kLo)) & (kOnes * 0x80);
    uint64_t gt_hi = (seven + kOnes * (0x7F - kHi)) & (kOnes * 0x80);
    uint64_t in = ge_lo & ~gt_hi & ascii;
    w ^= in >> 2;  // 0x80 >> 2 == 0x20
    std::memcpy(p + i, &w, 8);
  }
  for (; i < n; ++i) {
    // The tail of up to seven bytes. Bytes from 0x80 up fall outside the range whether char is
    // signed or not.
    if (p[i] >= kLo && p[i] <= kHi) p[i] ^= 0x20;
  }
}

}  // namespace

void AsciiStrToLower(std::string* s) { FlipCase<'A', 'Z'>(s->data(), s->size()); }
void AsciiStrToUpper(std::string* s) { FlipCase<'a', 'z'>(s->data(), s->size()); }

string_view StripLeadingAsciiWhitespace(string_view s) {
  size_t i = 0;
  while (i < s.size() && ascii_isspace(static_cast<unsigned char>(s[i]))) ++i;
  return s.substr(i);
}

string_view StripTrailingAsciiWhitespace(string_view s) {
  size_t n = s.size();
  while (n > 0 && ascii_isspace(static_cast<unsigned char>(s[n - 1]))) --n;
  return s.substr(0, n);
}

void StripAsciiWhitespace(std::string* s) {
  string_view v = StripAsciiWhitespace(string_view(*s));
  size_t begin = static_cast<size_t>(v.data() - s->data());
  // The tail goes first, while offsets still count from the original start: "  ab " has begin 2
  // and size 2, so erase(4) and then erase(0, 2) leave "ab".
  s->erase(begin + v.size());
  s->erase(0, begin);
}

namespace strings_internal {

int memcasecmp(const char* s1, const char* s2, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    unsigned char a = static_cast<unsigned char>(ascii_tolower(static_cast<unsigned char>(s1[i])));
    unsigned char b = static_cast<unsigned char>(ascii_tolower(static_cast<unsigned char>(s2[i])));
    if (a != b) return static_cast<int>(a) - static_cast<int>(b);
  }
  return 0;
}

}  // namespace strings_internal
}  // namespace keel
