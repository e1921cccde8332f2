#include "keel/log/log_sink_set.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "keel/base/raw_logging.h"
#include "keel/log/globals.h"
#include "keel/synchronization/mutex.h"
#include "platform/debugger_output.h"

namespace keel {

void LogSink::KeyFunction() const {}

namespace log_internal {
namespace {

thread_local bool t_thread_is_logging_to_log_sink = false;

// Sets the thread's dispatch flag for a scope, also when a sink throws.
class ScopedDispatchFlag {
 public:
  ScopedDispatchFlag() { t_thread_is_logging_to_log_sink = true; }
  ~ScopedDispatchFlag() { t_thread_is_logging_to_log_sink = false; }
  ScopedDispatchFlag(const ScopedDispatchFlag&) = delete;
  ScopedDispatchFlag& operator=(const ScopedDispatchFlag&) = delete;
};

// There are no log files here, so the stderr threshold is the one way the
// environment (VANDREL_LOGTOSTDERR, VANDREL_ALSOLOGTOSTDERR,
// VANDREL_STDERRTHRESHOLD) quiets the log: lines below it stay off standard
// error. A FATAL line always shows, since the process ends after it.
bool BelowStderrThreshold(const LogEntry& entry) {
  return entry.log_severity() < StderrThreshold() && entry.log_severity() < LogSeverity::kFatal;
}

class StderrLogSink final : public LogSink {
 public:
  void Send(const LogEntry& entry) override {
    if (BelowStderrThreshold(entry)) return;
    if (!entry.stack_trace().empty()) {
      WriteToStderr(entry.stack_trace(), entry.log_severity());
    } else {
      WriteToStderr(entry.text_message_with_prefix_and_newline(), entry.log_severity());
    }
  }
};

// The debugger sees every line that passes the minimum level.
class DebuggerLogSink final : public LogSink {
 public:
  void Send(const LogEntry& entry) override {
    platform::OutputDebugString(entry.text_message_with_prefix_and_newline_c_str());
  }
};

class GlobalLogSinkSet final {
 public:
  GlobalLogSinkSet() {
    // Never destroyed: threads and static destructors may log until the
    // process is gone.
    static StderrLogSink* const stderr_log_sink = new StderrLogSink;
    AddLogSink(stderr_log_sink);
    static DebuggerLogSink* const debugger_log_sink = new DebuggerLogSink;
    AddLogSink(debugger_log_sink);
  }
  GlobalLogSinkSet(const GlobalLogSinkSet&) = delete;
  GlobalLogSinkSet& operator=(const GlobalLogSinkSet&) = delete;

  void LogToSinks(const LogEntry& entry, std::span<LogSink*> extra_sinks, bool extra_sinks_only) {
    for (LogSink* sink : extra_sinks) sink->Send(entry);
    if (extra_sinks_only) return;
    if (ThreadIsLoggingToLogSink()) {
      WriteToStderr(entry.text_message_with_prefix_and_newline(), entry.log_severity());
      return;
    }
    keel::ReaderMutexLock lock(&mu_);
    ScopedDispatchFlag flag;
    for (LogSink* sink : sinks_) sink->Send(entry);
  }

  void AddLogSink(LogSink* sink) {
    bool duplicate = false;
    {
      keel::WriterMutexLock lock(&mu_);
      if (std::find(sinks_.begin(), sinks_.end(), sink) == sinks_.end()) {
        sinks_.push_back(sink);
      } else {
        duplicate = true;
      }
    }
    if (duplicate) {
      raw_log_internal::InternalLog(LogSeverity::kFatal,
                                    "third_party/keel/log/internal/log_sink_set", 225,
                                    "Duplicate log sinks are not supported");
    }
  }

  void RemoveLogSink(LogSink* sink) {
    keel::WriterMutexLock lock(&mu_);
    auto it = std::find(sinks_.begin(), sinks_.end(), sink);
    if (it != sinks_.end()) sinks_.erase(it);
  }

  // The analysis cannot see the read lock a dispatching thread already holds.
  void FlushLogSinks() KEEL_NO_THREAD_SAFETY_ANALYSIS {
    if (ThreadIsLoggingToLogSink()) {
      // The thread already holds the lock as reader.
      FlushLogSinksLocked();
      return;
    }
    keel::ReaderMutexLock lock(&mu_);
    ScopedDispatchFlag flag;
    FlushLogSinksLocked();
  }

 private:
  void FlushLogSinksLocked() KEEL_SHARED_LOCKS_REQUIRED(mu_) {
    for (LogSink* sink : sinks_) sink->Flush();
  }

  keel::Mutex mu_;
  std::vector<LogSink*> sinks_ KEEL_GUARDED_BY(mu_);
};

GlobalLogSinkSet& GlobalSinks() {
  static GlobalLogSinkSet* const global_sinks = new GlobalLogSinkSet;
  return *global_sinks;
}

}  // namespace

bool ThreadIsLoggingToLogSink() { return t_thread_is_logging_to_log_sink; }

void LogToSinks(const LogEntry& entry, std::span<LogSink*> extra_sinks, bool extra_sinks_only) {
  GlobalSinks().LogToSinks(entry, extra_sinks, extra_sinks_only);
}

void WriteToStderr(std::string_view text, LogSeverity severity) {
  if (text.empty()) return;
  std::fwrite(text.data(), text.size(), 1, stderr);
  if (severity >= LogSeverity::kWarning) std::fflush(stderr);
}

}  // namespace log_internal

void AddLogSink(LogSink* sink) { log_internal::GlobalSinks().AddLogSink(sink); }

void RemoveLogSink(LogSink* sink) { log_internal::GlobalSinks().RemoveLogSink(sink); }

void FlushLogSinks() { log_internal::GlobalSinks().FlushLogSinks(); }

}  // namespace keel
