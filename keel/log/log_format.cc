#include "keel/log/log_format.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>

#include "keel/time/clock.h"

namespace keel {
namespace log_internal {
namespace {

// The smallest buffer that takes a whole prefix up to the file name.
constexpr std::size_t kMinPrefixSpace = 34;
// Room for ':', a line number and "] ".
constexpr std::size_t kMinLineSpace = 14;

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Two digits of v (< 100).
inline void PutPair(std::uint32_t v, char* p) { std::memcpy(p, kDigitPairs + 2 * v, 2); }

constexpr std::uint32_t kPowersOf10[] = {1,      10,      100,      1000,      10000,
                                         100000, 1000000, 10000000, 100000000, 1000000000};

inline std::size_t DecimalLength(std::uint32_t v) {
  // bit_width * 1233 / 4096 is log10 of the next power of two, rounded down.
  const std::size_t t = static_cast<std::size_t>(std::bit_width(v | 1) * 1233) >> 12;
  return t + ((v | 1) >= kPowersOf10[t] ? 1 : 0);
}

// The decimal digits of v; returns the end.
inline char* PutDecimal(std::uint32_t v, char* p) {
  char* const end = p + DecimalLength(v);
  char* q = end;
  while (v >= 100) {
    q -= 2;
    PutPair(v % 100, q);
    v /= 100;
  }
  if (v >= 10) {
    PutPair(v, q - 2);
  } else {
    q[-1] = static_cast<char>('0' + v);
  }
  return end;
}

}  // namespace

keel::Time LogClockNow() { return keel::Now(); }

std::string_view Basename(std::string_view filepath) {
  for (std::size_t i = filepath.size(); i > 0; --i) {
    if (filepath[i - 1] == '/' || filepath[i - 1] == '\\') {
      return filepath.substr(i);
    }
  }
  return filepath;
}

std::size_t FormatLogPrefix(LogSeverity severity, keel::Time timestamp, std::uint32_t tid,
                            std::string_view basename, int line, PrefixFormat format,
                            std::span<char>* buf) {
  PrefixCache cache;
  return FormatLogPrefix(severity, timestamp, tid, basename, line, format, buf, &cache);
}

std::size_t FormatLogPrefix(LogSeverity severity, keel::Time timestamp, std::uint32_t tid,
                            std::string_view basename, int line, PrefixFormat format,
                            std::span<char>* buf, PrefixCache* cache) {
  if (buf->size() < kMinPrefixSpace) {
    *buf = buf->first(0);
    return 0;
  }
  char* const start = buf->data();
  // 32-bit fields, clamped outside their range.
  const keel::Timeval32 tv = keel::ToTimeval(timestamp);
  // "%c0000 00:00:%02d.%06d %7d ", written by hand: this runs for every line.
  char head[64];
  const char letter = LogSeverityName(severity)[0];
  const std::int64_t key = (std::int64_t{tv.tv_sec} << 8) | static_cast<std::uint8_t>(letter);
  if (cache->key != key) {
    char* q = cache->head;
    *q++ = letter;
    std::memcpy(q, "0000 00:00:", 11);
    q += 11;
    if (tv.tv_sec >= 0) {
      if (tv.tv_sec < 10) *q++ = '0';
      q = PutDecimal(static_cast<std::uint32_t>(tv.tv_sec), q);
    } else {
      q = std::to_chars(q, cache->head + sizeof(cache->head), tv.tv_sec).ptr;
    }
    *q++ = '.';
    cache->head_size = static_cast<std::uint8_t>(q - cache->head);
    cache->key = key;
  }
  std::memcpy(head, cache->head, sizeof(cache->head));
  char* p = head + cache->head_size;
  // tv_usec is 0 to 999999: six digits with leading zeros.
  const std::uint32_t micros = static_cast<std::uint32_t>(tv.tv_usec) % 1000000;
  PutPair(micros / 10000, p);
  PutPair(micros / 100 % 100, p + 2);
  PutPair(micros % 100, p + 4);
  p += 6;
  if (!cache->has_tid || cache->tid != tid) {
    char* q = cache->tid_text;
    *q++ = ' ';
    const int tid_value = static_cast<int>(tid);
    const std::size_t tid_length =
        tid_value >= 0 ? DecimalLength(static_cast<std::uint32_t>(tid_value))
                       : 1 + DecimalLength(0u - static_cast<std::uint32_t>(tid_value));
    for (std::size_t i = tid_length; i < 7; ++i) *q++ = ' ';
    if (tid_value >= 0) {
      q = PutDecimal(static_cast<std::uint32_t>(tid_value), q);
    } else {
      q = std::to_chars(q, cache->tid_text + sizeof(cache->tid_text), tid_value).ptr;
    }
    *q++ = ' ';
    cache->tid_size = static_cast<std::uint8_t>(q - cache->tid_text);
    cache->tid = tid;
    cache->has_tid = true;
  }
  std::memcpy(p, cache->tid_text, sizeof(cache->tid_text));
  p += cache->tid_size;
  AppendTruncated(std::string_view(head, static_cast<std::size_t>(p - head)), buf);
  AppendTruncated(basename, buf);
  if (buf->size() >= kMinLineSpace) {
    char* q = buf->data();
    *q++ = ':';
    if (line >= 0) {
      q = PutDecimal(static_cast<std::uint32_t>(line), q);
    } else {
      q = std::to_chars(q, buf->data() + buf->size(), line).ptr;
    }
    q[0] = ']';
    q[1] = ' ';
    *buf = buf->subspan(static_cast<std::size_t>(q + 2 - buf->data()));
  } else {
    *buf = buf->first(0);
  }
  if (format == PrefixFormat::kRaw) AppendTruncated("RAW: ", buf);
  return static_cast<std::size_t>(buf->data() - start);
}

}  // namespace log_internal
}  // namespace keel
