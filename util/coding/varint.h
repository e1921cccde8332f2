// Base-128 variable-length integers: 7 bits per byte, least significant
// group first, bit 7 set on every byte but the last. A 32-bit value takes
// 1 to 5 bytes, a 64-bit value 1 to 10 (the 10th carries only bit 63).
//
// Readers take an explicit limit and report truncated or invalid input as
// null without touching the output. Pure functions; no allocation.
#ifndef UTIL_CODING_VARINT_H_
#define UTIL_CODING_VARINT_H_

#include <cstddef>
#include <cstdint>
#include <utility>

class Varint {
 public:
  static constexpr int kMax32 = 5;
  static constexpr int kMax64 = 10;

  // Writes v at dst (room for kMax32 bytes) and returns the byte after it.
  static char* Encode32(char* dst, uint32_t v);
  // Writes v at dst (room for kMax64 bytes) and returns the byte after it.
  static char* Encode64(char* dst, uint64_t v);

  // The encoded length of v.
  static int Length32(uint32_t v) { return Length64(v); }
  static int Length64(uint64_t v) {
    // (bits * 9 + 64) / 64 equals ceil(bits / 7) for 1 to 64 bits.
    int bits = 64 - __builtin_clzll(v | 1);
    return (bits * 9 + 64) / 64;
  }

  // Reads one varint from [p, limit): on success stores the value in *out
  // and returns the byte after the varint; returns null when the varint is
  // cut off by the limit or invalid. Inline for the one- and two-byte
  // values that tags and lengths mostly are.
  static const char* Parse64WithLimit(const char* p, const char* limit, uint64_t* out) {
    if (__builtin_expect(limit - p >= kMax64, 1)) {
      const uint64_t b0 = static_cast<uint8_t>(p[0]);
      if (b0 < 0x80) {
        *out = b0;
        return p + 1;
      }
      const uint64_t b1 = static_cast<uint8_t>(p[1]);
      if (b1 < 0x80) {
        *out = (b0 - 0x80) | b1 << 7;
        return p + 2;
      }
      const auto [end, value] = Parse64Fallback(p);
      if (end != nullptr) *out = value;
      return end;
    }
    return Parse64WithLimitSlow(p, limit, out);
  }

  // Decodes a varint whose first byte has bit 7 set, with at least
  // kMax64 readable bytes: {byte after it, value}, or {null, 0} when the
  // 10th byte is neither 0 nor 1.
  static std::pair<const char*, uint64_t> Parse64Fallback(const char* p);

 private:
  // Fewer than kMax64 readable bytes: each byte checked against the limit.
  static const char* Parse64WithLimitSlow(const char* p, const char* limit, uint64_t* out);
};

#endif  // UTIL_CODING_VARINT_H_
