// collector::LogCollector: the project's own log-collection service for
// loopback, the peer of the upload client in tests and in the demo. It
// serves HTTPS (or plain HTTP) on 127.0.0.1, decodes the body of every
// "POST /log" as a LogRequest with the generated classes, records every
// request, and answers with a scripted reply: by default the configured
// status (200) with a LogResponse that carries the configured
// next_request_wait_millis (none by default, which makes an empty body).
// A body that is not a LogRequest is answered 400, another path 404, another
// method 405. A script may replace any reply, to hold it, stall, fail or
// close (see HttpReply in https_server.h).
//
//   collector::LogCollector::Options options;
//   options.certificates = files;                 // MakeLoopbackCertificates
//   auto collector = collector::LogCollector::Start(options, &error);
//   ... "https://127.0.0.1:" + std::to_string(collector->port()) + "/log?hasfast=true"
//   collector->WaitForRequests(1, std::chrono::seconds(10));
//
// Thread-safety: every member may be called on any thread; the script runs
// on the server's connection threads, several at once.
#ifndef TOOLS_COLLECTOR_COLLECTOR_H_
#define TOOLS_COLLECTOR_COLLECTOR_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "protos/wireless/vistrel/drelm/drelmlog/proto/clientanalytics.pb.h"
#include "tools/collector/crash_route.h"
#include "tools/collector/https_server.h"
#include "tools/collector/test_certificates.h"

namespace collector {

class LogCollector {
 public:
  struct Options {
    bool tls = true;
    // The server's certificate and key (tls only).
    CertificateFiles certificates;
    // 0 picks a free loopback port.
    uint16_t port = 0;
    // When set, every request's Describe text is written there as it comes,
    // or with `summary` its SummaryLine.
    std::ostream* print = nullptr;
    bool summary = false;
    // When false, requests are counted but not kept (Requests() stays
    // empty), for long runs.
    bool keep_requests = true;
  };

  struct Received {
    HttpRequest http;
    // Set when the body was parsed as a LogRequest.
    std::shared_ptr<const wireless_vistrel_drelm_drelmlog::LogRequest> log_request;
  };

  // The reply for a request, or nothing for the default reply.
  using Script = std::function<std::optional<HttpReply>(const Received&)>;

  // A running collector, or null with `error` set.
  static std::unique_ptr<LogCollector> Start(const Options& options, std::string* error);
  ~LogCollector();

  // The default reply: its status and the LogResponse's wait (none when
  // empty).
  void SetStatus(int status);
  void SetNextRequestWaitMillis(std::optional<int64_t> millis);
  void SetScript(Script script);
  // Crash-report uploads (/cr/report) go to route, which must outlive the
  // collector; without one they are answered 404.
  void SetCrashRoute(CrashReportRoute* route);

  // Every request received so far, oldest first.
  std::vector<Received> Requests();
  size_t RequestCount();
  // Waits until at least `count` requests were received; false on time-out.
  bool WaitForRequests(size_t count, std::chrono::milliseconds timeout);

  uint16_t port() const { return server_->port(); }
  HttpsServer* server() { return server_.get(); }
  // Stops serving (connections are closed); the record stays readable.
  void Stop() { server_->Stop(); }

  // A readable text of one request: method, target and size, then the
  // LogRequest with every log event's source extension decoded as a
  // MorvaneRecordBatch, or the reason the body is not one.
  static std::string Describe(const Received& received);
  // One line of a request: its number, method, path, the reply's status,
  // the body's size, when it came (seconds after the start) and the
  // batches and records it carried.
  static std::string SummaryLine(const Received& received, size_t number, int status,
                                 double seconds);

 private:
  LogCollector() = default;
  HttpReply Handle(const HttpRequest& request);
  HttpReply Answer(const HttpRequest& request, Received* received, size_t* number);

  std::ostream* print_ = nullptr;
  bool summary_ = false;
  std::chrono::steady_clock::time_point started_;
  bool keep_requests_ = true;
  std::unique_ptr<HttpsServer> server_;
  std::mutex mutex_;
  std::condition_variable received_;
  std::vector<Received> requests_;           // guarded by mutex_
  size_t request_count_ = 0;                 // guarded by mutex_
  int status_ = 200;                         // guarded by mutex_
  std::optional<int64_t> wait_millis_;       // guarded by mutex_
  Script script_;                            // guarded by mutex_
  CrashReportRoute* crash_route_ = nullptr;  // guarded by mutex_
};

}  // namespace collector

#endif  // TOOLS_COLLECTOR_COLLECTOR_H_
