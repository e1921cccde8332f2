// LogMessage: the object one logging statement builds on the stack. Streamed
// pieces are encoded into a fixed buffer of the message's own record, with
// no allocation per piece; the destructor formats the line once, hands it to
// the sinks and restores errno. A FATAL message also writes the stack trace
// and aborts. A message belongs to the thread that made it. Each thread keeps
// its last record for the next line, so a line allocates only when a message
// is built while another one is (a streamed value that logs itself).
//
// Use the macros of log.h and check.h rather than this class.
#ifndef KEEL_LOG_LOG_MESSAGE_H_
#define KEEL_LOG_LOG_MESSAGE_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ios>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "keel/base/log_severity.h"
#include "keel/log/log_entry.h"
#include "keel/log/log_sink.h"

namespace keel {
namespace log_internal {

struct LogMessageData;

// A source file name given as a literal, with its length and the offset of
// its base name (the part after the last '/' or '\\') worked out while
// compiling: the log macros pass __FILE__ this way.
struct SourceFile {
  consteval SourceFile(const char* file) : path(file) {  // NOLINT: implicit on purpose
    while (path[size] != '\0') ++size;
    for (std::size_t i = size; i > 0; --i) {
      if (path[i - 1] == '/' || path[i - 1] == '\\') {
        base = i;
        break;
      }
    }
  }
  const char* path;
  std::size_t size = 0;
  std::size_t base = 0;
};

class LogMessage {
 public:
  struct InfoTag {};
  struct WarningTag {};
  struct ErrorTag {};

  // `file` must outlive the message (a literal such as __FILE__). The
  // severity is normalised.
  LogMessage(const char* file, int line, LogSeverity severity);
  LogMessage(const char* file, int line, InfoTag);
  LogMessage(const char* file, int line, WarningTag);
  LogMessage(const char* file, int line, ErrorTag);
  LogMessage(SourceFile file, int line, LogSeverity severity);
  LogMessage(SourceFile file, int line, InfoTag);
  LogMessage(SourceFile file, int line, WarningTag);
  LogMessage(SourceFile file, int line, ErrorTag);
  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;
  ~LogMessage();

  // Moves the line to another source location; `file` must outlive the
  // message.
  LogMessage& AtLocation(std::string_view file, int line);
  // Drops the prefix from this line.
  LogMessage& NoPrefix();
  // Marks a verbose-logging line; -1 means not verbose, others clamp to 0.
  LogMessage& WithVerbosity(int verbose_level);
  // Sends the line to `sink` as well (also) or instead of the global sinks.
  // A null sink is ignored.
  LogMessage& ToSink(LogSink* sink, bool also);
  LogMessage& ToSinkAlso(LogSink* sink) { return ToSink(sink, true); }
  LogMessage& ToSinkOnly(LogSink* sink) { return ToSink(sink, false); }

  // Run-time text.
  LogMessage& operator<<(const std::string& v);
  LogMessage& operator<<(std::string_view v);
  // Literal text.
  template <std::size_t N>
  LogMessage& operator<<(const char (&buf)[N]) {
    CopyToEncodedBuffer<StringType::kLiteral>(std::string_view(buf, ArrayTextLength(buf)));
    return *this;
  }
  LogMessage& AppendCString(const char* literal);
  // Text of a NUL-terminated string; null prints "(null)". A template so
  // that literals prefer the array overload above.
  template <typename T,
            std::enable_if_t<std::is_same_v<T, const char*> || std::is_same_v<T, char*>, int> = 0>
  LogMessage& operator<<(const T& v) {
    return AppendCharPointer(v);
  }
  LogMessage& operator<<(char v);
  LogMessage& operator<<(signed char v);
  LogMessage& operator<<(unsigned char v);
  LogMessage& operator<<(bool v);
  LogMessage& operator<<(short v);
  LogMessage& operator<<(unsigned short v);
  LogMessage& operator<<(int v);
  LogMessage& operator<<(unsigned int v);
  LogMessage& operator<<(long v);
  LogMessage& operator<<(unsigned long v);
  LogMessage& operator<<(long long v);
  LogMessage& operator<<(unsigned long long v);
  LogMessage& operator<<(float v);
  LogMessage& operator<<(double v);
  LogMessage& operator<<(long double v);
  LogMessage& operator<<(const void* v);
  LogMessage& operator<<(void* v) { return *this << static_cast<const void*>(v); }
  LogMessage& operator<<(std::nullptr_t) { return *this << "nullptr"; }
  LogMessage& operator<<(std::ostream& (*m)(std::ostream& os));
  LogMessage& operator<<(std::ios_base& (*m)(std::ios_base& os));

  // Anything with an ostream output operator.
  template <typename T, typename = std::enable_if_t<!std::is_pointer_v<std::decay_t<T>> &&
                                                    !std::is_arithmetic_v<T>>>
  LogMessage& operator<<(const T& v) {
    OstreamView view(*data_);
    view.stream() << v;
    return *this;
  }

  // Formats and dispatches the line now; later calls do nothing.
  void Flush();

 protected:
  // Marks a FATAL message that ends the process without a stack trace.
  void SetFailQuietly();
  [[noreturn]] static void FailWithoutStackTrace();
  [[noreturn]] static void FailQuietly();

 private:
  enum class StringType { kLiteral, kNotLiteral };

  // The text of a character array: up to its first NUL, at most N bytes. A
  // terminated literal's length is known while compiling.
  template <std::size_t N>
  static std::size_t ArrayTextLength(const char (&buf)[N]) {
    if (__builtin_constant_p(buf[N - 1]) && buf[N - 1] == '\0') return __builtin_strlen(buf);
    return ::strnlen(buf, N);
  }

  // Lets the formatting stream write straight into the encoded buffer for
  // the lifetime of the view.
  class OstreamView final : public std::streambuf {
   public:
    explicit OstreamView(LogMessageData& data);
    ~OstreamView() override;
    OstreamView(const OstreamView&) = delete;
    OstreamView& operator=(const OstreamView&) = delete;
    std::ostream& stream();

   private:
    LogMessageData& data_;
    std::span<char> encoded_remaining_copy_;
    std::span<char> message_start_;
    std::span<char> string_start_;
  };

  template <StringType str_type>
  void CopyToEncodedBuffer(std::string_view str);
  LogMessage& AppendCharPointer(const char* v);
  void CopyToEncodedBufferAsStreamed(std::string_view text);
  void AppendStreamedDecimal(std::uint64_t magnitude, bool negative);
  void PrepareToDie();
  void SendToLog();

  // Kept first: the allocation of the record below may change errno.
  int errno_saver_;
  // Owned; goes back to the thread's spare slot (or is freed) at the end.
  LogMessageData* data_;
};

// LOG(FATAL) and failed checks. The destructor never returns.
class LogMessageFatal final : public LogMessage {
 public:
  LogMessageFatal(const char* file, int line);
  // A failed check: "Check failed: " + failure_msg + " " and what follows.
  LogMessageFatal(const char* file, int line, std::string_view failure_msg);
  [[noreturn]] ~LogMessageFatal();
};

// QCHECK failures: the line reaches the sinks, then the process exits with
// status 1, without a stack trace.
class LogMessageQuietlyFatal final : public LogMessage {
 public:
  LogMessageQuietlyFatal(const char* file, int line);
  LogMessageQuietlyFatal(const char* file, int line, std::string_view failure_msg);
  [[noreturn]] ~LogMessageQuietlyFatal();
};

// Makes `cond ? (void)0 : Voidify() && LogMessage(...) << x` one expression of
// type void.
struct Voidify final {
  template <typename T>
  void operator&&(const T&) const&& {}
};

// The first FATAL line of the process, without its newline and cut to 510
// characters, then a newline. Empty before any FATAL line.
const char* FirstFatalMessageForTesting();

}  // namespace log_internal
}  // namespace keel

#endif  // KEEL_LOG_LOG_MESSAGE_H_
