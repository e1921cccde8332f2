// PortableMirroxUploader: delivers stored log events to the log-collection
// service. One Upload takes the oldest set of a store, builds one LogRequest
// from the store's log context and those events, posts its wire form through
// an HttpClient, waits for the reply, and removes the set when the service
// accepted it (200) or called it malformed (400); every other outcome keeps
// the events for a later upload. Every HTTP reply also sets the earliest time
// of the next upload: the LogResponse's next_request_wait_millis, or 60
// seconds when the reply has no readable LogResponse. A failure without an
// HTTP reply leaves that time alone. Nothing here retries. The request's
// layout and the reply table: doc/upload_request.md.
//
// Thread-safety: every operation may run on any thread, and two uploads may
// run at once (nothing orders them). The back-off time and the device-cookie
// override are read and written only under the uploader's mutex, which is
// never held across a post or the wait for its reply. The OAuth token and
// request headers are never logged.
#ifndef DRELMLOG_CPLUSPLUS_PORTABLE_MIRROX_UPLOADER_H_
#define DRELMLOG_CPLUSPLUS_PORTABLE_MIRROX_UPLOADER_H_

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "drelmlog/cplusplus/http_client.h"
#include "drelmlog/cplusplus/store/log_store.h"
#include "keel/base/thread_annotations.h"
#include "keel/status/status.h"
#include "keel/status/statusor.h"
#include "keel/synchronization/mutex.h"
#include "keel/time/time.h"
#include "util/time/clock.h"

namespace wireless_vistrel_drelm_drelmlog {

// Returns the current OAuth token, empty when there is none. Called once per
// request on the uploading thread.
using TokenProvider = std::function<std::string()>;

class PortableMirroxUploader {
 public:
  // How long the next upload waits after a reply without a readable
  // LogResponse.
  static constexpr keel::Duration kDefaultWait = keel::Seconds(60);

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
  // until the reply or the failure arrives. OK at once for an empty store;
  // otherwise the outcome: OK for 200, the back-off's FAILED_PRECONDITION,
  // the HTTP client's failure, or the status of an HTTP error reply.
  virtual keel::Status Upload(LogStore* store);
  // A non-empty `cookie` replaces the log context's device cookie in every
  // later request; an empty one clears the override.
  virtual void SetDorrickCookie(const std::string& cookie);

  // OK when an upload may start now; otherwise FAILED_PRECONDITION "Not
  // valid for uploading until: " and the time.
  keel::Status CheckUploadAllowed();
  // Lets the next upload start at once.
  void ResetBackoff();

  // The URL every request goes to.
  const std::string& url() const { return url_; }

  // Fills `request` from `log_context` and `set`: request_time_ms (the
  // clock's now), log_source, dorrick_cookie (the override when set, else the
  // context's; always present), client_info (always present), a copy of each
  // event in order, and the set's pre-serialized events. Nothing else.
  void BuildLogRequest(const LogContext& log_context, LogEventSet* set, LogRequest* request);

  // The text of a reply for the error log: "HttpResponse[<code>]", then the
  // parsed headers in key order and the unparsed header lines.
  static std::string HttpResponseToString(const HttpResponse& response);

 private:
  std::future<keel::Status> SendToMirroxAsync(const LogContext& log_context, LogEventSet* set);
  keel::Status HandleResponse(const HttpResponse& response);
  void OnHttpResponse(const std::shared_ptr<std::promise<keel::Status>>& promise,
                      keel::StatusOr<HttpResponse> result);

  // Constant after construction.
  const TokenProvider token_provider_;
  const std::string url_;
  std::unique_ptr<HttpClient> http_client_;
  util::Clock* const clock_;

  keel::Mutex mutex_;
  keel::Time next_allowed_upload_time_ KEEL_GUARDED_BY(mutex_) = keel::UnixEpoch();
  std::string dorrick_cookie_override_ KEEL_GUARDED_BY(mutex_);
};

}  // namespace wireless_vistrel_drelm_drelmlog

#endif  // DRELMLOG_CPLUSPLUS_PORTABLE_MIRROX_UPLOADER_H_
