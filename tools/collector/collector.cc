#include "tools/collector/collector.h"

#include <utility>

#include "protos/logs/proto/wireless/vistrel/drelm/morvane/morvane_records.pb.h"
#include "tools/collector/wire_text.h"

namespace collector {
namespace {

using wireless_vistrel_drelm_drelmlog::LogEvent;
using wireless_vistrel_drelm_drelmlog::LogRequest;
using wireless_vistrel_drelm_drelmlog::LogResponse;

std::string PathOf(const std::string& target) { return target.substr(0, target.find('?')); }

}  // namespace

std::unique_ptr<LogCollector> LogCollector::Start(const Options& options, std::string* error) {
  std::unique_ptr<LogCollector> collector(new LogCollector());
  collector->print_ = options.print;
  collector->keep_requests_ = options.keep_requests;
  HttpsServer::Options server_options;
  server_options.tls = options.tls;
  server_options.certificate_file = options.certificates.certificate_file;
  server_options.key_file = options.certificates.key_file;
  server_options.port = options.port;
  LogCollector* raw = collector.get();
  collector->server_ = HttpsServer::Start(
      server_options, [raw](const HttpRequest& request) { return raw->Handle(request); }, error);
  if (collector->server_ == nullptr) return nullptr;
  return collector;
}

LogCollector::~LogCollector() {
  if (server_ != nullptr) server_->Stop();
}

void LogCollector::SetStatus(int status) {
  std::lock_guard<std::mutex> lock(mutex_);
  status_ = status;
}

void LogCollector::SetNextRequestWaitMillis(std::optional<int64_t> millis) {
  std::lock_guard<std::mutex> lock(mutex_);
  wait_millis_ = millis;
}

void LogCollector::SetScript(Script script) {
  std::lock_guard<std::mutex> lock(mutex_);
  script_ = std::move(script);
}

void LogCollector::SetCrashRoute(CrashReportRoute* route) {
  std::lock_guard<std::mutex> lock(mutex_);
  crash_route_ = route;
}

std::vector<LogCollector::Received> LogCollector::Requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

size_t LogCollector::RequestCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return request_count_;
}

bool LogCollector::WaitForRequests(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return received_.wait_for(lock, timeout, [&] { return request_count_ >= count; });
}

HttpReply LogCollector::Handle(const HttpRequest& request) {
  Received received;
  received.http = request;
  const bool log_path = request.method == "POST" && PathOf(request.target) == "/log";
  if (log_path) {
    auto log_request = std::make_shared<LogRequest>();
    if (log_request->ParseFromString(request.body)) received.log_request = std::move(log_request);
  }
  Script script;
  int status;
  std::optional<int64_t> wait_millis;
  CrashReportRoute* crash_route;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (keep_requests_) requests_.push_back(received);
    ++request_count_;
    received_.notify_all();
    script = script_;
    status = status_;
    wait_millis = wait_millis_;
    crash_route = crash_route_;
  }
  if (print_ != nullptr) {
    static std::mutex print_mutex;
    std::lock_guard<std::mutex> lock(print_mutex);
    *print_ << Describe(received) << std::flush;
  }
  if (script) {
    if (std::optional<HttpReply> reply = script(received)) return *std::move(reply);
  }
  if (crash_route != nullptr && CrashReportRoute::Handles(request))
    return crash_route->Handle(request);
  HttpReply reply;
  if (PathOf(request.target) != "/log") {
    reply.status = 404;
  } else if (request.method != "POST") {
    reply.status = 405;
    reply.headers.emplace_back("Allow", "POST");
  } else if (received.log_request == nullptr) {
    reply.status = 400;
    reply.body = "The body is not a LogRequest.";
  } else {
    reply.status = status;
    LogResponse response;
    if (wait_millis.has_value()) response.set_next_request_wait_millis(*wait_millis);
    reply.body = response.SerializeAsString();
    reply.headers.emplace_back("Content-Type", "application/octet-stream");
  }
  return reply;
}

std::string LogCollector::Describe(const Received& received) {
  const HttpRequest& http = received.http;
  std::string text = http.method + " " + http.target + " (" + std::to_string(http.body.size()) +
                     " bytes, connection " + std::to_string(http.connection_number) + ")\n";
  if (received.log_request == nullptr) {
    if (http.method == "POST" && PathOf(http.target) == "/log") {
      text += "  the body is not a LogRequest\n";
    }
    return text;
  }
  const BytesDecoder decoder =
      [](const tessera::internal::MessageFieldNames& owner,
         const tessera::internal::FieldName& field) -> const tessera::internal::MessageFieldNames* {
    if (&owner == &LogEvent::_field_names_ && std::string_view(field.name) == "source_extension") {
      return &wireless_vistrel_drelm_morvane::MorvaneRecordBatch::_field_names_;
    }
    return nullptr;
  };
  AppendMessageText(LogRequest::_field_names_, http.body, "  ", decoder, &text);
  return text;
}

}  // namespace collector
