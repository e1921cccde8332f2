#include "util/coding/utf8.h"

#include <cstdint>
#include <cstring>

size_t SpanStructurallyValidUTF8(const char* data, size_t n) {
  const auto* s = reinterpret_cast<const uint8_t*>(data);
  size_t i = 0;
  // Skip ASCII: 8 bytes per step, then byte by byte.
  while (n - i >= 8) {
    uint64_t w;
    std::memcpy(&w, s + i, 8);
    if (w & 0x8080808080808080ULL) break;
    i += 8;
  }
  while (i < n && s[i] < 0x80) ++i;
  while (i < n) {
    uint8_t b = s[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint8_t lo = 0x80;  // range of the second byte
    uint8_t hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return i;
    }
    if (n - i < len) return i;
    if (s[i + 1] < lo || s[i + 1] > hi) return i;
    for (size_t k = 2; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return i;
    }
    i += len;
  }
  return n;
}

namespace utf8 {

bool ChunkedValidator::FeedWithoutCarry(std::string_view chunk) {
  size_t k = SpanStructurallyValidUTF8(chunk.data(), chunk.size());
  // More than 3 bytes after the valid prefix cannot be one unfinished
  // sequence.
  if (chunk.size() - k > 3) {
    valid_ = false;
    return false;
  }
  carry_.assign(chunk.substr(k));
  return true;
}

bool ChunkedValidator::Feed(std::string_view chunk) {
  if (!valid_) return false;
  if (chunk.empty()) return true;
  if (carry_.empty()) return FeedWithoutCarry(chunk);
  size_t c = carry_.size();
  size_t need = 4 - c;
  if (chunk.size() >= need) {
    carry_.append(chunk.substr(0, need));
    size_t k = SpanStructurallyValidUTF8(carry_.data(), carry_.size());
    if (k == 0) {
      valid_ = false;
      return false;
    }
    // The chunk's first k - c bytes finished the carried sequence.
    carry_.clear();
    return FeedWithoutCarry(chunk.substr(k - c));
  }
  // A short chunk: keep only what follows the valid prefix.
  carry_.append(chunk);
  size_t k = SpanStructurallyValidUTF8(carry_.data(), carry_.size());
  carry_.erase(0, k);
  return true;
}

}  // namespace utf8
