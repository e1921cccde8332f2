#include "drelmlog/cplusplus/portable_mirrox_uploader.h"

#include <map>
#include <utility>

#include "keel/log/log.h"
#include "keel/strings/str_cat.h"
#include "keel/strings/str_format.h"

namespace wireless_vistrel_drelm_drelmlog {

PortableMirroxUploader::PortableMirroxUploader(std::unique_ptr<HttpClient> http_client,
                                               TokenProvider token_provider, std::string_view url,
                                               util::Clock* clock)
    : token_provider_(std::move(token_provider)),
      url_(url),
      http_client_(std::move(http_client)),
      clock_(clock) {}

PortableMirroxUploader::PortableMirroxUploader(std::unique_ptr<HttpClient> http_client,
                                               TokenProvider token_provider, std::string_view url)
    : PortableMirroxUploader(std::move(http_client), std::move(token_provider), url,
                             util::Clock::RealClock()) {}

PortableMirroxUploader::~PortableMirroxUploader() { http_client_.reset(); }

keel::Status PortableMirroxUploader::Upload(LogStore* store) {
  keel::StatusOr<std::unique_ptr<LogEventSet>> next = store->GetNextLogEventSet();
  if (!next.ok()) return next.status();
  std::unique_ptr<LogEventSet> set = std::move(*next);
  if (set == nullptr) return keel::OkStatus();

  LOG(INFO) << "Calling SendToMirroxAsync";
  const LogContext log_context = store->GetLogContext();
  keel::Status status = SendToMirroxAsync(log_context, set.get()).get();
  if (!status.ok()) LOG(ERROR) << "Failed to send to mirrox: " << status;
  // A request the service calls malformed would fail the same way again.
  if (status.ok() || keel::IsInvalidArgument(status)) {
    store->RemoveLogEventSet(std::move(set));
  }
  return status;
}

void PortableMirroxUploader::SetDorrickCookie(const std::string& cookie) {
  keel::MutexLock lock(&mutex_);
  dorrick_cookie_override_ = cookie;
}

keel::Status PortableMirroxUploader::CheckUploadAllowed() {
  const keel::Time now = clock_->Now();
  keel::MutexLock lock(&mutex_);
  if (now < next_allowed_upload_time_) {
    return keel::FailedPreconditionError(keel::StrCat("Not valid for uploading until: ",
                                                      keel::FormatTime(next_allowed_upload_time_)));
  }
  return keel::OkStatus();
}

void PortableMirroxUploader::ResetBackoff() {
  keel::MutexLock lock(&mutex_);
  next_allowed_upload_time_ = keel::InfinitePast();
}

std::future<keel::Status> PortableMirroxUploader::SendToMirroxAsync(const LogContext& log_context,
                                                                    LogEventSet* set) {
  auto promise = std::make_shared<std::promise<keel::Status>>();
  std::future<keel::Status> future = promise->get_future();
  keel::Status allowed = CheckUploadAllowed();
  if (!allowed.ok()) {
    promise->set_value(std::move(allowed));
    return future;
  }

  LogRequest request;
  BuildLogRequest(log_context, set, &request);
  std::map<std::string, std::string> headers;
  const std::string token = token_provider_();
  if (!token.empty()) headers["Authorization"] = keel::StrCat("Bearer ", token);

  // The cancel handle is not needed: nothing cancels an upload.
  http_client_->Post(url_, request.SerializeAsString(), std::move(headers),
                     [this, promise](keel::StatusOr<HttpResponse> result) {
                       OnHttpResponse(promise, std::move(result));
                     });
  LOG(INFO) << "Returning future status";
  return future;
}

void PortableMirroxUploader::BuildLogRequest(const LogContext& log_context, LogEventSet* set,
                                             LogRequest* request) {
  request->set_request_time_ms(keel::ToUnixMillis(clock_->Now()));
  request->set_log_source(log_context.log_source());
  {
    keel::MutexLock lock(&mutex_);
    request->set_dorrick_cookie(dorrick_cookie_override_.empty() ? log_context.dorrick_cookie()
                                                                 : dorrick_cookie_override_);
  }
  // Present also when the context has none.
  *request->mutable_client_info() = log_context.client_info();
  request->mutable_log_event()->Reserve(static_cast<int>(set->log_events().size()));
  for (const LogEvent& event : set->log_events()) *request->add_log_event() = event;
  for (const std::string& bytes : set->serialized_log_events()) {
    request->add_serialized_log_events(bytes);
  }
}

void PortableMirroxUploader::OnHttpResponse(
    const std::shared_ptr<std::promise<keel::Status>>& promise,
    keel::StatusOr<HttpResponse> result) {
  if (!result.ok()) {
    // No HTTP reply: the back-off stays as it was.
    promise->set_value(result.status());
    return;
  }
  promise->set_value(HandleResponse(*result));
}

keel::Status PortableMirroxUploader::HandleResponse(const HttpResponse& response) {
  keel::Duration wait = kDefaultWait;
  if (!response.body.empty()) {
    LogResponse log_response;
    // -1 when the field is absent: like any negative wait, no wait at all.
    if (log_response.ParseFromString(response.body)) {
      wait = keel::Milliseconds(log_response.next_request_wait_millis());
    }
  }
  const keel::Time now = clock_->Now();
  {
    keel::MutexLock lock(&mutex_);
    next_allowed_upload_time_ = now + wait;
  }

  if (response.status_code == 200) {
    LOG(INFO) << "Successfully sending LogRequest to mirrox backend";
    return keel::OkStatus();
  }
  LOG(ERROR) << "Failed sending LogRequest to mirrox backend: " << HttpResponseToString(response);
  switch (response.status_code) {
    case 400:
      return keel::InvalidArgumentError("Request was malformed");
    case 401:
      return keel::UnauthenticatedError("Oauth token is invalid");
    case 403:
      return keel::PermissionDeniedError("Error sending LogRequest to mirrox backend: Forbidden");
    default:
      return keel::UnknownError(keel::StrCat(
          "Error sending LogRequest to mirrox backend, error code: ", response.status_code));
  }
}

std::string PortableMirroxUploader::HttpResponseToString(const HttpResponse& response) {
  std::string text = keel::StrFormat("HttpResponse[%d]", response.status_code);
  if (!response.headers.empty()) {
    text += "\n\tHeaders:";
    for (const auto& [name, value] : response.headers) {
      keel::StrAppendFormat(&text, "\n\t\t%s: %s", name, value);
    }
  }
  if (!response.unparsed_headers.empty()) {
    text += "\n\tUnparsed headers:";
    for (const std::string& line : response.unparsed_headers) {
      keel::StrAppendFormat(&text, "\n\t\t%s", line);
    }
  }
  return text;
}

}  // namespace wireless_vistrel_drelm_drelmlog
