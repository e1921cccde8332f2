#include "keel/log/log_format.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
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
  const std::size_t pos = filepath.find_last_of("/\\");
  return pos == std::string_view::npos ? filepath : filepath.substr(pos + 1);
}

std::size_t AppendTruncated(std::string_view text, std::span<char>* buf) {
  const std::size_t n = std::min(text.size(), buf->size());
  if (n > 0) std::memcpy(buf->data(), text.data(), n);
  *buf = buf->subspan(n);
  return n;
}

std::size_t FormatLogPrefix(LogSeverity severity, keel::Time timestamp,
                            std::uint32_t tid, std::string_view basename,
                            int line, PrefixFormat format,
                            std::span<char>* buf) {
  if (buf->size() < kMinPrefixSpace) {
    *buf = buf->first(0);
    return 0;
  }
  char* const start = buf->data();
  // 32-bit fields, clamped outside their range.
  const keel::Timeval32 tv = keel::ToTimeval(timestamp);
  // TODO(strings): the bounded formatter replaces snprintf here.
  char head[64];
  const int n = std::snprintf(head, sizeof(head), "%c0000 00:00:%02d.%06d %7d ",
                              LogSeverityName(severity)[0], tv.tv_sec,
                              tv.tv_usec, static_cast<int>(tid));
  if (n > 0) {
    AppendTruncated(
        std::string_view(head, std::min<std::size_t>(n, sizeof(head) - 1)),
        buf);
  }
  AppendTruncated(basename, buf);
  if (buf->size() >= kMinLineSpace) {
    (*buf)[0] = ':';
    *buf = buf->subspan(1);
    // TODO(strings): FastIntToBuffer replaces to_chars here.
    const auto result =
        std::to_chars(buf->data(), buf->data() + buf->size(), line);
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
