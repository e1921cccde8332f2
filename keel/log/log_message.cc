#include "keel/log/log_message.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <vector>

#include "keel/base/call_once.h"
#include "keel/base/sysinfo.h"
#include "keel/debugging/dump_stack_trace.h"
#include "keel/log/globals.h"
#include "keel/log/log_format.h"
#include "keel/log/log_sink_set.h"
#include "keel/log/proto.h"
#include "keel/log/raw_logging.h"

namespace keel {
namespace log_internal {
namespace {

// Field numbers of the encoded message text.
constexpr std::uint64_t kValueField = 7;
constexpr std::uint64_t kStringField = 1;
constexpr std::uint64_t kStringLiteralField = 6;

constexpr std::size_t kBufferSize = 15000;
constexpr std::size_t kMaxExtraSinksInline = 16;

// Set by the first FATAL message of the process.
std::atomic<bool> g_seen_fatal{false};

// A copy of the first FATAL line; nothing reads it but tests.
char g_fatal_message[512];

void RecordFatalMessage(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  const std::size_t n = std::min<std::size_t>(line.size(), 510);
  std::memcpy(g_fatal_message, line.data(), n);
  std::size_t end = n;
  if (n == 0 || g_fatal_message[n - 1] != '\n') g_fatal_message[end++] = '\n';
  g_fatal_message[end] = '\0';
}

void AppendToString(const char* text, void* arg) { static_cast<std::string*>(arg)->append(text); }

}  // namespace

// The record of one message. Fields follow the order in which a line is
// built: entry, flags, extra sinks, stream, then the two buffers.
struct LogMessageData final {
  LogMessageData(const char* file, int line, LogSeverity severity, keel::Time timestamp);
  LogMessageData(const LogMessageData&) = delete;
  LogMessageData& operator=(const LogMessageData&) = delete;

  void AddExtraSink(LogSink* sink);
  std::span<LogSink*> extra_sinks();
  void FinalizeEncodingAndFormat();

  LogEntry entry;
  bool first_fatal = false;
  bool fail_quietly = false;
  bool is_perror = false;
  bool flushed = false;

  // Extra sinks live inline until there are more than 16.
  std::array<LogSink*, kMaxExtraSinksInline> inline_sinks{};
  std::size_t num_inline_sinks = 0;
  std::vector<LogSink*> heap_sinks;
  bool extra_sinks_only = false;

  // Formats non-string values; it has no buffer of its own (an OstreamView
  // lends it one). Built on first use: integers and booleans are printed
  // without it (to the same text) until a manipulator changes its flags.
  std::optional<std::ostream> manipulated;
  std::ostream& stream();

  char encoded_buf[kBufferSize];
  std::span<char> encoded_remaining;
  char string_buf[kBufferSize];
};

LogMessageData::LogMessageData(const char* file, int line, LogSeverity severity,
                               LogEntry::Time timestamp)
    : encoded_remaining(encoded_buf, kBufferSize) {
  entry.full_filename_ = file;
  entry.base_filename_ = Basename(file);
  entry.line_ = line;
  entry.prefix_ = ShouldPrependLogPrefix();
  entry.severity_ = NormalizeLogSeverity(severity);
  entry.verbose_level_ = LogEntry::kNoVerbosityLevel;
  entry.timestamp_ = timestamp;
  entry.tid_ = static_cast<std::uint32_t>(base_internal::GetCachedTID());
}

std::ostream& LogMessageData::stream() {
  if (!manipulated.has_value()) {
    manipulated.emplace(nullptr);
    manipulated->setf(std::ios_base::boolalpha | std::ios_base::showbase);
  }
  return *manipulated;
}

void LogMessageData::AddExtraSink(LogSink* sink) {
  if (heap_sinks.empty() && num_inline_sinks < kMaxExtraSinksInline) {
    inline_sinks[num_inline_sinks++] = sink;
    return;
  }
  if (heap_sinks.empty()) {
    heap_sinks.reserve(2 * kMaxExtraSinksInline);
    heap_sinks.assign(inline_sinks.begin(), inline_sinks.begin() + num_inline_sinks);
    num_inline_sinks = 0;
  }
  heap_sinks.push_back(sink);
}

std::span<LogSink*> LogMessageData::extra_sinks() {
  if (!heap_sinks.empty()) return std::span<LogSink*>(heap_sinks);
  return std::span<LogSink*>(inline_sinks.data(), num_inline_sinks);
}

void LogMessageData::FinalizeEncodingAndFormat() {
  // Two bytes stay free for the newline and the NUL.
  std::span<char> remaining(string_buf, kBufferSize - 2);
  entry.prefix_len_ = 0;
  if (entry.prefix()) {
    entry.prefix_len_ = FormatLogPrefix(entry.log_severity(), entry.timestamp(), entry.tid(),
                                        entry.source_basename(), entry.source_line(),
                                        PrefixFormat::kNotRaw, &remaining);
  }
  std::string_view encoded(encoded_buf,
                           static_cast<std::size_t>(encoded_remaining.data() - encoded_buf));
  ProtoField field;
  bool done = false;
  while (!done && field.DecodeFrom(&encoded)) {
    if (field.tag() != kValueField) break;
    if (field.type() != WireType::kLengthDelimited) continue;
    if (remaining.size() <= 1) break;
    std::string_view value = field.bytes_value();
    ProtoField piece;
    while (piece.DecodeFrom(&value)) {
      if ((piece.tag() != kStringField && piece.tag() != kStringLiteralField) ||
          piece.type() != WireType::kLengthDelimited) {
        continue;
      }
      const std::string_view text = piece.string_value();
      if (AppendTruncated(text, &remaining) < text.size()) {
        done = true;
        break;
      }
    }
  }
  std::size_t written = static_cast<std::size_t>(remaining.data() - string_buf);
  if (written == 0 || string_buf[written - 1] != '\n') {
    string_buf[written++] = '\n';
  }
  string_buf[written++] = '\0';
  entry.text_message_with_prefix_and_newline_and_nul_ = string_buf;
  entry.line_size_ = written;
}

LogMessage::LogMessage(const char* file, int line, LogSeverity severity)
    : errno_saver_(errno),
      data_(std::make_unique<LogMessageData>(file, line, severity, LogClockNow())) {}

LogMessage::LogMessage(const char* file, int line, InfoTag)
    : LogMessage(file, line, LogSeverity::kInfo) {}
LogMessage::LogMessage(const char* file, int line, WarningTag)
    : LogMessage(file, line, LogSeverity::kWarning) {}
LogMessage::LogMessage(const char* file, int line, ErrorTag)
    : LogMessage(file, line, LogSeverity::kError) {}

LogMessage::~LogMessage() {
  Flush();
  data_.reset();
  errno = errno_saver_;
}

LogMessage& LogMessage::AtLocation(std::string_view file, int line) {
  data_->entry.full_filename_ = file;
  data_->entry.base_filename_ = Basename(file);
  data_->entry.line_ = line;
  return *this;
}

LogMessage& LogMessage::NoPrefix() {
  data_->entry.prefix_ = false;
  return *this;
}

LogMessage& LogMessage::WithVerbosity(int verbose_level) {
  if (verbose_level != LogEntry::kNoVerbosityLevel) {
    verbose_level = std::max(0, verbose_level);
  }
  data_->entry.verbose_level_ = verbose_level;
  return *this;
}

LogMessage& LogMessage::ToSink(LogSink* sink, bool also) {
  if (sink == nullptr) return *this;
  if (!also) {
    data_->num_inline_sinks = 0;
    data_->heap_sinks.clear();
    data_->extra_sinks_only = true;
  }
  data_->AddExtraSink(sink);
  return *this;
}

LogMessage& LogMessage::operator<<(const std::string& v) {
  CopyToEncodedBuffer<StringType::kNotLiteral>(v);
  return *this;
}
LogMessage& LogMessage::operator<<(std::string_view v) {
  CopyToEncodedBuffer<StringType::kNotLiteral>(v);
  return *this;
}
LogMessage& LogMessage::AppendCString(const char* literal) {
  CopyToEncodedBuffer<StringType::kLiteral>(literal == nullptr ? std::string_view("(null)")
                                                               : std::string_view(literal));
  return *this;
}
LogMessage& LogMessage::AppendCharPointer(const char* v) {
  OstreamView view(*data_);
  view.stream() << (v != nullptr ? v : "(null)");
  return *this;
}

#define KEEL_LOG_INTERNAL_STREAM_VIA_OSTREAM(type) \
  LogMessage& LogMessage::operator<<(type v) {     \
    OstreamView view(*data_);                      \
    view.stream() << v;                            \
    return *this;                                  \
  }
KEEL_LOG_INTERNAL_STREAM_VIA_OSTREAM(char)
KEEL_LOG_INTERNAL_STREAM_VIA_OSTREAM(signed char)
KEEL_LOG_INTERNAL_STREAM_VIA_OSTREAM(unsigned char)
KEEL_LOG_INTERNAL_STREAM_VIA_OSTREAM(float)
KEEL_LOG_INTERNAL_STREAM_VIA_OSTREAM(double)
KEEL_LOG_INTERNAL_STREAM_VIA_OSTREAM(long double)
KEEL_LOG_INTERNAL_STREAM_VIA_OSTREAM(const void*)
#undef KEEL_LOG_INTERNAL_STREAM_VIA_OSTREAM

// Decimal integers print as the stream would print them while its flags are
// the initial ones, without building the stream.
#define KEEL_LOG_INTERNAL_STREAM_INTEGER(type)                                \
  LogMessage& LogMessage::operator<<(type v) {                                \
    if (data_->manipulated.has_value()) {                                     \
      OstreamView view(*data_);                                               \
      view.stream() << v;                                                     \
    } else {                                                                  \
      char buf[24];                                                           \
      const auto result = std::to_chars(buf, buf + sizeof(buf), v);           \
      CopyToEncodedBufferAsStreamed(                                          \
          std::string_view(buf, static_cast<std::size_t>(result.ptr - buf))); \
    }                                                                         \
    return *this;                                                             \
  }
KEEL_LOG_INTERNAL_STREAM_INTEGER(short)
KEEL_LOG_INTERNAL_STREAM_INTEGER(unsigned short)
KEEL_LOG_INTERNAL_STREAM_INTEGER(int)
KEEL_LOG_INTERNAL_STREAM_INTEGER(unsigned int)
KEEL_LOG_INTERNAL_STREAM_INTEGER(long)
KEEL_LOG_INTERNAL_STREAM_INTEGER(unsigned long)
KEEL_LOG_INTERNAL_STREAM_INTEGER(long long)
KEEL_LOG_INTERNAL_STREAM_INTEGER(unsigned long long)
#undef KEEL_LOG_INTERNAL_STREAM_INTEGER

LogMessage& LogMessage::operator<<(bool v) {
  if (data_->manipulated.has_value()) {
    OstreamView view(*data_);
    view.stream() << v;
  } else {
    CopyToEncodedBufferAsStreamed(v ? "true" : "false");
  }
  return *this;
}

// The same bytes an OstreamView leaves for `text`: both lengths reserved for
// all the space left.
void LogMessage::CopyToEncodedBufferAsStreamed(std::string_view text) {
  std::span<char> copy = data_->encoded_remaining;
  const std::span<char> message_start = EncodeMessageStart(kValueField, copy.size(), &copy);
  const std::span<char> string_start = EncodeMessageStart(kStringField, copy.size(), &copy);
  if (message_start.data() == nullptr || string_start.data() == nullptr) {
    data_->encoded_remaining = data_->encoded_remaining.first(0);
    return;
  }
  if (text.empty()) return;
  AppendTruncated(text, &copy);
  EncodeMessageLength(string_start, &copy);
  EncodeMessageLength(message_start, &copy);
  data_->encoded_remaining = copy;
}

LogMessage& LogMessage::operator<<(std::ostream& (*m)(std::ostream& os)) {
  OstreamView view(*data_);
  view.stream() << m;
  return *this;
}
LogMessage& LogMessage::operator<<(std::ios_base& (*m)(std::ios_base& os)) {
  OstreamView view(*data_);
  view.stream() << m;
  return *this;
}

template <LogMessage::StringType str_type>
void LogMessage::CopyToEncodedBuffer(std::string_view str) {
  std::span<char> copy = data_->encoded_remaining;
  const std::span<char> start = EncodeMessageStart(kValueField, str.size() + 20, &copy);
  const std::uint64_t field = str_type == StringType::kLiteral ? kStringLiteralField : kStringField;
  if (start.data() != nullptr && EncodeStringTruncate(field, str, &copy)) {
    EncodeMessageLength(start, &copy);
    data_->encoded_remaining = copy;
  } else {
    // Once a piece does not fit, no later piece may appear after a gap.
    data_->encoded_remaining = data_->encoded_remaining.first(0);
  }
}
template void LogMessage::CopyToEncodedBuffer<LogMessage::StringType::kLiteral>(
    std::string_view str);
template void LogMessage::CopyToEncodedBuffer<LogMessage::StringType::kNotLiteral>(
    std::string_view str);

LogMessage::OstreamView::OstreamView(LogMessageData& data)
    : data_(data), encoded_remaining_copy_(data.encoded_remaining) {
  message_start_ =
      EncodeMessageStart(kValueField, encoded_remaining_copy_.size(), &encoded_remaining_copy_);
  string_start_ =
      EncodeMessageStart(kStringField, encoded_remaining_copy_.size(), &encoded_remaining_copy_);
  setp(encoded_remaining_copy_.data(),
       encoded_remaining_copy_.data() + encoded_remaining_copy_.size());
  data_.stream().rdbuf(this);
}

LogMessage::OstreamView::~OstreamView() {
  data_.manipulated->rdbuf(nullptr);
  if (message_start_.data() == nullptr || string_start_.data() == nullptr) {
    data_.encoded_remaining = data_.encoded_remaining.first(0);
    return;
  }
  const std::size_t written = static_cast<std::size_t>(pptr() - pbase());
  if (written == 0) return;
  encoded_remaining_copy_ = encoded_remaining_copy_.subspan(written);
  EncodeMessageLength(string_start_, &encoded_remaining_copy_);
  EncodeMessageLength(message_start_, &encoded_remaining_copy_);
  data_.encoded_remaining = encoded_remaining_copy_;
}

std::ostream& LogMessage::OstreamView::stream() { return *data_.manipulated; }

void LogMessage::Flush() {
  if (data_->flushed) return;
  data_->flushed = true;
  const LogSeverity severity = data_->entry.log_severity();
  if (severity < MinLogLevel()) return;
  if (severity == LogSeverity::kFatal && ExitOnFatal()) {
    bool expected = false;
    if (g_seen_fatal.compare_exchange_strong(expected, true, std::memory_order_relaxed)) {
      data_->first_fatal = true;
    }
  }
  data_->FinalizeEncodingAndFormat();
  data_->entry.encoding_ = std::string_view(
      data_->encoded_buf,
      static_cast<std::size_t>(data_->encoded_remaining.data() - data_->encoded_buf));
  SendToLog();
}

void LogMessage::SetFailQuietly() { data_->fail_quietly = true; }

void LogMessage::PrepareToDie() {
  if (data_->first_fatal) {
    RecordFatalMessage(data_->entry.text_message_with_prefix_and_newline());
  }
  if (data_->fail_quietly) return;
  LogToSinks(data_->entry, data_->extra_sinks(), data_->extra_sinks_only);
  data_->entry.stack_trace_ = "*** Check failure stack trace: ***\n";
  debugging_internal::DumpStackTrace(0, MaxFramesInLogStackTrace(), ShouldSymbolizeLogStackTrace(),
                                     &AppendToString, &data_->entry.stack_trace_);
}

void LogMessage::SendToLog() {
  const bool fatal = data_->entry.log_severity() == LogSeverity::kFatal && ExitOnFatal();
  if (fatal) PrepareToDie();
  LogToSinks(data_->entry, data_->extra_sinks(), data_->extra_sinks_only);
  if (fatal) {
    FlushLogSinks();
    if (data_->fail_quietly) FailQuietly();
    FailWithoutStackTrace();
  }
}

void LogMessage::FailWithoutStackTrace() { std::abort(); }

void LogMessage::FailQuietly() { _exit(1); }

LogMessageFatal::LogMessageFatal(const char* file, int line)
    : LogMessage(file, line, LogSeverity::kFatal) {}

LogMessageFatal::LogMessageFatal(const char* file, int line, std::string_view failure_msg)
    : LogMessage(file, line, LogSeverity::kFatal) {
  *this << "Check failed: " << failure_msg << " ";
}

LogMessageFatal::~LogMessageFatal() {
  Flush();
  FailWithoutStackTrace();
}

LogMessageQuietlyFatal::LogMessageQuietlyFatal(const char* file, int line)
    : LogMessage(file, line, LogSeverity::kFatal) {
  SetFailQuietly();
}

LogMessageQuietlyFatal::LogMessageQuietlyFatal(const char* file, int line,
                                               std::string_view failure_msg)
    : LogMessageQuietlyFatal(file, line) {
  *this << "Check failed: " << failure_msg << " ";
}

LogMessageQuietlyFatal::~LogMessageQuietlyFatal() {
  Flush();
  FailQuietly();
}

const char* FirstFatalMessageForTesting() { return g_fatal_message; }

}  // namespace log_internal
}  // namespace keel

// Raw lines take the log prefix and dump the stack before aborting once this
// library is loaded.
namespace keel {
namespace log_internal {
namespace {

bool RawLogFilterAndPrefix(LogSeverity severity, const char* file, int line, char** buf,
                           int* buf_size) {
  if (StderrThreshold() > severity && severity <= LogSeverity::kWarning && IsInitialized()) {
    return false;
  }
  if (MinLogLevel() > severity) return false;
  if (*buf_size <= 0) return true;
  std::span<char> out(*buf, static_cast<std::size_t>(*buf_size));
  const std::size_t n = FormatLogPrefix(severity, LogClockNow(),
                                        static_cast<std::uint32_t>(base_internal::GetCachedTID()),
                                        Basename(file), line, PrefixFormat::kRaw, &out);
  *buf += n;
  *buf_size -= static_cast<int>(n);
  return true;
}

void WriteToStderrRaw(const char* text, void*) {
  raw_log_internal::SafeWriteToStderr(text, std::strlen(text));
}

void RawLogAbortHook(const char*, int, const char*, const char*, const char*) {
  debugging_internal::DumpStackTrace(1, MaxFramesInLogStackTrace(), ShouldSymbolizeLogStackTrace(),
                                     &WriteToStderrRaw, nullptr);
  std::abort();
}

void InstallRawLogHooks() {
  raw_log_internal::RegisterLogFilterAndPrefixHook(&RawLogFilterAndPrefix);
  raw_log_internal::RegisterAbortHook(&RawLogAbortHook);
}

keel::once_flag g_raw_log_hooks_once;

// Runs while the library loads.
const bool g_raw_log_hooks_installed = [] {
  keel::call_once(g_raw_log_hooks_once, &InstallRawLogHooks);
  return true;
}();

}  // namespace
}  // namespace log_internal
}  // namespace keel
