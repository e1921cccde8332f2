// A log entry: the record a sink receives for one line. It points into the
// buffers of the message that made it and is valid only during
// LogSink::Send; a sink that keeps text must copy it.
#ifndef KEEL_LOG_LOG_ENTRY_H_
#define KEEL_LOG_LOG_ENTRY_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "keel/base/log_severity.h"
#include "keel/time/time.h"

namespace keel {
namespace log_internal {
class LogMessage;
struct LogMessageData;
// Puts the text of the message's pieces into its encoded buffer.
void CompleteEncoding(LogMessageData* data);
}  // namespace log_internal

class LogEntry {
 public:
  using Time = keel::Time;

  static constexpr int kNoVerbosityLevel = -1;

  LogEntry(const LogEntry&) = delete;
  LogEntry& operator=(const LogEntry&) = delete;

  // The file name as given, and the part after the last '/' or '\'.
  std::string_view source_filename() const { return full_filename_; }
  std::string_view source_basename() const { return base_filename_; }
  int source_line() const { return line_; }

  // Whether the formatted line carries the prefix.
  bool prefix() const { return prefix_; }
  LogSeverity log_severity() const { return severity_; }
  // -1 for a line that is not a verbose-logging line.
  int verbosity() const { return verbose_level_; }
  Time timestamp() const { return timestamp_; }
  std::uint32_t tid() const { return tid_; }

  // The formatted line: prefix, text and one final newline.
  std::string_view text_message_with_prefix_and_newline() const {
    return std::string_view(text_message_with_prefix_and_newline_and_nul_,
                            line_size_ == 0 ? 0 : line_size_ - 1);
  }
  std::string_view text_message_with_prefix() const {
    std::string_view s = text_message_with_prefix_and_newline();
    return s.substr(0, s.empty() ? 0 : s.size() - 1);
  }
  std::string_view text_message_with_newline() const {
    return text_message_with_prefix_and_newline().substr(prefix_len_);
  }
  std::string_view text_message() const { return text_message_with_prefix().substr(prefix_len_); }
  // The formatted line as a NUL-terminated string.
  const char* text_message_with_prefix_and_newline_c_str() const {
    return text_message_with_prefix_and_newline_and_nul_;
  }

  // The streamed pieces in their encoded form (put together on first use).
  std::string_view encoded_message() const {
    if (pending_encoding_ != nullptr) {
      log_internal::CompleteEncoding(pending_encoding_);
      pending_encoding_ = nullptr;
    }
    return encoding_;
  }

  // Empty except on the FATAL path, where it holds the stack-trace text.
  std::string_view stack_trace() const { return stack_trace_; }

 private:
  friend class log_internal::LogMessage;
  friend struct log_internal::LogMessageData;
  LogEntry() = default;

  std::string_view full_filename_;
  std::string_view base_filename_;
  int line_ = 0;
  bool prefix_ = true;
  LogSeverity severity_ = LogSeverity::kInfo;
  int verbose_level_ = kNoVerbosityLevel;
  Time timestamp_;
  std::uint32_t tid_ = 0;
  const char* text_message_with_prefix_and_newline_and_nul_ = "";
  // Counts the terminating NUL.
  std::size_t line_size_ = 0;
  std::size_t prefix_len_ = 0;
  std::string_view encoding_;
  // The message whose encoded buffer still lacks the pieces' text.
  mutable log_internal::LogMessageData* pending_encoding_ = nullptr;
  std::string stack_trace_;
};

}  // namespace keel

#endif  // KEEL_LOG_LOG_ENTRY_H_
