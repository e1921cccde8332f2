#include "util/coding/varint.h"

#include <bit>
#include <cstring>

namespace {

inline uint8_t Byte(const char* p) { return static_cast<uint8_t>(*p); }

// The seven low bits of each of the eight bytes of `word` (byte 0 lowest),
// packed into 56 bits.
inline uint64_t Pack56(uint64_t word) {
  word &= 0x7f7f7f7f7f7f7f7fu;
  word = (word & 0x007f007f007f007fu) | (word & 0x7f007f007f007f00u) >> 1;
  word = (word & 0x00003fff00003fffu) | (word & 0x3fff00003fff0000u) >> 2;
  return (word & 0x000000000fffffffu) | (word & 0x0fffffff00000000u) >> 4;
}

}  // namespace

char* Varint::Encode32(char* dst, uint32_t v) {
  auto* p = reinterpret_cast<unsigned char*>(dst);
  constexpr uint32_t B = 128;
  if (v < (1u << 7)) {
    *p++ = static_cast<unsigned char>(v);
  } else if (v < (1u << 14)) {
    *p++ = static_cast<unsigned char>(v | B);
    *p++ = static_cast<unsigned char>(v >> 7);
  } else if (v < (1u << 21)) {
    *p++ = static_cast<unsigned char>(v | B);
    *p++ = static_cast<unsigned char>((v >> 7) | B);
    *p++ = static_cast<unsigned char>(v >> 14);
  } else if (v < (1u << 28)) {
    *p++ = static_cast<unsigned char>(v | B);
    *p++ = static_cast<unsigned char>((v >> 7) | B);
    *p++ = static_cast<unsigned char>((v >> 14) | B);
    *p++ = static_cast<unsigned char>(v >> 21);
  } else {
    *p++ = static_cast<unsigned char>(v | B);
    *p++ = static_cast<unsigned char>((v >> 7) | B);
    *p++ = static_cast<unsigned char>((v >> 14) | B);
    *p++ = static_cast<unsigned char>((v >> 21) | B);
    *p++ = static_cast<unsigned char>(v >> 28);
  }
  return reinterpret_cast<char*>(p);
}

char* Varint::Encode64(char* dst, uint64_t v) {
  if (v < (1u << 28)) return Encode32(dst, static_cast<uint32_t>(v));
  // The low 28 bits as four continued bytes, then the high part.
  auto* p = reinterpret_cast<unsigned char*>(dst);
  uint32_t low = static_cast<uint32_t>(v) & ((1u << 28) - 1);
  *p++ = static_cast<unsigned char>(low | 0x80);
  *p++ = static_cast<unsigned char>((low >> 7) | 0x80);
  *p++ = static_cast<unsigned char>((low >> 14) | 0x80);
  *p++ = static_cast<unsigned char>((low >> 21) | 0x80);
  uint64_t high = v >> 28;
  while (high >= 0x80) {
    *p++ = static_cast<unsigned char>(high | 0x80);
    high >>= 7;
  }
  *p++ = static_cast<unsigned char>(high);
  return reinterpret_cast<char*>(p);
}

std::pair<const char*, uint64_t> Varint::Parse64Fallback(const char* p) {
  // The first eight bytes at once: the lowest byte without bit 7 ends the
  // varint; its groups of seven bits are then packed together in three
  // steps (pairs of bytes, pairs of pairs, the two halves).
  uint64_t word;
  std::memcpy(&word, p, sizeof(word));
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  const uint64_t stops = ~word & 0x8080808080808080u;
  if (stops != 0) {
    const int bits = std::countr_zero(stops) + 1;  // through the last byte's bit 7
    word &= bits == 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
    return {p + bits / 8, Pack56(word)};
  }
  uint64_t result = Pack56(word);
  const uint64_t b8 = Byte(p + 8);
  result |= (b8 & 0x7f) << 56;
  if (b8 < 0x80) return {p + 9, result};
  // Nine continued bytes: the 10th may only carry bit 63.
  const uint8_t last = Byte(p + 9);
  if (last > 1) return {nullptr, 0};
  result |= static_cast<uint64_t>(last) << 63;
  return {p + 10, result};
}

const char* Varint::Parse64WithLimitSlow(const char* p, const char* limit, uint64_t* out) {
  if (p >= limit) return nullptr;
  // Fewer than 10 bytes readable: at most 9 bytes, each bound-checked.
  uint64_t result = 0;
  for (int i = 0; i < 9; ++i) {
    if (p + i >= limit) return nullptr;
    uint64_t b = Byte(p + i);
    result |= (b & 0x7f) << (7 * i);
    if (b < 0x80) {
      *out = result;
      return p + i + 1;
    }
  }
  return nullptr;
}
