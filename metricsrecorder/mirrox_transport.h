// MirroxTransport: the recorder's production transport, which wraps each
// batch as a log event of the log-collection service and uploads it under
// its log context.
//
// Until the upload client is built, this is a stand-in with the same
// interface: Create accepts every context and URL, and each export is only
// kept in memory (the newest ones, at most kMaxStoredExports of them and
// kMaxStoredBytes of batches) with its options, its kind and the OAuth token
// current at the time. Nothing leaves the process. The recorder's factories and `set_oauth_token`
// use only Create, the two exports and SetOAuthToken, so the real transport replaces this file
// without touching them.
//
// Thread-safe: exports, token changes and the test accessors may run on
// any thread.
#ifndef METRICSRECORDER_MIRROX_TRANSPORT_H_
#define METRICSRECORDER_MIRROX_TRANSPORT_H_

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "keel/base/thread_annotations.h"
#include "keel/status/statusor.h"
#include "keel/synchronization/mutex.h"
#include "metricsrecorder/transport.h"
#include "protos/wireless/vistrel/drelm/drelmlog/cplusplus/proto/log_context.pb.h"

namespace drelm::orvik::metricsrecorder {

using LogContext = wireless_vistrel_drelm_drelmlog::cplusplus::proto::LogContext;

class MirroxTransport : public TransportInterface {
 public:
  static constexpr size_t kMaxStoredExports = 1000;
  static constexpr size_t kMaxStoredBytes = 64 << 20;

  // One export as it was handed over.
  struct StoredExport {
    std::string batch;
    ExportOptions options;
    bool now;
    std::string oauth_token;
  };

  // A transport uploading under `context` to `upload_url`; owned by the
  // caller.
  static keel::StatusOr<std::unique_ptr<MirroxTransport>> Create(LogContext context,
                                                                 std::string_view upload_url);

  void Export(std::string_view batch, ExportOptions options) override;
  void ExportNow(std::string_view batch, ExportOptions options) override;
  // Replaces the token used for later uploads.
  virtual void SetOAuthToken(std::string_view token);

  // What the stand-in was given, for tests.
  const LogContext& log_context() const { return context_; }
  const std::string& upload_url() const { return upload_url_; }
  std::string oauth_token() const;
  std::vector<StoredExport> stored_exports() const;

 protected:
  MirroxTransport(LogContext context, std::string_view upload_url);

 private:
  void Store(std::string_view batch, ExportOptions options, bool now);

  const LogContext context_;
  const std::string upload_url_;

  mutable keel::Mutex mu_;
  std::string oauth_token_ KEEL_GUARDED_BY(mu_);
  std::deque<StoredExport> exports_ KEEL_GUARDED_BY(mu_);
  size_t stored_bytes_ KEEL_GUARDED_BY(mu_) = 0;
};

}  // namespace drelm::orvik::metricsrecorder

#endif  // METRICSRECORDER_MIRROX_TRANSPORT_H_
