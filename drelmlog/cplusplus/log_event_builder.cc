/*
 * Turns the builder's fields into a heap-allocated LogEvent; both conversions share one helper for
 * everything but the source extension, and they differ in whether those bytes are copied (lvalue
 * builder) or moved (rvalue builder).
 */
#include "drelmlog/cplusplus/log_event_builder.h"

#include <utility>

namespace wireless_vistrel_drelm_drelmlog {

std::unique_ptr<LogEvent> LogEventBuilder::ToLogEvent() const& {
  std::unique_ptr<LogEvent> event = EventWithoutSourceExtension();
  event->set_source_extension(source_extension_);
  return event;
}

std::unique_ptr<LogEvent> LogEventBuilder::ToLogEvent() && {
  std::unique_ptr<LogEvent> event = EventWithoutSourceExtension();
  *event->mutable_source_extension() = std::move(source_extension_);
  // A moved-from string has an unspecified value, so the clear leaves the extension reliably
  // empty; the builder's other fields stay as they were.
  source_extension_.clear();
  return event;
}

std::unique_ptr<LogEvent> LogEventBuilder::EventWithoutSourceExtension() const {
  auto event = std::make_unique<LogEvent>();
  event->set_event_time_ms(event_time_ms_);
  if (!experiment_token_.empty()) {
    event->mutable_experiment_ids()->add_encrypted_blob(experiment_token_);
  }
  if (!dorrick_cookie_override_.empty()) {
    event->set_dorrick_cookie_override(dorrick_cookie_override_);
  }
  if (!component_id_.empty()) event->set_component_id(component_id_);
  if (event_code_ != 0) event->set_event_code(event_code_);
  if (event_flow_id_ != 0) event->set_event_flow_id(event_flow_id_);
  if (is_user_initiated_) event->set_is_user_initiated(true);
  return event;
}

}  // namespace wireless_vistrel_drelm_drelmlog
