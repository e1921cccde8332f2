// Test support for log lines: a sink that keeps copies of the lines it gets,
// a scope that registers one with the global sinks, and the pattern of a
// prefixed line. The sink is thread-safe.
#ifndef TESTING_LOG_MATCHERS_H_
#define TESTING_LOG_MATCHERS_H_

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "keel/base/log_severity.h"
#include "keel/log/log_sink.h"

namespace mv_testing {

struct CapturedLogLine {
  keel::LogSeverity severity;
  std::string basename;
  int line;
  int verbosity;
  // The text without prefix and newline.
  std::string text;
  // Prefix, text and newline.
  std::string formatted;
};

class CapturingLogSink : public keel::LogSink {
 public:
  void Send(const keel::LogEntry& entry) override;
  std::vector<CapturedLogLine> lines() const;
  // The text of every line, in order.
  std::vector<std::string> texts() const;

 private:
  mutable std::mutex mu_;
  std::vector<CapturedLogLine> lines_;  // Guarded by mu_.
};

// Registers a CapturingLogSink for its lifetime.
class ScopedLogCapture {
 public:
  ScopedLogCapture();
  ~ScopedLogCapture();
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

  const CapturingLogSink& sink() const { return sink_; }
  std::vector<std::string> texts() const { return sink_.texts(); }

 private:
  CapturingLogSink sink_;
};

// An extended regular expression for one whole formatted line (with its
// newline) of severity `letter` ('I', 'W', 'E', 'F'), from file `basename`,
// whose text matches `text_regex`.
std::string LogLinePattern(char letter, std::string_view basename, std::string_view text_regex);

}  // namespace mv_testing

#endif  // TESTING_LOG_MATCHERS_H_
