/*
 * Builds the text that stands in front of a log message, by hand rather than with printf. The
 * overload without a cache runs the other one with an empty cache. That one writes the head
 * (severity, seconds, microseconds, thread id), then the file name, the line number and the raw
 * marker, moving the caller's span forward after each part. The seconds and thread-id texts stay
 * in the cache and are rebuilt only when their values change.
 */
#include "keel/log/log_format.h"

#include <algorithm>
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

}  // namespace

keel::Time LogClockNow() { return keel::Now(); }

std::string_view Basename(std::string_view filepath) {
  // The index is one past the character tested, so the unsigned counter stops at 0 without
  // wrapping.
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
  // With room for the longest head, the file name and the line it goes
  // straight into the buffer; otherwise through a copy that is cut to fit.
  constexpr std::size_t kLongestHead = 64;
  char local_head[kLongestHead];
  // For "foo.cc" this takes 64 + 6 + 14 = 84 bytes or more.
  const bool direct = buf->size() >= kLongestHead + basename.size() + kMinLineSpace;
  char* const head = direct ? start : local_head;
  const char letter = LogSeverityName(severity)[0];
  // The letter fills the low 8 bits and the seconds sit above, so a change of either one misses
  // the cache. Second 5 with 'I' (73) gives 5 * 256 + 73 = 1353.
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
  // Copies the whole array, a fixed size; later parts overwrite the excess after head_size. At
  // most 24 + 6 + 16 = 46 bytes are touched, within the 64 reserved.
  std::memcpy(head, cache->head, sizeof(cache->head));
  char* p = head + cache->head_size;
  // tv_usec is 0 to 999999: six digits with leading zeros.
  const std::uint32_t micros = static_cast<std::uint32_t>(tv.tv_usec) % 1000000;
  PutDigitPair(micros / 10000, p);
  PutDigitPair(micros / 100 % 100, p + 2);
  PutDigitPair(micros % 100, p + 4);
  p += 6;
  // The flag is needed because a thread id of 0 equals the initial value of the field.
  if (!cache->has_tid || cache->tid != tid) {
    char* q = cache->tid_text;
    *q++ = ' ';
    const int tid_value = static_cast<int>(tid);
    const std::size_t tid_length =
        tid_value >= 0 ? DecimalLength(static_cast<std::uint32_t>(tid_value))
                       : 1 + DecimalLength(0u - static_cast<std::uint32_t>(tid_value));
    // The minus sign counts toward the seven columns: -5 has length 2 and gets five spaces.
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
  if (direct) {
    *buf = buf->subspan(static_cast<std::size_t>(p - head));
  } else {
    AppendTruncated(std::string_view(head, static_cast<std::size_t>(p - head)), buf);
  }
  AppendTruncated(basename, buf);
  // The longest case is ':', 11 characters for the lowest int, and "] ": 14 bytes.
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
