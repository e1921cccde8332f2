/*
 * Renders a 64-bit value through a compile-time table that maps each byte to its two hex digits.
 * FormatHex lays out all 16 digits, then copies the significant tail behind any fill.
 */
#include "keel/hash/hex.h"

#include <cstring>

namespace keel::hash_internal {
namespace {

struct HexPairs {
  char text[512];
  constexpr HexPairs() : text() {
    constexpr char kDigits[] = "0123456789abcdef";
    for (int i = 0; i < 256; ++i) {
      text[2 * i] = kDigits[i >> 4];
      text[2 * i + 1] = kDigits[i & 15];
    }
  }
};
constexpr HexPairs kHexPairs;

}  // namespace

size_t FormatHex(uint64_t value, uint8_t width, char fill, char* out) {
  char digits[16];
  for (int i = 0; i < 8; ++i) {
    unsigned byte = static_cast<unsigned>(value >> (56 - 8 * i)) & 0xff;
    std::memcpy(digits + 2 * i, kHexPairs.text + 2 * byte, 2);
  }
  // The highest set bit gives the digit count: 0x1234 has bit 12 on top, so 12 / 4 + 1 = 4. Zero
  // is set apart because __builtin_clzll(0) is undefined.
  size_t significant =
      value == 0 ? 1 : static_cast<size_t>((63 - __builtin_clzll(value)) / 4 + 1);
  size_t w = width > 32 ? 32 : width;
  if (w <= significant) {
    std::memcpy(out, digits + 16 - significant, significant);
    return significant;
  }
  std::memset(out, fill, w - significant);
  std::memcpy(out + w - significant, digits + 16 - significant, significant);
  return w;
}

}  // namespace keel::hash_internal
