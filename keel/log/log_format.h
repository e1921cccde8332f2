// The prefix of a log line:
//   "<letter>0000 00:00:<seconds>.<micros> <tid in 7 columns> <file>:<line>] "
// with "RAW: " after it for raw lines. Allocates nothing; thread-safe.
#ifndef KEEL_LOG_LOG_FORMAT_H_
#define KEEL_LOG_LOG_FORMAT_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "keel/log/log_severity.h"
#include "keel/time/time.h"

namespace keel {
namespace log_internal {

enum class PrefixFormat { kNotRaw, kRaw };

// The clock a log line reads.
keel::Time LogClockNow();

// The part of a path after its last '/' or '\'; the whole path without them.
std::string_view Basename(std::string_view filepath);

// Writes the prefix into `buf` and advances it past what was written; returns
// the number of bytes written. "Full" below means `buf` keeps its position
// and becomes empty. With fewer than 34 bytes available nothing is written,
// `buf` becomes full and the result is 0. The file name is cut to fit;
// without 14 bytes left after it, `buf` becomes full instead of taking the
// line number.
std::size_t FormatLogPrefix(LogSeverity severity, keel::Time timestamp, std::uint32_t tid,
                            std::string_view basename, int line, PrefixFormat format,
                            std::span<char>* buf);

// Copies `text` into `buf`, cut to fit, and advances `buf`. Returns the bytes
// copied.
std::size_t AppendTruncated(std::string_view text, std::span<char>* buf);

}  // namespace log_internal
}  // namespace keel

#endif  // KEEL_LOG_LOG_FORMAT_H_
