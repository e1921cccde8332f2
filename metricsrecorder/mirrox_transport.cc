#include "metricsrecorder/mirrox_transport.h"

#include <utility>

namespace drelm::orvik::metricsrecorder {

keel::StatusOr<std::unique_ptr<MirroxTransport>> MirroxTransport::Create(
    LogContext context, std::string_view upload_url) {
  return std::unique_ptr<MirroxTransport>(new MirroxTransport(std::move(context), upload_url));
}

MirroxTransport::MirroxTransport(LogContext context, std::string_view upload_url)
    : context_(std::move(context)), upload_url_(upload_url) {}

void MirroxTransport::Export(std::string_view batch, ExportOptions options) {
  Store(batch, std::move(options), false);
}

void MirroxTransport::ExportNow(std::string_view batch, ExportOptions options) {
  Store(batch, std::move(options), true);
}

void MirroxTransport::SetOAuthToken(std::string_view token) {
  keel::MutexLock lock(&mu_);
  oauth_token_ = std::string(token);
}

std::string MirroxTransport::oauth_token() const {
  keel::MutexLock lock(&mu_);
  return oauth_token_;
}

std::vector<MirroxTransport::StoredExport> MirroxTransport::stored_exports() const {
  keel::MutexLock lock(&mu_);
  return std::vector<StoredExport>(exports_.begin(), exports_.end());
}

void MirroxTransport::Store(std::string_view batch, ExportOptions options, bool now) {
  keel::MutexLock lock(&mu_);
  // Nothing uploads here, so only the newest exports are kept.
  exports_.push_back(StoredExport{std::string(batch), std::move(options), now, oauth_token_});
  stored_bytes_ += batch.size();
  while (exports_.size() > kMaxStoredExports ||
         (exports_.size() > 1 && stored_bytes_ > kMaxStoredBytes)) {
    stored_bytes_ -= exports_.front().batch.size();
    exports_.pop_front();
  }
}

}  // namespace drelm::orvik::metricsrecorder
