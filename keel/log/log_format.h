// The prefix of a log line:
//   "<letter>0000 00:00:<seconds>.<micros> <tid in 7 columns> <file>:<line>] "
// with "RAW: " after it for raw lines. Allocates nothing; thread-safe.
#ifndef KEEL_LOG_LOG_FORMAT_H_
#define KEEL_LOG_LOG_FORMAT_H_

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "keel/base/log_severity.h"
#include "keel/time/time.h"

namespace keel {
namespace log_internal {

enum class PrefixFormat { kNotRaw, kRaw };

// The clock a log line reads.
keel::Time LogClockNow();

// The part of a path after its last '/' or '\'; the whole path without them.
std::string_view Basename(std::string_view filepath);

// What the prefixes of one thread's lines have in common: the text up to the
// point after the seconds for the last second and severity seen, and the
// thread-id column. A cache belongs to one thread; an empty one is valid.
struct PrefixCache {
  std::int64_t key = -1;  // seconds and severity letter of `head`
  std::uint8_t head_size = 0;
  char head[24];
  std::uint32_t tid = 0;
  bool has_tid = false;
  std::uint8_t tid_size = 0;
  char tid_text[16];
};

// Writes the prefix into `buf` and advances it past what was written; returns
// the number of bytes written. "Full" below means `buf` keeps its position
// and becomes empty. With fewer than 34 bytes available nothing is written,
// `buf` becomes full and the result is 0. The file name is cut to fit;
// without 14 bytes left after it, `buf` becomes full instead of taking the
// line number.
std::size_t FormatLogPrefix(LogSeverity severity, keel::Time timestamp, std::uint32_t tid,
                            std::string_view basename, int line, PrefixFormat format,
                            std::span<char>* buf);
// The same, reusing what `cache` holds and keeping what it does not.
std::size_t FormatLogPrefix(LogSeverity severity, keel::Time timestamp, std::uint32_t tid,
                            std::string_view basename, int line, PrefixFormat format,
                            std::span<char>* buf, PrefixCache* cache);

inline constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Two digits of v (< 100).
inline void PutDigitPair(std::uint32_t v, char* p) { std::memcpy(p, kDigitPairs + 2 * v, 2); }

// The number of decimal digits of v.
inline std::size_t DecimalLength(std::uint64_t v) {
  static constexpr std::uint64_t kPowersOf10[20] = {1u,
                                                    10u,
                                                    100u,
                                                    1000u,
                                                    10000u,
                                                    100000u,
                                                    1000000u,
                                                    10000000u,
                                                    100000000u,
                                                    1000000000u,
                                                    10000000000u,
                                                    100000000000u,
                                                    1000000000000u,
                                                    10000000000000u,
                                                    100000000000000u,
                                                    1000000000000000u,
                                                    10000000000000000u,
                                                    100000000000000000u,
                                                    1000000000000000000u,
                                                    10000000000000000000u};
  // bit_width * 1233 / 4096 is log10 of the next power of two, rounded down.
  const std::size_t t = static_cast<std::size_t>(std::bit_width(v | 1) * 1233) >> 12;
  return t + ((v | 1) >= kPowersOf10[t] ? 1 : 0);
}

// The decimal digits of v at p; returns the end.
inline char* PutDecimal(std::uint64_t v, char* p) {
  char* const end = p + DecimalLength(v);
  char* q = end;
  while (v >= 100) {
    q -= 2;
    PutDigitPair(static_cast<std::uint32_t>(v % 100), q);
    v /= 100;
  }
  if (v >= 10) {
    PutDigitPair(static_cast<std::uint32_t>(v), q - 2);
  } else {
    q[-1] = static_cast<char>('0' + v);
  }
  return end;
}

// Copies n bytes; short copies (the common log piece) without a call.
inline void CopyBytes(char* dst, const char* src, std::size_t n) {
  if (n > 16) {
    std::memcpy(dst, src, n);
  } else if (n >= 8) {
    std::uint64_t head, tail;
    std::memcpy(&head, src, 8);
    std::memcpy(&tail, src + n - 8, 8);
    std::memcpy(dst, &head, 8);
    std::memcpy(dst + n - 8, &tail, 8);
  } else if (n >= 4) {
    std::uint32_t head, tail;
    std::memcpy(&head, src, 4);
    std::memcpy(&tail, src + n - 4, 4);
    std::memcpy(dst, &head, 4);
    std::memcpy(dst + n - 4, &tail, 4);
  } else if (n > 0) {
    dst[0] = src[0];
    dst[n / 2] = src[n / 2];
    dst[n - 1] = src[n - 1];
  }
}

// Copies `text` into `buf`, cut to fit, and advances `buf`. Returns the bytes
// copied.
inline std::size_t AppendTruncated(std::string_view text, std::span<char>* buf) {
  const std::size_t n = text.size() < buf->size() ? text.size() : buf->size();
  CopyBytes(buf->data(), text.data(), n);
  *buf = buf->subspan(n);
  return n;
}

}  // namespace log_internal
}  // namespace keel

#endif  // KEEL_LOG_LOG_FORMAT_H_
