/*
 * Collects message text, a join style and logging choices for a failed status, then applies them
 * when the builder is converted to keel::Status. The conversion joins the text to the message,
 * decides whether to log, and finally adds the builder's source location. An OK status gets no
 * Rep, so the setters do nothing and the conversion gives OK. Rate limits and verbose-logging
 * sites live in process-wide tables, each under its own mutex, and are therefore shared by all
 * builders made at the same place.
 */
#include "util/task/status_builder.h"

#include <unordered_map>

#include "base/examine_stack.h"
#include "keel/container/flat_hash_map.h"
#include "keel/log/log_message.h"
#include "keel/log/vlog_config.h"
#include "keel/strings/str_cat.h"
#include "keel/synchronization/mutex.h"
#include "util/task/status.h"

namespace util {
namespace {

// The log line is made here and then moved to the builder's caller.
constexpr char kBuilderFile[] = "util/task/status_builder.cc";
constexpr int kBuilderLine = 161;

// A source location of the rate-limited modes. The file is compared by
// pointer: two copies of one name are two locations.
struct LocationKey {
  const char* file;
  uint32_t line;

  friend bool operator==(const LocationKey& a, const LocationKey& b) {
    return a.file == b.file && a.line == b.line;
  }
  template <typename H>
  friend H KeelHashValue(H state, const LocationKey& key) {
    // Hashes the address, not the characters, to agree with the pointer comparison in operator==.
    return H::combine(std::move(state), reinterpret_cast<uintptr_t>(key.file), key.line);
  }
};

// Entries are never removed, so a table grows with the number of distinct locations. Inserting can
// move the entries of a flat_hash_map, so a reference to a value is good only while mu is held.
template <typename Value>
struct LocationTable {
  keel::Mutex mu;
  keel::flat_hash_map<LocationKey, Value> entries KEEL_GUARDED_BY(mu);
};

LocationTable<uint32_t>& EveryNTable() {
  // Allocated once and never freed, so that statuses built during process exit can still use the
  // table.
  static auto* const table = new LocationTable<uint32_t>;
  return *table;
}

LocationTable<keel::Time>& EveryPeriodTable() {
  static auto* const table = new LocationTable<keel::Time>;
  return *table;
}

struct VerboseSites {
  keel::Mutex mu;
  // Nodes never move, so each site stays where it registered itself.
  std::unordered_map<const char*, keel::log_internal::VLogSite> sites KEEL_GUARDED_BY(mu);
};

VerboseSites& GetVerboseSites() {
  static auto* const sites = new VerboseSites;
  return *sites;
}

}  // namespace

StatusBuilder::StatusBuilder(const keel::Status& status, keel::SourceLocation loc)
    : loc_(loc), rep_(status.ok() ? nullptr : std::make_unique<Rep>(status)) {}

// The condition is evaluated before the move, so ok() still sees the original status.
StatusBuilder::StatusBuilder(keel::Status&& status, keel::SourceLocation loc)
    : loc_(loc), rep_(status.ok() ? nullptr : std::make_unique<Rep>(std::move(status))) {}

// Goes through the rvalue constructor, so a code of kOk leaves the builder without a Rep as well.
StatusBuilder::StatusBuilder(keel::StatusCode code, keel::SourceLocation loc)
    : StatusBuilder(keel::Status(code, "", loc), loc) {}

StatusBuilder::~StatusBuilder() = default;

void StatusBuilder::Rep::ResetStream() {
  // The stream writes straight into this Rep's stream_message, which
  // CreateStatusAndConditionallyLog later joins to the status.
  stream = std::make_unique<strings::OStringStream>(&stream_message);
}

StatusBuilder& StatusBuilder::SetPrepend() & {
  if (rep_ != nullptr) rep_->message_join_style = MessageJoinStyle::kPrepend;
  return *this;
}

StatusBuilder& StatusBuilder::SetAppend() & {
  if (rep_ != nullptr) rep_->message_join_style = MessageJoinStyle::kAppend;
  return *this;
}

// There is a single logging mode, so the last of the logging setters called decides.
StatusBuilder& StatusBuilder::SetNoLogging() & {
  if (rep_ != nullptr) rep_->logging_mode = LoggingMode::kDisabled;
  return *this;
}

StatusBuilder& StatusBuilder::Log(keel::LogSeverity severity) & {
  if (rep_ == nullptr) return *this;
  rep_->logging_mode = LoggingMode::kLog;
  rep_->log_severity = severity;
  return *this;
}

StatusBuilder& StatusBuilder::VLog(int verbose_level) & {
  if (rep_ == nullptr) return *this;
  rep_->logging_mode = LoggingMode::kVLog;
  rep_->verbose_level = verbose_level;
  return *this;
}

StatusBuilder& StatusBuilder::LogEveryN(keel::LogSeverity severity, int n) & {
  if (rep_ == nullptr) return *this;
  rep_->logging_mode = LoggingMode::kLogEveryN;
  rep_->log_severity = severity;
  // Zero and negative values become 0, which logs every time; a plain cast would turn -1 into
  // 4294967295 and all but silence the location.
  rep_->n = n > 0 ? static_cast<uint32_t>(n) : 0;
  return *this;
}

StatusBuilder& StatusBuilder::LogEvery(keel::LogSeverity severity, keel::Duration period,
                                       Clock* clock) & {
  if (rep_ == nullptr) return *this;
  rep_->logging_mode = LoggingMode::kLogEveryPeriod;
  rep_->log_severity = severity;
  rep_->period = period;
  // Only the pointer is kept, so the clock must outlive the conversion; null selects the real
  // clock.
  rep_->clock = clock;
  return *this;
}

StatusBuilder& StatusBuilder::EmitStackTrace() & {
  // Takes effect only if the logging mode lets the line through.
  if (rep_ != nullptr) rep_->should_log_stack_trace = true;
  return *this;
}

StatusBuilder& StatusBuilder::AlsoOutputToSink(keel::LogSink* sink) & {
  if (rep_ == nullptr) return *this;
  // The sink is not owned and must stay alive until the conversion has logged.
  rep_->sink = sink;
  rep_->sink_also = true;
  return *this;
}

StatusBuilder& StatusBuilder::OnlyOutputToSink(keel::LogSink* sink) & {
  if (rep_ == nullptr) return *this;
  rep_->sink = sink;
  rep_->sink_also = false;
  return *this;
}

StatusBuilder::operator keel::Status() & {
  if (rep_ == nullptr) return keel::OkStatus();
  return CreateStatusAndConditionallyLog();
}

StatusBuilder::operator keel::Status() && {
  if (rep_ == nullptr) return keel::OkStatus();
  return CreateStatusAndConditionallyLog();
}

// Prepend and append add no separator: with "open failed", prepending "db: " gives "db: open
// failed" and appending " twice" gives "open failed twice". The annotate style puts "; " between
// the two.
keel::Status StatusBuilder::JoinMessageToStatus(keel::Status status, std::string_view text,
                                                MessageJoinStyle style) {
  if (text.empty()) return status;
  if (style == MessageJoinStyle::kAnnotate) return Annotate(status, text);
  const std::string message = style == MessageJoinStyle::kPrepend
                                  ? keel::StrCat(text, status.message())
                                  : keel::StrCat(status.message(), text);
  keel::Status result = SetErrorMessage(status, message);
  // Returns at once when SetErrorMessage has already carried the canonical code over.
  SetCanonicalCode(static_cast<int>(status.code()), &result);
  return result;
}

// Reads through rep_, so it must run while the Rep exists. The rate and verbosity checks return
// before the status is rendered, so a suppressed line costs no formatting.
void StatusBuilder::ConditionallyLog(const keel::Status& status) const {
  keel::LogSeverity severity = rep_->log_severity;
  int verbosity = -1;
  const LocationKey key{loc_.file_name(), loc_.line()};
  switch (rep_->logging_mode) {
    case LoggingMode::kDisabled:
      return;
    case LoggingMode::kLogEveryPeriod: {
      Clock* clock = rep_->clock != nullptr ? rep_->clock : Clock::RealClock();
      // Read before the lock is taken, so a caller's clock never runs under the table's mutex.
      const keel::Time now = clock->Now();
      LocationTable<keel::Time>& table = EveryPeriodTable();
      keel::MutexLock lock(&table.mu);
      // A new location starts at the epoch, so its first line passes with any clock at or after
      // it. With a period of 10 s, a line at second 100 sets the next to 110: 105 is silent, 110
      // logs.
      keel::Time& next = table.entries.try_emplace(key, keel::UnixEpoch()).first->second;
      if (now < next) return;
      next = now + rep_->period;
      break;
    }
    case LoggingMode::kLogEveryN: {
      LocationTable<uint32_t>& table = EveryNTable();
      uint32_t count;
      {
        keel::MutexLock lock(&table.mu);
        // The old count is used, so the first call sees 0 and logs. With n = 3 the calls numbered
        // 1, 4 and 7 log. The count belongs to the location, whatever n each builder brings.
        count = table.entries.try_emplace(key, 0u).first->second++;
      }
      // n of 0 or 1 logs every time.
      if (rep_->n > 1 && count % rep_->n != 0) return;
      break;
    }
    case LoggingMode::kVLog: {
      VerboseSites& sites = GetVerboseSites();
      bool enabled;
      {
        keel::MutexLock lock(&sites.mu);
        // One site per file name pointer, created on first use and then reused for every line and
        // level of that file.
        keel::log_internal::VLogSite& site =
            sites.sites.try_emplace(loc_.file_name(), loc_.file_name()).first->second;
        enabled = site.IsEnabled(rep_->verbose_level);
      }
      if (!enabled) return;
      severity = keel::LogSeverity::kInfo;
      verbosity = rep_->verbose_level;
      break;
    }
    case LoggingMode::kLog:
      break;
  }

  keel::log_internal::LogMessage message(kBuilderFile, kBuilderLine, severity);
  // Replaces this file and line with the place where the builder was made, so the log points at
  // the caller.
  message.AtLocation(loc_.file_name(), static_cast<int>(loc_.line()))
      .ToSink(rep_->sink, rep_->sink_also)
      .WithVerbosity(verbosity);
  message << status.ToString(keel::StatusToStringMode::kWithEverything);
  if (rep_->should_log_stack_trace) {
    message << std::string("\n") << base::CurrentStackTraceString();
  }
}

keel::Status StatusBuilder::CreateStatusAndConditionallyLog() {
  // Joining comes first so that the logged status shows the full message. The Rep is released only
  // after logging, as ConditionallyLog still needs its mode, sink and clock.
  keel::Status result =
      JoinMessageToStatus(std::move(rep_->status), rep_->stream_message, rep_->message_join_style);
  ConditionallyLog(result);
  // Added after the line was written, so the logged text does not show it.
  if (!result.ok()) result.AddSourceLocation(loc_);
  rep_.reset();
  return result;
}

}  // namespace util
