/*
 * Runs a loopback HTTP or HTTPS log service that records what it receives, decodes log uploads and
 * answers with replies its owner can configure. The server calls Handle with a request; Handle
 * passes it to Answer, which parses the body, records it, copies the current settings and picks
 * the reply. Handle then prints the Describe or SummaryLine text when a stream is set. The setters
 * and the connection threads meet at mutex_, which is released before a script or the crash route
 * runs. The print settings, the start time and the keep flag are not under that lock: Start fixes
 * them before the server exists.
 */
#include "tools/collector/collector.h"

#include <cstdio>
#include <utility>

#include "protos/dist_proc/aggregation/proto/kll-quantiles.pb.h"
#include "protos/logs/proto/wireless/vistrel/drelm/morvane/morvane_records.pb.h"

namespace collector {

// Links the sketch state's extension in, so that batches print it by name.
extern const void* const kSketchStateExtension;
// A const at namespace scope has internal linkage by default and could be dropped as unused. The
// extern declaration above makes it external, so it is emitted together with its reference to the
// extension.
const void* const kSketchStateExtension = &dist_proc::aggregation::kll_quantiles_state;

namespace {

using wireless_vistrel_drelm_drelmlog::LogEvent;
using wireless_vistrel_drelm_drelmlog::LogRequest;
using wireless_vistrel_drelm_drelmlog::LogResponse;

// Without a '?' find gives npos and substr keeps the whole target, so "/log?hasfast=true" and
// "/log" both give "/log".
std::string PathOf(const std::string& target) { return target.substr(0, target.find('?')); }

// `text` with every line indented.
std::string Indented(const std::string& text, const std::string& indent) {
  // One line is taken per round together with its newline, so a trailing newline starts no extra
  // blank line: "a\nb" with two spaces gives "  a\n  b\n". Empty text stays empty.
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    out += indent;
    out.append(text, start, end - start);
    start = end;
  }
  if (!out.empty() && out.back() != '\n') out += '\n';
  return out;
}

}  // namespace

std::unique_ptr<LogCollector> LogCollector::Start(const Options& options, std::string* error) {
  std::unique_ptr<LogCollector> collector(new LogCollector());
  // Handle reads these four fields without the lock and can run as soon as the server accepts
  // connections, so they are set before HttpsServer::Start.
  collector->print_ = options.print;
  collector->summary_ = options.summary;
  collector->started_ = std::chrono::steady_clock::now();
  collector->keep_requests_ = options.keep_requests;
  HttpsServer::Options server_options;
  server_options.tls = options.tls;
  server_options.certificate_file = options.certificates.certificate_file;
  server_options.key_file = options.certificates.key_file;
  server_options.port = options.port;
  // The handler keeps a plain pointer because the collector itself owns the server that calls it.
  LogCollector* raw = collector.get();
  collector->server_ = HttpsServer::Start(
      server_options, [raw](const HttpRequest& request) { return raw->Handle(request); }, error);
  if (collector->server_ == nullptr) return nullptr;
  return collector;
}

LogCollector::~LogCollector() {
  // server_ is null when Start failed. The stop belongs in the destructor body: the mutex, the
  // record and the script are declared after server_, so they would be destroyed before it while
  // handlers still use them.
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
  // The predicate is tested before waiting, so a count already reached returns at once. It is the
  // total since the collector started, not since this call, and it also grows when requests are
  // not kept.
  return received_.wait_for(lock, timeout, [&] { return request_count_ >= count; });
}

HttpReply LogCollector::Handle(const HttpRequest& request) {
  // Taken before Answer, so a script that holds its reply back does not shift the printed time.
  const auto arrived = std::chrono::steady_clock::now();
  Received received;
  size_t number = 0;
  HttpReply reply = Answer(request, &received, &number);
  if (print_ != nullptr) {
    const std::string text =
        summary_ ? SummaryLine(received, number, reply.status,
                               std::chrono::duration<double>(arrived - started_).count())
                 : Describe(received);
    // One lock for the whole process, since several collectors may print to the same stream.
    // Printing follows the choice of the reply, so concurrent requests can appear in another order
    // than their numbers.
    static std::mutex print_mutex;
    std::lock_guard<std::mutex> lock(print_mutex);
    *print_ << text << std::flush;
  }
  return reply;
}

std::string LogCollector::SummaryLine(const Received& received, size_t number, int status,
                                      double seconds) {
  char line[160];
  std::snprintf(line, sizeof(line), "request %zu: %s %s -> %d, %zu bytes, at %.3f s", number,
                received.http.method.c_str(), PathOf(received.http.target).c_str(), status,
                received.http.body.size(), seconds);
  std::string text = line;
  if (received.log_request != nullptr) {
    int records = 0;
    for (const LogEvent& event : received.log_request->log_event()) {
      wireless_vistrel_drelm_morvane::MorvaneRecordBatch batch;
      // An extension that does not parse adds no records, but its event is still counted in the
      // line below.
      if (batch.ParseFromString(event.source_extension())) records += batch.records_size();
    }
    text += ", " + std::to_string(received.log_request->log_event_size()) + " events, " +
            std::to_string(records) + " records";
  }
  return text + "\n";
}

HttpReply LogCollector::Answer(const HttpRequest& request, Received* received_out, size_t* number) {
  Received& received = *received_out;
  received.http = request;
  const bool log_path = request.method == "POST" && PathOf(request.target) == "/log";
  if (log_path) {
    auto log_request = std::make_shared<LogRequest>();
    // log_request stays null for another path or method and when parsing fails; for a POST to
    // /log, null leads to the 400 below.
    if (log_request->ParseFromString(request.body)) received.log_request = std::move(log_request);
  }
  Script script;
  int status;
  std::optional<int64_t> wait_millis;
  CrashReportRoute* crash_route;
  {
    // Recording and notifying come before the reply is chosen, so WaitForRequests sees a request
    // even while a script holds its reply. The lock ends with this block because a script may
    // block, or call collector methods that take the same non-recursive mutex.
    std::lock_guard<std::mutex> lock(mutex_);
    if (keep_requests_) requests_.push_back(received);
    *number = ++request_count_;
    received_.notify_all();
    script = script_;
    status = status_;
    wait_millis = wait_millis_;
    crash_route = crash_route_;
  }
  if (script) {
    // The script comes first, so its reply also replaces those of the crash route and the error
    // replies below.
    if (std::optional<HttpReply> reply = script(received)) return *std::move(reply);
  }
  if (crash_route != nullptr && CrashReportRoute::Handles(request))
    return crash_route->Handle(request);
  HttpReply reply;
  // The path is tested before the method: a GET of /other gets 404, a GET of /log gets 405.
  if (PathOf(request.target) != "/log") {
    reply.status = 404;
  } else if (request.method != "POST") {
    reply.status = 405;
    reply.headers.emplace_back("Allow", "POST");
  } else if (received.log_request == nullptr) {
    reply.status = 400;
    reply.body = "The body is not a LogRequest.";
  } else {
    // The configured status applies to parsed uploads alone, and a failure status such as 503
    // still carries a LogResponse body.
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
  // The tessera text of the request; each event's source extension is
  // shown as the record batch it holds, and the device cookie only by size,
  // as the recorder shows it.
  LogRequest head = *received.log_request;
  // The events leave the copy because the loop below prints them one by one with their extensions
  // decoded.
  head.clear_log_event();
  std::string cookie;
  if (head.has_dorrick_cookie()) {
    // Written by hand after the other fields, since DebugString would print the cookie's content.
    cookie = "dorrick_cookie: <" + std::to_string(head.dorrick_cookie().size()) + " bytes>\n";
    head.clear_dorrick_cookie();
  }
  text += Indented(head.DebugString() + cookie, "  ");
  for (const LogEvent& original : received.log_request->log_event()) {
    LogEvent event = original;
    std::string batch_text;
    wireless_vistrel_drelm_morvane::MorvaneRecordBatch batch;
    // Bytes that do not parse as a batch stay in the event, where DebugString prints them escaped.
    if (event.has_source_extension() && batch.ParseFromString(event.source_extension())) {
      batch_text = "source_extension {\n" + Indented(batch.DebugString(), "  ") + "}\n";
      event.clear_source_extension();
    }
    // The indents add up: two spaces inside source_extension and four inside log_event put a
    // record at six spaces.
    text += "  log_event {\n" + Indented(event.DebugString() + batch_text, "    ") + "  }\n";
  }
  return text;
}

}  // namespace collector
