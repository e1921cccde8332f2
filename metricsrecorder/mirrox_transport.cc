/*
 * Moves a recorder batch in two stages: Accept wraps it as a log event and puts it in the store,
 * and Deliver asks the uploader to send from that store. With the store in between, a failure in
 * the first stage does not stop the second, and events left by a refused upload go out with a
 * later one. The token and the delivery deadline share one mutex, which the uploader's token
 * provider takes too, so it is not held across calls into the uploader.
 */
#include "metricsrecorder/mirrox_transport.h"

#include <utility>

#include "drelmlog/cplusplus/http_client_factory.h"
#include "drelmlog/cplusplus/store/in_memory_log_store.h"
#include "keel/log/log.h"
#include "metricsrecorder/recorder_settings.h"
#include "util/task/status_builder.h"
#include "util/time/clock.h"

namespace drelm::orvik::metricsrecorder {
namespace {

using wireless_vistrel_drelm_drelmlog::InMemoryLogStore;
using wireless_vistrel_drelm_drelmlog::InMemoryLogStoreConfig;
using wireless_vistrel_drelm_drelmlog::LogEventBuilder;
using wireless_vistrel_drelm_drelmlog::LogStore;
using wireless_vistrel_drelm_drelmlog::MirroxLogger;
using wireless_vistrel_drelm_drelmlog::PortableMirroxUploader;
using wireless_vistrel_drelm_drelmlog::TokenProvider;

// Logs a failed step of an export; the export goes on.
void LogFailure(keel::Status status) {
  if (status.ok()) return;
  // The text lands in front of the message but behind the code, as in RESOURCE_EXHAUSTED: Failed
  // to send request to Mirrox: store full.
  keel::Status logged =
      util::StatusBuilder(std::move(status)).SetPrepend().Log(keel::LogSeverity::kError)
      << "Failed to send request to Mirrox: ";
  logged.IgnoreError();
}

}  // namespace

std::unique_ptr<PortableMirroxUploader> MakeMirroxUploader(std::string_view upload_url,
                                                           TokenProvider provider) {
  auto uploader = std::make_unique<PortableMirroxUploader>(
      wireless_vistrel_drelm_drelmlog::NewHttpClient(), std::move(provider), upload_url,
      util::Clock::RealClock());
  uploader->SetRequestDeadline(RequestDeadline());
  return uploader;
}

keel::StatusOr<std::unique_ptr<MirroxTransport>> MirroxTransport::Create(
    const LogContext& log_context, std::string_view upload_url) {
  InMemoryLogStoreConfig config{log_context, kMaxEventsPerSet};
  keel::StatusOr<LogStore*> store = InMemoryLogStore::GetOrCreate(config);
  if (!store.ok()) return store.status();
  auto logger = std::make_unique<MirroxLogger>(*store);
  // The lambda below borrows this local by reference, which holds because the constructor calls it
  // before returning and does not keep it.
  const std::string url(upload_url);
  return std::make_unique<MirroxTransport>(
      *store, std::move(logger),
      [&url](TokenProvider provider) { return MakeMirroxUploader(url, std::move(provider)); });
}

MirroxTransport::MirroxTransport(LogStore* store, std::unique_ptr<MirroxLogger> logger,
                                 const UploaderFactory& make_uploader)
    : store_(store), context_(store->GetLogContext()), logger_(std::move(logger)) {
  // Assigned in the body because the token and its mutex, declared after uploader_, must exist
  // before a provider that reads them is handed out.
  uploader_ = make_uploader([this] { return GetOAuthToken(); });
}

MirroxTransport::~MirroxTransport() = default;

void MirroxTransport::Export(std::string_view batch, ExportOptions options) {
  Accept(batch, std::move(options), false);
  Deliver(false);
}

void MirroxTransport::ExportNow(std::string_view batch, ExportOptions options) {
  Accept(batch, std::move(options), true);
  Deliver(true);
}

void MirroxTransport::Accept(std::string_view batch, ExportOptions options, bool /*now*/) {
  std::unique_ptr<LogEventBuilder> builder = logger_->NewLogEvent();
  builder->SetSourceExtension(batch);
  // A present token or cookie counts also when empty: an empty cookie
  // clears the uploader's override.
  if (options.experiment_token.has_value()) builder->SetExperimentToken(*options.experiment_token);
  // The cookie is kept by the uploader, so a later export without one still sends it.
  if (options.dorrick_cookie.has_value()) uploader_->SetDorrickCookie(*options.dorrick_cookie);
  LogFailure(logger_->Log(std::move(builder)));
}

bool MirroxTransport::Deliver(bool now) {
  // Cleared right before the check, so that a reply of another upload in
  // the meantime cannot hold an immediate export back.
  if (now) uploader_->ResetBackoff();
  keel::Status allowed = uploader_->CheckUploadAllowed();
  if (!allowed.ok()) {
    LOG(ERROR) << "Failed to send request to Mirrox: " << allowed;
    return true;
  }
  keel::Status status = uploader_->Upload(store_);
  // The error code counts only together with a passed delivery deadline: while that is
  // Deadline::max(), a timed-out request still gives true. Computed here because the next
  // statement moves the status away.
  const bool cut_short =
      keel::IsDeadlineExceeded(status) && std::chrono::steady_clock::now() >= delivery_deadline();
  LogFailure(std::move(status));
  return !cut_short;
}

// Kept twice: the uploader's copy bounds its requests, and this one lets Deliver tell a stop at
// the deadline from other timeouts.
void MirroxTransport::SetDeliveryDeadline(Deadline deadline) {
  {
    keel::MutexLock lock(&token_mutex_);
    delivery_deadline_ = deadline;
  }
  uploader_->SetDeliveryDeadline(deadline);
}

MirroxTransport::Deadline MirroxTransport::delivery_deadline() const {
  keel::MutexLock lock(&token_mutex_);
  return delivery_deadline_;
}

int64_t MirroxTransport::UndeliveredEventCount() {
  return static_cast<int64_t>(store_->EventCount());
}

void MirroxTransport::ReleaseIdleThreads() { uploader_->ReleaseIdleThreads(); }

void MirroxTransport::SetOAuthToken(std::string_view token) {
  keel::MutexLock lock(&token_mutex_);
  oauth_token_ = std::string(token);
}

std::string MirroxTransport::GetOAuthToken() const {
  keel::MutexLock lock(&token_mutex_);
  return oauth_token_;
}

LogContext MirroxTransport::log_context() const { return store_->GetLogContext(); }

// Holding the mutex over the fork keeps the child from inheriting it locked by a thread that does
// not exist there.
void MirroxTransport::LockForFork() KEEL_NO_THREAD_SAFETY_ANALYSIS { token_mutex_.Lock(); }

void MirroxTransport::UnlockAfterFork(bool child) KEEL_NO_THREAD_SAFETY_ANALYSIS {
  if (child) {
    token_mutex_.UnlockInForkedChild();
  } else {
    token_mutex_.Unlock();
  }
}

std::unique_ptr<TransportInterface> MirroxTransport::ForForkedChild() {
  // GetOAuthToken below takes the token mutex, so UnlockAfterFork(true) has to come first in the
  // child. The delivery deadline is not carried over.
  keel::StatusOr<std::unique_ptr<MirroxTransport>> fresh = Create(context_, upload_url());
  if (!fresh.ok()) {
    LOG(ERROR) << "No transport of its own for the forked process: " << fresh.status();
    return nullptr;
  }
  (*fresh)->SetOAuthToken(GetOAuthToken());
  return *std::move(fresh);
}

}  // namespace drelm::orvik::metricsrecorder
