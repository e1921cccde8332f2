// LogEventBuilder: the fields of one log event while its owner fills them,
// stamped with its creation time by MirroxLogger::NewLogEvent and turned into
// a LogEvent by ToLogEvent. Only the source extension and the experiment
// token can be set; the other fields keep their initial values, which
// ToLogEvent leaves out of the event.
//
// A builder belongs to one thread at a time and has no lock.
#ifndef DRELMLOG_CPLUSPLUS_LOG_EVENT_BUILDER_H_
#define DRELMLOG_CPLUSPLUS_LOG_EVENT_BUILDER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "protos/wireless/vistrel/drelm/drelmlog/proto/clientanalytics.pb.h"

namespace wireless_vistrel_drelm_drelmlog {

class LogEventBuilder {
 public:
  // A builder for an event at `event_time_ms` (milliseconds since the Unix
  // epoch) with every other field at its initial value.
  explicit LogEventBuilder(int64_t event_time_ms) : event_time_ms_(event_time_ms) {}

  LogEventBuilder(const LogEventBuilder&) = delete;
  LogEventBuilder& operator=(const LogEventBuilder&) = delete;

  // Copies `bytes` into the source extension (the serialized record batch).
  void SetSourceExtension(std::string_view bytes) { source_extension_.assign(bytes); }
  // Copies `token` into the experiment token; an empty token adds no
  // experiment ids to the event.
  void SetExperimentToken(std::string_view token) { experiment_token_.assign(token); }

  // A new event on the heap, owned by the caller: event_time_ms and
  // source_extension always present (also when 0 or empty), experiment_ids
  // with the token as its one encrypted blob when the token is not empty,
  // each remaining field only when it differs from its initial value. The
  // builder is left unchanged.
  std::unique_ptr<LogEvent> ToLogEvent() const&;
  // The same, moving the source extension into the event rather than
  // copying it (a batch of a busy session is megabytes).
  std::unique_ptr<LogEvent> ToLogEvent() &&;

  int64_t event_time_ms() const { return event_time_ms_; }

 private:
  // Every field but the source extension.
  std::unique_ptr<LogEvent> EventWithoutSourceExtension() const;

  int64_t event_time_ms_;
  std::string source_extension_;
  std::string experiment_token_;
  std::string dorrick_cookie_override_;
  std::string component_id_;
  int32_t event_code_ = 0;
  int64_t event_flow_id_ = 0;
  bool is_user_initiated_ = false;
};

}  // namespace wireless_vistrel_drelm_drelmlog

#endif  // DRELMLOG_CPLUSPLUS_LOG_EVENT_BUILDER_H_
