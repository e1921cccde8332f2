// MirroxTransport: the recorder's production transport. Each export wraps
// the serialized record batch as one log event of the log-collection
// service (its time, the batch bytes, the experiment token), adds it to the
// process-wide in-memory store of the transport's log context, and then,
// unless the uploader's back-off forbids it, uploads the oldest stored
// events (at most 1000) as one request. ExportNow clears the back-off first.
// The transport keeps the host's OAuth token, which the uploader sends as a
// bearer credential with every request.
//
// The store is shared by every transport made for the same log context, so
// the events a replaced transport left behind are uploaded by its
// successor; the token and the back-off are not shared.
//
// The recorder hands a batch over in two steps: Accept stores the event
// (no network), Deliver checks the back-off and uploads. A request waits at
// most DRAVOLK_REQUEST_DEADLINE_MS (metricsrecorder/recorder_settings.h) for
// its reply, and none waits past a delivery deadline once one is set.
//
// Thread-safety: exports may run on several threads at once (nothing here
// orders them) and SetOAuthToken on any thread at any time. The token is
// read and written under the transport's token mutex, which is never held
// across an upload: an export blocks its own thread until the HTTP reply,
// holding no lock of the transport. Failures are logged, never reported to
// the recorder. The transport must not be destroyed while one of its
// exports runs.
#ifndef METRICSRECORDER_MIRROX_TRANSPORT_H_
#define METRICSRECORDER_MIRROX_TRANSPORT_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "drelmlog/cplusplus/mirrox_logger.h"
#include "drelmlog/cplusplus/portable_mirrox_uploader.h"
#include "drelmlog/cplusplus/store/log_store.h"
#include "keel/base/thread_annotations.h"
#include "keel/status/statusor.h"
#include "keel/synchronization/mutex.h"
#include "metricsrecorder/transport.h"
#include "protos/wireless/vistrel/drelm/drelmlog/cplusplus/proto/log_context.pb.h"

namespace drelm::orvik::metricsrecorder {

using LogContext = wireless_vistrel_drelm_drelmlog::cplusplus::proto::LogContext;

class MirroxTransport : public TransportInterface {
 public:
  // Makes the uploader of a new transport from the token provider it is to
  // ask; called once, by the constructor.
  using UploaderFactory =
      std::function<std::unique_ptr<wireless_vistrel_drelm_drelmlog::PortableMirroxUploader>(
          wireless_vistrel_drelm_drelmlog::TokenProvider)>;

  // Events per upload request.
  static constexpr uint32_t kMaxEventsPerSet = 1000;

  // A transport for `log_context`, storing in the registry's store of that
  // context and uploading to `upload_url` through a client from
  // NewHttpClient (drelmlog/cplusplus/http_client_factory.h). The caller
  // owns it. Fails only when the store cannot be had (never, in memory).
  static keel::StatusOr<std::unique_ptr<MirroxTransport>> Create(const LogContext& log_context,
                                                                 std::string_view upload_url);

  // Keeps `store` (borrowed; it must outlive the transport), takes `logger`,
  // and builds the uploader at once with `make_uploader`, handing it a
  // provider of this transport's token. The token starts empty.
  MirroxTransport(wireless_vistrel_drelm_drelmlog::LogStore* store,
                  std::unique_ptr<wireless_vistrel_drelm_drelmlog::MirroxLogger> logger,
                  const UploaderFactory& make_uploader);
  // Destroys the uploader, then the logger; the stored events stay.
  ~MirroxTransport() override;

  MirroxTransport(const MirroxTransport&) = delete;
  MirroxTransport& operator=(const MirroxTransport&) = delete;

  // Stores the batch as one event and uploads the oldest set when the
  // back-off allows. `batch` is borrowed for the call.
  void Export(std::string_view batch, ExportOptions options) override;
  // Clears the back-off, then exports as Export does.
  void ExportNow(std::string_view batch, ExportOptions options) override;
  // Stores the batch as one event.
  void Accept(std::string_view batch, ExportOptions options, bool now) override;
  // Uploads the oldest set when the back-off allows (`now` clears it
  // first). False when the upload stopped at the delivery deadline.
  bool Deliver(bool now) override;
  void SetDeliveryDeadline(Deadline deadline) override;
  // The events of the store, this transport's and those of every transport
  // of the same context.
  int64_t UndeliveredEventCount() override;
  void ReleaseIdleThreads() override;
  void LockForFork() override;
  void UnlockAfterFork(bool child) override;
  // A transport of the same context, URL and token over a new, empty store
  // (the child's registry has none of the parent's), a new uploader and
  // new connections.
  std::unique_ptr<TransportInterface> ForForkedChild() override;
  // Replaces the token sent with later requests; an empty token sends none.
  virtual void SetOAuthToken(std::string_view token);

  // A copy of the log context the transport stores and uploads under.
  LogContext log_context() const;
  // The URL the transport uploads to.
  const std::string& upload_url() const { return uploader_->url(); }
  // The token the next request carries.
  std::string oauth_token() const { return GetOAuthToken(); }

 private:
  std::string GetOAuthToken() const;
  Deadline delivery_deadline() const;

  // Constant after construction.
  wireless_vistrel_drelm_drelmlog::LogStore* const store_;
  // The store's context, kept for a child of fork (which must not wait for
  // the store's lock).
  const LogContext context_;
  const std::unique_ptr<wireless_vistrel_drelm_drelmlog::MirroxLogger> logger_;
  std::unique_ptr<wireless_vistrel_drelm_drelmlog::PortableMirroxUploader> uploader_;

  mutable keel::Mutex token_mutex_;
  std::string oauth_token_ KEEL_GUARDED_BY(token_mutex_);
  Deadline delivery_deadline_ KEEL_GUARDED_BY(token_mutex_) = Deadline::max();
};

// The production uploader of a transport: a new client from NewHttpClient,
// `provider`, a copy of `upload_url`, the process's real clock and the
// request deadline of DRAVOLK_REQUEST_DEADLINE_MS.
std::unique_ptr<wireless_vistrel_drelm_drelmlog::PortableMirroxUploader> MakeMirroxUploader(
    std::string_view upload_url, wireless_vistrel_drelm_drelmlog::TokenProvider provider);

}  // namespace drelm::orvik::metricsrecorder

#endif  // METRICSRECORDER_MIRROX_TRANSPORT_H_
