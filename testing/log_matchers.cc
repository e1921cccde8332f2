/*
 * Copies log entries into plain structs as they arrive, and builds the regular expression that a
 * prefixed line should match. ScopedLogCapture registers its sink by address, so the object must
 * stay in place until its destructor removes it.
 */
#include "testing/log_matchers.h"

#include "keel/log/log_entry.h"
#include "keel/log/log_sink_set.h"

namespace mv_testing {

void CapturingLogSink::Send(const keel::LogEntry& entry) {
  // The entry's texts are views, so they are copied into strings that outlive this call. This
  // happens before the lock is taken, which keeps the lock short.
  CapturedLogLine line{entry.log_severity(),
                       std::string(entry.source_basename()),
                       entry.source_line(),
                       entry.verbosity(),
                       std::string(entry.text_message()),
                       std::string(entry.text_message_with_prefix_and_newline())};
  std::lock_guard<std::mutex> lock(mu_);
  lines_.push_back(std::move(line));
}

std::vector<CapturedLogLine> CapturingLogSink::lines() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}

std::vector<std::string> CapturingLogSink::texts() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> texts;
  texts.reserve(lines_.size());
  for (const CapturedLogLine& line : lines_) texts.push_back(line.text);
  return texts;
}

ScopedLogCapture::ScopedLogCapture() { keel::AddLogSink(&sink_); }
ScopedLogCapture::~ScopedLogCapture() { keel::RemoveLogSink(&sink_); }

std::string LogLinePattern(char letter, std::string_view basename, std::string_view text_regex) {
  std::string escaped;
  for (char c : basename) {
    if (std::string_view(".[]()*+?{}|^$\\").find(c) != std::string_view::npos) {
      escaped += '\\';
    }
    escaped += c;
  }
  std::string pattern = "^";
  pattern += letter;
  // Date, hour and minute must be zeros; only seconds and thread number vary.
  pattern += "0000 00:00:[0-9]+\\.[0-9]{6} +[0-9]+ ";
  pattern += escaped;
  pattern += ":[0-9]+\\] ";
  // Inserted unescaped, so alternatives need brackets: (a|b).
  pattern += text_regex;
  pattern += "\n$";
  return pattern;
}

}  // namespace mv_testing
