// util::StatusBuilder: turns a failed keel::Status into the status a
// function returns, stamping the caller's source location, joining text
// streamed into the builder with the status message, and optionally logging
// the result, possibly rate-limited per source location.
//
//   if (!status.ok()) {
//     return util::StatusBuilder(std::move(status)).SetPrepend().Log(keel::LogSeverity::kError)
//            << "Upload failed: ";
//   }
//
// A builder over OK allocates nothing, logs nothing and converts to OK. A
// builder lives for one statement on one thread; the per-location tables of
// the rate-limited modes are process-wide, each under its own mutex.
#ifndef UTIL_TASK_STATUS_BUILDER_H_
#define UTIL_TASK_STATUS_BUILDER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "keel/base/log_severity.h"
#include "keel/log/log_sink.h"
#include "keel/status/source_location.h"
#include "keel/status/status.h"
#include "keel/strings/ostringstream.h"
#include "keel/time/time.h"
#include "util/time/clock.h"

namespace util {

class StatusBuilder {
 public:
  // A builder of `status`, whose result records `loc`.
  explicit StatusBuilder(const keel::Status& status,
                         keel::SourceLocation loc = keel::SourceLocation::current());
  explicit StatusBuilder(keel::Status&& status,
                         keel::SourceLocation loc = keel::SourceLocation::current());
  // A builder of an error of `code` without a message.
  explicit StatusBuilder(keel::StatusCode code,
                         keel::SourceLocation loc = keel::SourceLocation::current());

  StatusBuilder(const StatusBuilder&) = delete;
  StatusBuilder& operator=(const StatusBuilder&) = delete;
  StatusBuilder(StatusBuilder&&) = default;
  StatusBuilder& operator=(StatusBuilder&&) = default;
  ~StatusBuilder();

  // Join styles of the streamed text T with the status message M: annotate
  // (the default) gives M, "; " and T (T alone when M is empty); prepend
  // gives T immediately followed by M; append gives M immediately followed
  // by T.
  StatusBuilder& SetPrepend() &;
  StatusBuilder&& SetPrepend() && { return std::move(SetPrepend()); }
  StatusBuilder& SetAppend() &;
  StatusBuilder&& SetAppend() && { return std::move(SetAppend()); }

  // No log line (the default).
  StatusBuilder& SetNoLogging() &;
  StatusBuilder&& SetNoLogging() && { return std::move(SetNoLogging()); }
  // One log line of `severity` per conversion.
  StatusBuilder& Log(keel::LogSeverity severity) &;
  StatusBuilder&& Log(keel::LogSeverity severity) && { return std::move(Log(severity)); }
  // An INFO line when verbose logging at `verbose_level` is on for the
  // caller's file.
  StatusBuilder& VLog(int verbose_level) &;
  StatusBuilder&& VLog(int verbose_level) && { return std::move(VLog(verbose_level)); }
  // A line for the 1st, (n+1)-th, (2n+1)-th ... conversion at this source
  // location; n of 0 or 1 logs every time.
  StatusBuilder& LogEveryN(keel::LogSeverity severity, int n) &;
  StatusBuilder&& LogEveryN(keel::LogSeverity severity, int n) && {
    return std::move(LogEveryN(severity, n));
  }
  // At most one line per `period` at this source location, the time read
  // from `clock` (null: the real clock; it must outlive the conversion).
  StatusBuilder& LogEvery(keel::LogSeverity severity, keel::Duration period,
                          Clock* clock = nullptr) &;
  StatusBuilder&& LogEvery(keel::LogSeverity severity, keel::Duration period,
                           Clock* clock = nullptr) && {
    return std::move(LogEvery(severity, period, clock));
  }
  // Adds the current stack to the log line.
  StatusBuilder& EmitStackTrace() &;
  StatusBuilder&& EmitStackTrace() && { return std::move(EmitStackTrace()); }
  // Also sends the log line to `sink`, which must outlive the conversion.
  StatusBuilder& AlsoOutputToSink(keel::LogSink* sink) &;
  StatusBuilder&& AlsoOutputToSink(keel::LogSink* sink) && {
    return std::move(AlsoOutputToSink(sink));
  }
  // Sends the log line to `sink` only, not to the global sinks.
  StatusBuilder& OnlyOutputToSink(keel::LogSink* sink) &;
  StatusBuilder&& OnlyOutputToSink(keel::LogSink* sink) && {
    return std::move(OnlyOutputToSink(sink));
  }

  // Appends to the streamed text; ignored over OK.
  template <typename T>
  StatusBuilder& operator<<(const T& value) & {
    if (rep_ == nullptr) return *this;
    if (rep_->stream == nullptr) rep_->ResetStream();
    *rep_->stream << value;
    return *this;
  }
  template <typename T>
  StatusBuilder&& operator<<(const T& value) && {
    return std::move(*this << value);
  }

  bool ok() const { return rep_ == nullptr; }
  keel::StatusCode code() const {
    return rep_ == nullptr ? keel::StatusCode::kOk : rep_->status.code();
  }

  // The status: OK for OK; otherwise the joined status, logged as
  // configured, with the builder's location as its newest location. A
  // builder is converted once.
  operator keel::Status() &;
  operator keel::Status() &&;

 private:
  enum class LoggingMode : uint32_t {
    kDisabled = 0,
    kLog = 1,
    kVLog = 2,
    kLogEveryN = 3,
    kLogEveryPeriod = 4,
  };
  enum class MessageJoinStyle : int32_t { kAnnotate = 0, kAppend = 1, kPrepend = 2 };

  struct Rep {
    explicit Rep(keel::Status s) : status(std::move(s)) {}
    // Destroys an existing stream and makes one over `stream_message`.
    void ResetStream();

    keel::Status status;
    LoggingMode logging_mode = LoggingMode::kDisabled;
    keel::LogSeverity log_severity = keel::LogSeverity::kInfo;
    int verbose_level = 0;
    uint32_t n = 1;
    keel::Duration period;
    std::string stream_message;
    std::unique_ptr<strings::OStringStream> stream;
    keel::LogSink* sink = nullptr;
    MessageJoinStyle message_join_style = MessageJoinStyle::kAnnotate;
    bool should_log_stack_trace = false;
    bool sink_also = true;
    Clock* clock = nullptr;
  };

  static keel::Status JoinMessageToStatus(keel::Status status, std::string_view text,
                                          MessageJoinStyle style);
  void ConditionallyLog(const keel::Status& status) const;
  keel::Status CreateStatusAndConditionallyLog();

  keel::SourceLocation loc_;
  // Null when the status given was OK.
  std::unique_ptr<Rep> rep_;
};

}  // namespace util

#endif  // UTIL_TASK_STATUS_BUILDER_H_
