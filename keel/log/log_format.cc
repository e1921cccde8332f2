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
  for (std::size_t i = filepath.size(); i > 0; --i) {
    if (filepath[i - 1] == '/' || filepath[i - 1] == '\\') {
      return filepath.substr(i);
    }
  }
  return filepath;
}

std::size_t AppendTruncated(std::string_view text, std::span<char>* buf) {
  const std::size_t n = std::min(text.size(), buf->size());
  if (n > 0) std::memcpy(buf->data(), text.data(), n);
  *buf = buf->subspan(n);
  return n;
}

std::size_t FormatLogPrefix(LogSeverity severity, keel::Time timestamp, std::uint32_t tid,
                            std::string_view basename, int line, PrefixFormat format,
                            std::span<char>* buf) {
  if (buf->size() < kMinPrefixSpace) {
    *buf = buf->first(0);
    return 0;
  }
  char* const start = buf->data();
  // 32-bit fields, clamped outside their range.
  const keel::Timeval32 tv = keel::ToTimeval(timestamp);
  // "%c0000 00:00:%02d.%06d %7d ", written by hand: this runs for every line.
  char head[64];
  char* p = head;
  *p++ = LogSeverityName(severity)[0];
  std::memcpy(p, "0000 00:00:", 11);
  p += 11;
  if (tv.tv_sec >= 0 && tv.tv_sec < 10) *p++ = '0';
  p = std::to_chars(p, head + sizeof(head), tv.tv_sec).ptr;
  *p++ = '.';
  // tv_usec is 0 to 999999: six digits with leading zeros.
  std::int32_t micros = tv.tv_usec;
  for (int i = 5; i >= 0; --i) {
    p[i] = static_cast<char>('0' + micros % 10);
    micros /= 10;
  }
  p += 6;
  *p++ = ' ';
  char tid_text[16];
  char* const tid_end =
      std::to_chars(tid_text, tid_text + sizeof(tid_text), static_cast<int>(tid)).ptr;
  const std::size_t tid_length = static_cast<std::size_t>(tid_end - tid_text);
  for (std::size_t i = tid_length; i < 7; ++i) *p++ = ' ';
  std::memcpy(p, tid_text, tid_length);
  p += tid_length;
  *p++ = ' ';
  AppendTruncated(std::string_view(head, static_cast<std::size_t>(p - head)), buf);
  AppendTruncated(basename, buf);
  if (buf->size() >= kMinLineSpace) {
    (*buf)[0] = ':';
    *buf = buf->subspan(1);
    const auto result = std::to_chars(buf->data(), buf->data() + buf->size(), line);
    *buf = buf->subspan(static_cast<std::size_t>(result.ptr - buf->data()));
    AppendTruncated("] ", buf);
  } else {
    *buf = buf->first(0);
  }
  if (format == PrefixFormat::kRaw) AppendTruncated("RAW: ", buf);
  return static_cast<std::size_t>(buf->data() - start);
}

}  // namespace log_internal
}  // namespace keel
