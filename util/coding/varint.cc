#include "util/coding/varint.h"

namespace {

inline uint8_t Byte(const char* p) { return static_cast<uint8_t>(*p); }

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
  uint64_t result = Byte(p) & 0x7f;
  for (int i = 1; i < 9; ++i) {
    uint64_t b = Byte(p + i);
    result |= (b & 0x7f) << (7 * i);
    if (b < 0x80) return {p + i + 1, result};
  }
  // Nine continued bytes: the 10th may only carry bit 63.
  uint8_t last = Byte(p + 9);
  if (last > 1) return {nullptr, 0};
  result |= static_cast<uint64_t>(last) << 63;
  return {p + 10, result};
}

const char* Varint::Parse64WithLimit(const char* p, const char* limit, uint64_t* out) {
  if (limit - p >= kMax64) {
    if (Byte(p) < 0x80) {
      *out = Byte(p);
      return p + 1;
    }
    auto [end, value] = Parse64Fallback(p);
    if (end != nullptr) *out = value;
    return end;
  }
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
