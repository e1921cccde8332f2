// yarl::net::WindowsNetworkManager: the platform half of the network
// manager over the platform's internet API. It owns one session (agent
// "Yarl Network Agent", the system's proxy configuration, time-outs of 30 s
// to connect and 300 s to send and to receive), a connection cache and a
// pool of 20 worker threads. Each accepted request becomes a
// WininetHttpRequest in an id-ordered table and a FIFO queue; at most 20 run
// at once and the rest wait in arrival order.
//
// Requests it refuses (an invalid URL, a scheme other than http and https,
// a port outside 1 to 65535, a header name or value with CR, LF or NUL, a
// body of 4 GiB or more, an id whose record still exists after the id
// counter wrapped) finish at once as {kFailure, kTransferFailed,
// "Status_Inval: ..."}; none reaches the network, none ends as the 400 that
// makes a client drop its data. A refused header is logged by name, never
// with its value, and a refused URL is not logged at all (it may carry
// credentials).
//
// A session that cannot be opened is a fatal check failure
// ("Couldn't open a WININET session.").
//
// Finished records stay in the table, with their ActiveRequest, until the
// next StartRequest, CancelRequestImpl or CancelAllImpl purges them.
// Destruction cancels everything and returns after every record completed.
//
// Thread-safety: see abstractnetworkmanager.h. Lock order: requests_mutex_
// before queue_mutex_; the base's mutex is never held while either is.
#ifndef YARL_NET_WINDOWS_WINDOWSNETWORKMANAGER_H_
#define YARL_NET_WINDOWS_WINDOWSNETWORKMANAGER_H_

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <string>

#include "platform/http/internet.h"
#include "yarl/base/allocator.h"
#include "yarl/base/mutex.h"
#include "yarl/base/worker_pool.h"
#include "yarl/net/abstractnetworkmanager.h"
#include "yarl/net/windows/wininethttprequest.h"

namespace yarl::net {

class WindowsNetworkManager : public AbstractNetworkManager, public base::WorkerPool::Worker {
 public:
  static constexpr unsigned kWorkerThreads = 20;
  // How long a worker thread waits for the next request before it ends.
  static constexpr std::chrono::milliseconds kWorkerIdleTimeout{5000};
  // How long ReleaseIdleThreads waits for workers still finishing a request
  // (the one whose reply its caller has just had, or one just cancelled).
  static constexpr std::chrono::milliseconds kWorkerReleaseWait{1000};

  // A new manager allocated through `allocator`, held by the returned
  // reference alone.
  static base::ReferentPtr<WindowsNetworkManager> Create(const base::AllocatorPtr& allocator);

  ~WindowsNetworkManager() override;

  // WorkerPool::Worker: runs the oldest queued request, if any.
  void DoWork() override;
  // "WindowsNetworkManager".
  const std::string& GetWorkerName() override;
  // Ends the worker threads that wait for requests, and those finishing one
  // (waiting for them up to kWorkerReleaseWait); returns once they ended.
  // When no request is left then, it also closes the session, and with it
  // the connections it kept open for later requests: the next request opens
  // a new session.
  void ReleaseIdleThreads() override;

  // Replaces the session's time-outs (milliseconds) for connections opened
  // later; for tests that must not wait minutes.
  void SetTimeoutsForTesting(uint32_t connect, uint32_t send, uint32_t receive);
  // The body buffer size the request with `id` used, while its record is
  // still in the table; 0 otherwise.
  uint32_t ReadBufferSizeForTesting(uint32_t id);
  // Records still in the table.
  size_t RecordCountForTesting();
  // Worker threads alive now.
  size_t WorkerThreadCountForTesting();
  // Makes every worker pause for `delay` after a request ran and before it
  // lets go of the request (0 for none), so that the worker may hold the
  // request's last reference while its client goes away.
  static void SetRecordReleaseDelayForTesting(std::chrono::milliseconds delay);

 protected:
  void CancelRequestImpl(const base::ReferentPtr<ActiveRequest>& request) override;
  // Always true: refusals finish the request themselves.
  bool StartRequest(const base::ReferentPtr<ActiveRequest>& request,
                    const RequestInfo& info) override;
  // The same, taking the body and headers over rather than copying them.
  bool StartRequestTaking(const base::ReferentPtr<ActiveRequest>& request,
                          RequestInfo&& info) override;
  void CancelAllImpl() override;

 private:
  WindowsNetworkManager();

  // Both StartRequests: `owned` is `info` when it may be taken over.
  bool Enqueue(const base::ReferentPtr<ActiveRequest>& request, const RequestInfo& info,
               RequestInfo* owned);
  // Erases the records whose completion can be taken without waiting. The
  // caller holds requests_mutex_.
  void PurgeCompleted() KEEL_EXCLUSIVE_LOCKS_REQUIRED(requests_mutex_);
  // The open session, opening one (with the time-outs below) when it is
  // closed; null when none can be opened.
  platform::http::InternetHandle SessionLocked() KEEL_EXCLUSIVE_LOCKS_REQUIRED(cache_.mutex);
  // Closes the session, unless a request is queued or running.
  void CloseIdleSession() KEEL_LOCKS_EXCLUDED(requests_mutex_, cache_.mutex);

  WininetConnection::Cache cache_;
  // Null while closed.
  platform::http::InternetHandle session_handle_ KEEL_GUARDED_BY(cache_.mutex) = nullptr;
  uint32_t connect_timeout_ KEEL_GUARDED_BY(cache_.mutex);
  uint32_t send_timeout_ KEEL_GUARDED_BY(cache_.mutex);
  uint32_t receive_timeout_ KEEL_GUARDED_BY(cache_.mutex);
  base::Mutex requests_mutex_;
  std::map<uint32_t, base::ReferentPtr<WininetHttpRequest>> requests_
      KEEL_GUARDED_BY(requests_mutex_);
  base::Mutex queue_mutex_ KEEL_ACQUIRED_AFTER(requests_mutex_);
  std::deque<base::ReferentPtr<WininetHttpRequest>> queue_ KEEL_GUARDED_BY(queue_mutex_);
  base::WorkerPool pool_;
};

}  // namespace yarl::net

#endif  // YARL_NET_WINDOWS_WINDOWSNETWORKMANAGER_H_
