// collector::CrashReportRoute: the crash-report side of the loopback
// collector. It takes "POST /cr/report" uploads (multipart/form-data: the
// report file in the part "report", one form field per annotation, further
// file parts for attachments), keeps each report as <id>.dmp with its
// fields in <id>.txt in its folder, answers 200 with the new report id as
// the body, and prints each report through the crash report reader. A body
// that is not such a form is answered 400.
//
//   collector::CrashReportRoute route({folder, &std::cout});
//   log_collector->SetCrashRoute(&route);
//
// Thread-safety: every member may be called on any thread.
#ifndef TOOLS_COLLECTOR_CRASH_ROUTE_H_
#define TOOLS_COLLECTOR_CRASH_ROUTE_H_

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "tools/collector/https_server.h"

namespace collector {

struct FormPart {
  std::string name;
  std::string filename;  // empty for a plain field
  std::string data;
};
// The parts of a multipart/form-data body, given the request's
// Content-Type; nothing, with *error, when the body is not one.
std::optional<std::vector<FormPart>> ParseMultipartForm(const std::string& content_type,
                                                        const std::string& body,
                                                        std::string* error);

class CrashReportRoute {
 public:
  struct Options {
    std::string folder;             // where reports are kept; empty: kept in memory only
    std::ostream* print = nullptr;  // each report's text, as it comes
  };
  struct Received {
    std::string id;
    std::string report;  // the report file's bytes
    std::vector<std::pair<std::string, std::string>> fields;
    std::vector<FormPart> attachments;
  };

  explicit CrashReportRoute(Options options) : options_(std::move(options)) {}

  static bool Handles(const HttpRequest& request);
  HttpReply Handle(const HttpRequest& request);
  std::vector<Received> Reports();
  // Waits until at least count reports were kept; false on time-out.
  bool WaitForReports(size_t count, std::chrono::milliseconds timeout);

 private:
  const Options options_;
  std::mutex mutex_;
  std::condition_variable kept_;
  std::vector<Received> reports_;  // guarded by mutex_
  int next_id_ = 1;                // guarded by mutex_
};

}  // namespace collector

#endif  // TOOLS_COLLECTOR_CRASH_ROUTE_H_
