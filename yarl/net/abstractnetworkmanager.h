// yarl::net::AbstractNetworkManager: the platform-independent half of every
// network manager. Send records each request as an ActiveRequest in a table
// of registered requests and hands it to the platform half (StartRequest),
// which performs it and ends it with ActiveRequest::Finish. The manager
// guarantees that each request's callback runs at most once, and exactly
// once for every request that finishes: completed, failed, cancelled,
// refused, or failed on purpose by the "simulate_failures" setting.
//
// Every manager registers two settings (yarl/base/setting.h):
// "/yarl/net/AbstractNetworkManager/log_requests" (bool, false: log
// "Fetching: " and the URL of every Send) and
// "/yarl/net/AbstractNetworkManager/simulate_failures" (double, 0.0: the
// probability with which Send answers a request itself with status 400).
// Nothing in the system changes them; note that an upload answered 400 is
// dropped by the uploader, so raising simulate_failures loses uploads.
//
// Log lines name a URL by its spec without the user name and password that
// a URL record keeps in the clear.
//
// Lifecycle: serving until the first CancelAllRequests, then cancelling
// (every later Send is cancelled at once) until the last ReferentPtr goes.
// The destructor neither cancels nor finishes anything; a platform manager
// stops its own work in its destructor.
//
// Thread-safety: Send, CancelRequest and CancelAllRequests may be called on
// any thread. Callbacks run on the thread that ends the request: a platform
// worker, the caller of Send (simulated failure, cancelling manager,
// refusal), or the caller of CancelRequest. No lock of the manager is held
// while a callback, a platform hook or a log call runs. CancelAllRequests
// must not be called from inside a callback of the same manager: it waits
// until every ActiveRequest is released, the one whose callback is running
// included.
#ifndef YARL_NET_ABSTRACTNETWORKMANAGER_H_
#define YARL_NET_ABSTRACTNETWORKMANAGER_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "url/url_record.h"
#include "yarl/base/allocator.h"
#include "yarl/base/mutex.h"
#include "yarl/base/read_write_lock.h"
#include "yarl/base/setting.h"
#include "yarl/base/weakreferent.h"
#include "yarl/net/network_interface.h"

namespace yarl::net {

class ActiveRequest;

class AbstractNetworkManager : public NetworkInterface, public base::WeakReferent {
 public:
  // Logs WARNING "AbstractNetworkManager destroyed with: N outstanding
  // requests." when registered requests remain; unregisters the settings.
  ~AbstractNetworkManager() override;

  uint32_t Send(const url::UrlRecord& url, const RequestInfo& info,
                ResponseCallback callback) override;
  // The same, for a caller that gives its URL and request up: the platform
  // may take the body and headers over instead of copying them.
  uint32_t Send(url::UrlRecord&& url, RequestInfo&& info, ResponseCallback callback);
  bool CancelRequest(uint32_t id) override;
  void CancelAllRequests() override;
  // Does nothing, here and in every derived manager.
  virtual void Shutdown() {}
  // Ends the platform's worker threads that wait idle for requests; returns
  // once they have ended. Not from a callback. Does nothing here.
  virtual void ReleaseIdleThreads() {}

  // Fills `destination` with `request_headers` and then the shared headers
  // (mode 0 sets, mode 1 sets when absent, other modes are skipped).
  void ApplySharedHeaders(const std::map<std::string, std::string>& request_headers,
                          std::map<std::string, std::string>* destination);

  // Removes the id's entry from the table and returns it, or null.
  base::ReferentPtr<ActiveRequest> TakeActiveRequest(uint32_t id);

  // Live ActiveRequest objects of this manager.
  int32_t outstanding() const { return outstanding_->load(); }
  // Registered requests; a snapshot for tests.
  size_t ActiveRequestCountForTesting();
  // Sets the process-wide id counter so that the next draw yields
  // `last_drawn` + 1 (skipping 0).
  static void SetRequestIdCounterForTesting(uint32_t last_drawn);
  // Adds an entry to the shared headers (no code of the system does).
  void AddSharedHeaderForTesting(std::string name, std::string value, int32_t mode);

 protected:
  AbstractNetworkManager();

  // Stops the platform work of one request whose cancellation was already
  // delivered.
  virtual void CancelRequestImpl(const base::ReferentPtr<ActiveRequest>& request) = 0;
  // Takes the request over; false refuses it, and the base then finishes it
  // with {kCompleted, 400}. Once accepted, the platform must Finish it.
  virtual bool StartRequest(const base::ReferentPtr<ActiveRequest>& request,
                            const RequestInfo& info) = 0;
  // StartRequest for a request whose information the platform may take
  // over (moved from only when the request is accepted). By default the
  // same as StartRequest.
  virtual bool StartRequestTaking(const base::ReferentPtr<ActiveRequest>& request,
                                  RequestInfo&& info) {
    return StartRequest(request, info);
  }
  // Stops all platform work; returns when none is running.
  virtual void CancelAllImpl() = 0;

 private:
  friend class ActiveRequest;

  // Both Sends: `owned` is `info` when the caller gave it up, else null.
  uint32_t Dispatch(url::UrlRecord url, const RequestInfo& info, RequestInfo* owned,
                    ResponseCallback callback);
  // Removes the id's entry only when it is `request` (an id reused after
  // the counter wrapped must not take out another request).
  void RemoveActiveRequest(uint32_t id, const ActiveRequest* request);
  // A uniform draw in [0, 1) over the MINSTD generator.
  double RandF() KEEL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);

  using ActiveRequestMap = std::unordered_map<
      uint32_t, base::ReferentPtr<ActiveRequest>, std::hash<uint32_t>, std::equal_to<uint32_t>,
      base::AllocatorAdapter<std::pair<const uint32_t, base::ReferentPtr<ActiveRequest>>>>;

  struct SharedHeader {
    std::string name;
    std::string value;
    int32_t mode;
  };

  base::Mutex mutex_;
  ActiveRequestMap active_requests_ KEEL_GUARDED_BY(mutex_);
  bool cancelling_all_ KEEL_GUARDED_BY(mutex_) = false;
  uint32_t generator_ KEEL_GUARDED_BY(mutex_) = 1;

  // In a block of its own, which every ActiveRequest shares: a request
  // releasing its count never needs (and so never holds the last reference
  // to) the manager, whichever thread it dies on.
  const std::shared_ptr<std::atomic<int32_t>> outstanding_ =
      std::make_shared<std::atomic<int32_t>>(0);
  base::Setting<bool> log_requests_;
  base::Setting<double> simulate_failures_;

  base::ReadWriteLock shared_headers_lock_;
  std::vector<SharedHeader> shared_headers_;  // read under shared_headers_lock_
};

// One registered request. Allocated through its manager's allocator; while
// it lives it counts in its manager's outstanding requests.
class ActiveRequest : public base::Referent {
 public:
  // Copies nothing: `url` is the manager's own copy. Counts one outstanding
  // request of `manager`, which must be owned by a ReferentPtr.
  ActiveRequest(uint32_t id, url::UrlRecord url, ResponseCallback callback,
                AbstractNetworkManager* manager);
  // Uncounts it. Takes no reference to the manager, so the manager is never
  // destroyed here (on a worker thread, which its destruction would join).
  ~ActiveRequest() override;

  // Delivers the outcome: true when this call did, false when the request
  // had already finished (the result is then dropped). `lines` (null for
  // none) is moved into the ResponseInfo's SharedHeaders when not empty.
  // Takes the request out of its manager's table and runs the callback on
  // this thread, without a lock. Callable from any thread; the platform
  // calls it exactly once when its work on the request ends.
  bool Finish(RequestResult result, std::vector<std::string>* lines);

  // The body the platform appends to; only for the thread performing it.
  std::string& GetData() { return data_; }

  uint32_t id() const { return id_; }
  const url::UrlRecord& url() const { return url_; }
  bool finished() const { return finished_.load(); }

  // Makes every destructor pause for `delay` after uncounting the request
  // (0 for none), to widen the window in which a manager could be released
  // meanwhile.
  static void SetReleaseDelayForTesting(std::chrono::milliseconds delay);

 private:
  const uint32_t id_;
  const url::UrlRecord url_;
  std::string data_;
  ResponseCallback callback_;
  std::atomic<bool> finished_;
  base::WeakReferentPtr<AbstractNetworkManager> manager_;
  const std::shared_ptr<std::atomic<int32_t>> outstanding_;
  // The header lines handed to the callback; set by the delivering Finish.
  base::ReferentPtr<SharedHeaders> delivered_headers_;
};

}  // namespace yarl::net

#endif  // YARL_NET_ABSTRACTNETWORKMANAGER_H_
