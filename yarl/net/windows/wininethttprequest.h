// One HTTP request performed over the platform's internet API
// (platform/http/internet.h) on a worker thread of the Windows network
// manager, and the manager's cache of connections.
//
// WininetHttpRequest::Run finds or opens the connection for the request's
// scheme, host and port, opens and sends the request, reads the status, and
// for statuses 200 to 206 also the body and the raw header lines; it honours
// cancellation between steps and while reading, and hands the outcome to
// ActiveRequest::Finish. Nothing here retries. A step that fails becomes a
// failure result, also when the platform names no reason (error 0), so no
// step ever goes on with a missing handle. A body cut short by a transfer
// failure is discarded (the status the server sent is kept), so a client
// never mistakes a truncated body for a whole one. A body over 1 MiB (by its
// Content-Length, or once that much has arrived, whatever its framing) ends
// the request at once as {kFailure, kTransferFailed, "Status_BodyTooLarge:
// ..."}, so a reply never costs more than that much memory.
//
// The connection cache holds weak references only: a connection lives while
// a running request holds it; connections in the transfer sense are kept and
// reused by the platform session between requests. TLS is used exactly when
// the URL's scheme is https, whatever the port.
//
// Thread-safety: Run and the steps run on one worker thread per request;
// Cancel may be called on any thread. The cache's mutex is held for the
// whole of WininetConnection::Get and is the only lock taken here.
#ifndef YARL_NET_WINDOWS_WININETHTTPREQUEST_H_
#define YARL_NET_WINDOWS_WININETHTTPREQUEST_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/http/internet.h"
#include "url/url_record.h"
#include "yarl/base/mutex.h"
#include "yarl/base/port/semaphore.h"
#include "yarl/base/weakreferent.h"
#include "yarl/net/abstractnetworkmanager.h"
#include "yarl/net/network_interface.h"

namespace yarl::net {

// The result for a system error number of the internet API:
//   0 -> {kCompleted, 200} (the step counts as done);
//   12017 -> {kFailure, kCancelled};
//   122 -> "Status_URLTooLong: N";
//   6, 18, 259, 12005, 12006, 12008, 12012, 12018, 12019, 12020, 12023,
//   12033, 12047, 12158, 12159, 12167 -> "Status_Inval: N";
//   12003, 12009, 12011, 12013, 12015, 12016, 12021, 12024, 12025, 12026,
//   12028, 12032, 12034, 12036, 12037, 12039, 12040, 12041, 12043, 12045,
//   12046, 12048, 12049, 12053, 12157, 12163, 12165, 12169, 12170, 12171 ->
//   "Status_ConnectFailed or Status_Inval: N";
//   every other number -> "Status_ConnectFailed: N";
// all of these {kFailure, kTransferFailed, text}.
RequestResult WininetStatusFromError(uint32_t error);

class WininetConnection : public base::WeakReferent {
 public:
  // The connections of one manager, by cache key.
  struct Cache {
    base::Mutex mutex;
    // The manager's open session, opening one when it has none (it closes
    // its session while idle); null when none can be opened. Called with
    // `mutex` held.
    std::function<platform::http::InternetHandle()> session;
    std::map<std::string, base::WeakReferentPtr<WininetConnection>> connections
        KEEL_GUARDED_BY(mutex);
  };

  // Takes `handle` (a connection handle), closed by the destructor.
  WininetConnection(platform::http::InternetHandle handle, bool secure);
  ~WininetConnection() override;

  // Empties the map and stores the source of the session handle.
  static void ResetCache(Cache* cache, std::function<platform::http::InternetHandle()> session);
  // A live connection for the URL's key, or a new one; {kCompleted, 200}
  // with `connection` set on success, a failure result otherwise.
  static RequestResult Get(Cache* cache, const url::UrlRecord& url,
                           base::ReferentPtr<WininetConnection>* connection);
  // Scheme() + "://" + Host() + ":" + EffectivePort().
  static std::string MakeCacheKey(const url::UrlRecord& url);

  platform::http::InternetHandle handle() const { return handle_; }
  bool secure() const { return secure_; }

 private:
  const platform::http::InternetHandle handle_;
  const bool secure_;
};

class WininetHttpRequest : public base::Referent {
 public:
  // The read buffer's bounds (sized from Content-Length).
  static constexpr uint32_t kMinReadBuffer = 2048;
  static constexpr uint32_t kMaxReadBuffer = 1048576;
  // The largest reply body a request takes.
  static constexpr uint32_t kMaxBodyBytes = 1048576;

  // Copies the method, the header map and the body of `info`.
  WininetHttpRequest(base::ReferentPtr<ActiveRequest> request, const RequestInfo& info);
  // Takes them over instead.
  WininetHttpRequest(base::ReferentPtr<ActiveRequest> request, RequestInfo&& info);
  ~WininetHttpRequest() override;

  // Performs the request with `headers` (the request's and the manager's
  // shared headers), finishes it and posts `completion` once.
  void Run(WininetConnection::Cache* cache, const std::map<std::string, std::string>& headers);

  // The steps; each returns {kCompleted, 200..206} when it was done.
  RequestResult Perform(WininetConnection* connection,
                        const std::map<std::string, std::string>& headers,
                        std::vector<std::string>* lines);
  RequestResult OpenRequest(WininetConnection* connection);
  RequestResult SendRequest(const std::map<std::string, std::string>& headers);
  RequestResult ReadResponse(std::vector<std::string>* lines);

  // Makes the request stop at its next check (or promptly, inside a blocked
  // platform call).
  void Cancel() { cancelled_.store(true, std::memory_order_release); }
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }

  port::Semaphore& completion() { return completion_; }
  const base::ReferentPtr<ActiveRequest>& request() const { return request_; }
  // The request's own headers, as copied from its RequestInfo.
  const std::map<std::string, std::string>& headers() const { return headers_; }
  // The size of the body buffer the last ReadResponse used (0 before).
  uint32_t read_buffer_size() const { return read_buffer_size_.load(); }

 private:
  // The failure of a reply whose body is over kMaxBodyBytes (as announced by
  // `content_length`, or 0 when it arrived).
  RequestResult BodyTooLarge(uint32_t content_length);

  const base::ReferentPtr<ActiveRequest> request_;
  const int32_t method_;
  const std::map<std::string, std::string> headers_;
  const std::string body_;
  // The platform's words for a failed send, for the log.
  std::string failure_text_;
  platform::http::InternetHandle request_handle_ = nullptr;
  std::atomic<bool> cancelled_{false};
  std::atomic<uint32_t> read_buffer_size_{0};
  port::Semaphore completion_{0};
};

}  // namespace yarl::net

#endif  // YARL_NET_WINDOWS_WININETHTTPREQUEST_H_
