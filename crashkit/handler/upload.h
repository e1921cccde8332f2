// Uploading crash reports to the crash collection service: each pending
// report of the database goes as one HTTPS multipart/form-data POST to the
// crash-upload address (a file part "report" with the report file's bytes,
// one form field per annotation, one file part per attachment), through the
// platform HTTP layer with TLS always verified. A 2xx reply completes the
// report with the reply's text as its id; anything else (a refusal, a
// failure, a reply over kMaxReplyBytes, the deadline) leaves it pending for
// a later try. Tries run on a thread of their own: at start, after each new
// report, and when a report's back-off (the retry interval x 2^(n-1) after
// its n-th failed try, in milliseconds) has passed, looking at least every
// retry interval;
// with the rate limit on, at most one upload an hour (the settings' last
// upload attempt time). Nothing is uploaded while the settings have
// uploads disabled. Each try first makes pending again the reports whose
// upload was cut off by the end of its handler (several handlers may share
// a database; an upload that runs is never touched). A report whose report
// stream cannot be read goes as it is, without annotation fields. The
// Uploader's operations may be called on any thread.
#ifndef CRASHKIT_HANDLER_UPLOAD_H_
#define CRASHKIT_HANDLER_UPLOAD_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "crashkit/client/crash_report_database.h"

namespace crashkit_handler {

inline constexpr size_t kMaxReplyBytes = 1 << 20;
inline constexpr size_t kMaxReportIdBytes = 256;
inline constexpr int64_t kRateLimitSeconds = 3600;
// Defaults of the settings below (CRASHKIT_UPLOAD_RETRY_MS and
// CRASHKIT_UPLOAD_DEADLINE_MS in the environment replace them).
inline constexpr uint32_t kDefaultRetryIntervalMs = 15 * 60 * 1000;
inline constexpr uint32_t kDefaultUploadDeadlineMs = 5 * 60 * 1000;
// The longest back-off between two tries of one report.
inline constexpr int64_t kMaxBackoffSeconds = 24 * 3600;

struct UploadTarget {
  std::string host;  // as the URL has it (an IPv6 address in brackets)
  uint16_t port = 443;
  std::string path;  // with the query
};
// An https URL's parts; nothing (with *error) for another scheme, no host,
// a bad port, or characters a request line cannot carry.
std::optional<UploadTarget> ParseUploadUrl(std::string_view url, std::string* error);

struct FormPart {
  std::string name;
  std::string filename;  // a file part when not empty
  std::string data;
};
// The body of a multipart/form-data request and its boundary, which occurs
// in no part. Quotes, CR and LF in names are percent-encoded.
std::string MultipartBody(const std::vector<FormPart>& parts, std::string* boundary);

struct PostResult {
  bool replied = false;  // a status and a whole body (within the bounds) arrived
  int status = 0;
  std::string body;
  std::string error;   // why there is no reply
  std::string reason;  // and in words, when the transfer gave them
};
// One POST of a multipart body; the whole exchange ends within
// deadline_ms, and a reply body larger than kMaxReplyBytes is a failure.
// cancel, when set, ends it early.
PostResult PostMultipart(const UploadTarget& target, const std::string& body,
                         const std::string& boundary, uint32_t deadline_ms,
                         const std::atomic<bool>* cancel);

// Makes the uploads trust, besides the system's trust store, the PEM file
// that the environment variable SENTREL_CA_FILE names (Linux; a Windows
// system trusts its own store only). Call before the first upload.
void UseCrashUploadTrustAnchors();

// The report id in a reply body: the text without surrounding blanks, only
// printable ASCII, at most kMaxReportIdBytes.
std::string ReportIdOf(std::string_view body);

class Uploader {
 public:
  struct Options {
    std::string url;
    bool rate_limit = true;
    uint32_t retry_interval_ms = kDefaultRetryIntervalMs;
    uint32_t deadline_ms = kDefaultUploadDeadlineMs;
  };
  // The settings of the environment over the defaults.
  static Options OptionsFromEnvironment(std::string url, bool rate_limit);

  // database must outlive the uploader.
  Uploader(crashkit::CrashReportDatabase* database, Options options);
  ~Uploader();
  Uploader(const Uploader&) = delete;
  Uploader& operator=(const Uploader&) = delete;

  // Starts the thread, which tries every pending report at once.
  void Start();
  // Asks for a try of the pending reports (a new one was written).
  void Wake();
  // Waits at most timeout_ms until no try runs or is asked for.
  bool WaitIdle(uint32_t timeout_ms);
  // Ends a running upload and the thread; the report stays pending.
  void Stop();

 private:
  void Main();
  // One pass over the pending reports; first_pass ignores the back-off.
  // The steady-clock time (ms) at which the next report falls due, 0 for
  // none.
  int64_t Pass(bool first_pass);
  bool UploadOne(const crashkit::CrashReportDatabase::Report& report);
  // A report's wait after its n-th failed try: the retry interval x
  // 2^(n-1), at most a day, in milliseconds.
  int64_t BackoffMs(int32_t upload_attempts) const;
  // When (steady-clock ms) a report that failed may be tried again.
  int64_t DueMs(const crashkit::CrashReportDatabase::Report& report, int64_t now_ms) const;

  crashkit::CrashReportDatabase* const database_;
  const Options options_;
  std::optional<UploadTarget> target_;
  std::atomic<bool> cancel_{false};
  std::thread thread_;
  // When this uploader last tried each pending report (steady-clock ms);
  // used by the thread only.
  std::map<std::string, int64_t> tried_ms_;  // by the report's UUID text
  std::mutex mu_;
  std::condition_variable changed_;
  bool wake_ = false;     // guarded by mu_
  bool busy_ = false;     // guarded by mu_
  bool stop_ = false;     // guarded by mu_
  bool started_ = false;  // guarded by mu_
};

}  // namespace crashkit_handler

#endif  // CRASHKIT_HANDLER_UPLOAD_H_
