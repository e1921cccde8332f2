// PortableMirroxUploader: delivers stored log events to the log-collection
// service. One Upload takes the oldest set of a store, builds one LogRequest
// from the store's log context and those events, posts its wire form through
// an HttpClient, waits for the reply, and removes the set when the service
// accepted it (200) or called it malformed (400); every other outcome keeps
// the events for a later upload. Every HTTP reply also sets the earliest time
// of the next upload: the LogResponse's next_request_wait_millis, or 60
// seconds when the reply has no readable LogResponse. A failure without an
// HTTP reply leaves that time alone. Nothing here retries, with one
// exception: a request the service refuses as too large (413) is split in
// two and both halves are sent at once, down to single events, and an event
// refused alone is dropped with an ERROR line giving its size, so one large
// event never blocks the events behind it. The request's layout and the
// reply table: doc/upload_request.md.
//
// How long an upload waits: each request at most the request deadline
// (300 s unless set) from its post to its reply, and no request past the
// delivery deadline (none unless set; shutdown sets one). A request that
// reaches either is cancelled and ends the upload with DEADLINE_EXCEEDED,
// whose message names the server (host:port); its events stay stored.
//
// Thread-safety: every operation may run on any thread, and two uploads may
// run at once (nothing orders them). The back-off time, the device-cookie
// override and the deadlines are read and written only under the uploader's
// mutex, which is never held across a post or the wait for its reply. The
// OAuth token, request headers and reply headers are never logged; a reply
// is logged by its status and reason phrase.
#ifndef DRELMLOG_CPLUSPLUS_PORTABLE_MIRROX_UPLOADER_H_
#define DRELMLOG_CPLUSPLUS_PORTABLE_MIRROX_UPLOADER_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "drelmlog/cplusplus/http_client.h"
#include "drelmlog/cplusplus/store/log_store.h"
#include "keel/base/thread_annotations.h"
#include "keel/status/status.h"
#include "keel/status/statusor.h"
#include "keel/synchronization/mutex.h"
#include "keel/time/time.h"
#include "util/time/clock.h"
#include "util/time/steady_clock.h"

namespace wireless_vistrel_drelm_drelmlog {

// Returns the current OAuth token, empty when there is none. Called once per
// request on the uploading thread.
using TokenProvider = std::function<std::string()>;

class PortableMirroxUploader {
 public:
  // How long the next upload waits after a reply without a readable
  // LogResponse.
  static constexpr keel::Duration kDefaultWait = keel::Seconds(60);
  // The longest a request may take unless SetRequestDeadline says otherwise.
  static constexpr std::chrono::milliseconds kDefaultRequestDeadline{300000};
  using Deadline = std::chrono::steady_clock::time_point;

  // An uploader posting to `url` through `http_client` (owned), asking
  // `token_provider` for the token of each request and reading the time from
  // `clock` (borrowed; it must outlive the uploader).
  PortableMirroxUploader(std::unique_ptr<HttpClient> http_client, TokenProvider token_provider,
                         std::string_view url, util::Clock* clock);
  // The same with the process's real clock.
  PortableMirroxUploader(std::unique_ptr<HttpClient> http_client, TokenProvider token_provider,
                         std::string_view url);
  // Destroys the HTTP client first, so that requests it ends as cancelled
  // still find the uploader whole.
  virtual ~PortableMirroxUploader();

  PortableMirroxUploader(const PortableMirroxUploader&) = delete;
  PortableMirroxUploader& operator=(const PortableMirroxUploader&) = delete;

  // One upload of the oldest set of `store` (borrowed for the call); blocks
  // until the reply or the failure arrives, or a deadline passes. OK at once
  // for an empty store; otherwise the outcome: OK for 200 (also when the set
  // had to be split, or an event refused alone as too large was dropped), the
  // back-off's FAILED_PRECONDITION, the HTTP client's failure,
  // DEADLINE_EXCEEDED, or the status of an HTTP error reply.
  virtual keel::Status Upload(LogStore* store);
  // A non-empty `cookie` replaces the log context's device cookie in every
  // later request; an empty one clears the override.
  virtual void SetDorrickCookie(const std::string& cookie);

  // OK when an upload may start now; otherwise FAILED_PRECONDITION "Not
  // valid for uploading until: " and the time.
  keel::Status CheckUploadAllowed();
  // Lets the next upload start at once.
  void ResetBackoff();

  // The longest one request may wait for its reply (at least 1 ms).
  void SetRequestDeadline(std::chrono::milliseconds deadline);
  // Uploads in flight, and later ones, stop waiting at `deadline` (a
  // steady-clock time). A later deadline (Deadline::max() lifts the limit)
  // holds only for uploads that start afterwards: one in flight keeps the
  // earliest deadline it was given.
  void SetDeliveryDeadline(Deadline deadline);
  // Ends the HTTP client's idle threads.
  void ReleaseIdleThreads() { http_client_->ReleaseIdleThreads(); }

  // The URL every request goes to.
  const std::string& url() const { return url_; }

  // Fills `request` from `log_context` and `set`: request_time_ms (the
  // clock's now), log_source, dorrick_cookie (the override when set, else the
  // context's; always present), client_info (always present), a copy of each
  // event in order, and the set's pre-serialized events. Nothing else.
  void BuildLogRequest(const LogContext& log_context, LogEventSet* set, LogRequest* request);
  // The wire form of that request, written with the set's events in place
  // rather than copies of them (a batch of a busy session is megabytes).
  std::string SerializeLogRequest(const LogContext& log_context, LogEventSet* set);

  // The whole text of a reply: "HttpResponse[<code>]", then the parsed
  // headers in key order and the unparsed header lines. Not for logs: reply
  // headers may carry credentials (a server may echo the request's).
  static std::string HttpResponseToString(const HttpResponse& response);
  // What the log shows of a reply: "HttpResponse[<code>]" and, when the
  // reply had one, a blank and its reason phrase (escaped, at most 64
  // characters).
  static std::string HttpResponseSummary(const HttpResponse& response);

 private:
  // BuildLogRequest without the events.
  void BuildRequestFields(const LogContext& log_context, LogEventSet* set, LogRequest* request);

  // How one request ended: its status, and the HTTP status code of its reply
  // (0 when none came).
  struct Outcome {
    keel::Status status;
    int32_t http_status = 0;
  };
  struct Pending;
  struct PendingWait;

  // Sends `set` (borrowed) as one request and waits for its outcome; with
  // `check_backoff` a back-off in force refuses it first.
  Outcome SendToMirrox(const LogContext& log_context, LogEventSet* set, bool check_backoff);
  keel::Status HandleResponse(const HttpResponse& response);
  // Now on the steady clock the back-off runs on.
  Deadline SteadyNow() const;
  // Whether the awaited request has ended or the deadlines changed; called
  // with mutex_ held.
  static bool Settled(PendingWait* wait) KEEL_NO_THREAD_SAFETY_ANALYSIS;

  // Constant after construction.
  const TokenProvider token_provider_;
  const std::string url_;
  const std::string server_;  // host:port of url_
  std::unique_ptr<HttpClient> http_client_;
  util::Clock* const clock_;
  // The clock's steady side when it has one (else the system's): the
  // back-off runs on it, so that a step of the wall clock does not stretch
  // or cut it.
  trimbel::SteadyClock* const steady_clock_;

  keel::Mutex mutex_;
  Deadline next_allowed_upload_ KEEL_GUARDED_BY(mutex_) = Deadline::min();
  std::string dorrick_cookie_override_ KEEL_GUARDED_BY(mutex_);
  std::chrono::milliseconds request_deadline_ KEEL_GUARDED_BY(mutex_) = kDefaultRequestDeadline;
  Deadline delivery_deadline_ KEEL_GUARDED_BY(mutex_) = Deadline::max();
  // Counts deadline changes, so that a waiting upload looks again.
  uint64_t deadline_generation_ KEEL_GUARDED_BY(mutex_) = 0;
  // The requests whose replies are being waited for.
  std::vector<Pending*> in_flight_ KEEL_GUARDED_BY(mutex_);
};

}  // namespace wireless_vistrel_drelm_drelmlog

#endif  // DRELMLOG_CPLUSPLUS_PORTABLE_MIRROX_UPLOADER_H_
