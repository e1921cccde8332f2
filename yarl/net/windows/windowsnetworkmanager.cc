#include "yarl/net/windows/windowsnetworkmanager.h"

#include <atomic>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <utility>

#include "yarl/base/cescape.h"
#include "yarl/base/logging.h"
#include "yarl/base/mutex.h"

namespace yarl::net {
namespace {

namespace inet = platform::http;

constexpr uint32_t kConnectTimeoutMillis = 30000;
constexpr uint32_t kSendTimeoutMillis = 300000;
constexpr uint32_t kReceiveTimeoutMillis = 300000;

std::atomic<int64_t> record_release_delay_millis{0};

bool HasLineBreakOrNul(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Why a request must not go out, or empty.
std::string RefusalReason(const ActiveRequest& request, const RequestInfo& info) {
  const url::UrlRecord& url = request.url();
  const int32_t port = url.EffectivePort();
  const std::string scheme = url.Scheme();
  if (!url.valid() || (scheme != "http" && scheme != "https") || url.Host().empty() || port < 1 ||
      port > 65535) {
    // The server when it can be told (never the URL: it may carry
    // credentials).
    if (url.valid() && !url.Host().empty()) {
      YARL_LOG(WARNING) << "Refusing request " << request.id() << " to " << url.Host() << ":"
                        << port << ": not a valid http or https URL.";
    } else {
      YARL_LOG(WARNING) << "Refusing request " << request.id()
                        << ": not a valid http or https URL.";
    }
    return "Status_Inval: invalid URL";
  }
  for (const auto& [name, value] : info.headers) {
    if (name.empty() || HasLineBreakOrNul(name) || HasLineBreakOrNul(value)) {
      YARL_LOG(WARNING) << "Refusing request " << request.id() << ": header \""
                        << base::CEscapeText(name) << "\" holds CR, LF or NUL.";
      return "Status_Inval: invalid request header";
    }
  }
  if (info.body.size() > 0xFFFFFFFFu) {
    YARL_LOG(WARNING) << "Refusing request " << request.id() << ": body of " << info.body.size()
                      << " bytes.";
    return "Status_Inval: body too large";
  }
  return std::string();
}

}  // namespace

base::ReferentPtr<WindowsNetworkManager> WindowsNetworkManager::Create(
    const base::AllocatorPtr& allocator) {
  return base::ReferentPtr<WindowsNetworkManager>(new (allocator) WindowsNetworkManager());
}

WindowsNetworkManager::WindowsNetworkManager() : pool_(this, kWorkerIdleTimeout) {
  pool_.ResizeThreadPool(kWorkerThreads);
  pool_.Resume();
  base::MutexLock lock(&cache_.mutex);
  connect_timeout_ = kConnectTimeoutMillis;
  send_timeout_ = kSendTimeoutMillis;
  receive_timeout_ = kReceiveTimeoutMillis;
  SessionLocked();
  YARL_CHECK(session_handle_ != 0) << "Couldn't open a WININET session.";
  // Said once per process: every TLS handshake of the session fails after.
  static std::atomic<bool> ca_file_checked{false};
  if (const char* ca_file = std::getenv("DRAVOLK_CA_FILE");
      ca_file != nullptr && *ca_file != '\0' && !ca_file_checked.exchange(true)) {
    if (const std::string problem = inet::CaFileProblem(ca_file); !problem.empty()) {
      YARL_LOG(ERROR) << "DRAVOLK_CA_FILE " << ca_file << " " << problem
                      << ": every HTTPS request will fail its TLS handshake.";
    }
  }
  lock.Unlock();
  WininetConnection::ResetCache(&cache_, [this]() KEEL_NO_THREAD_SAFETY_ANALYSIS {
    return SessionLocked();  // Get holds the cache's mutex
  });
}

WindowsNetworkManager::~WindowsNetworkManager() {
  CancelAllImpl();
  {
    base::MutexLock lock(&cache_.mutex);
    if (session_handle_ != nullptr) inet::CloseHandle(session_handle_);
    session_handle_ = nullptr;
  }
  pool_.ResizeThreadPool(0);
}

inet::InternetHandle WindowsNetworkManager::SessionLocked() {
  if (session_handle_ != nullptr) return session_handle_;
  session_handle_ = inet::OpenSession("Yarl Network Agent", inet::kOpenTypePreconfig);
  if (session_handle_ == nullptr) return nullptr;
  inet::SetOption(session_handle_, inet::kOptionConnectTimeout, &connect_timeout_, 4);
  inet::SetOption(session_handle_, inet::kOptionSendTimeout, &send_timeout_, 4);
  inet::SetOption(session_handle_, inet::kOptionReceiveTimeout, &receive_timeout_, 4);
  return session_handle_;
}

void WindowsNetworkManager::ReleaseIdleThreads() {
  pool_.EndIdleThreads(kWorkerReleaseWait);
  CloseIdleSession();
}

void WindowsNetworkManager::CloseIdleSession() {
  base::MutexLock lock(&requests_mutex_);
  PurgeCompleted();
  // A request's connection is a child of the session: closing the session
  // under it would end it.
  if (!requests_.empty()) return;
  base::MutexLock cache_lock(&cache_.mutex);
  if (session_handle_ == nullptr) return;
  inet::CloseHandle(session_handle_);
  session_handle_ = nullptr;
  cache_.connections.clear();
}

size_t WindowsNetworkManager::WorkerThreadCountForTesting() {
  return pool_.ThreadCountForTesting();
}

const std::string& WindowsNetworkManager::GetWorkerName() {
  static const std::string* const name = new std::string("WindowsNetworkManager");
  return *name;
}

void WindowsNetworkManager::PurgeCompleted() {
  for (auto it = requests_.begin(); it != requests_.end();) {
    if (it->second->completion().TryWait()) {
      it = requests_.erase(it);
    } else {
      ++it;
    }
  }
}

bool WindowsNetworkManager::StartRequest(const base::ReferentPtr<ActiveRequest>& request,
                                         const RequestInfo& info) {
  return Enqueue(request, info, nullptr);
}

bool WindowsNetworkManager::StartRequestTaking(const base::ReferentPtr<ActiveRequest>& request,
                                               RequestInfo&& info) {
  return Enqueue(request, info, &info);
}

bool WindowsNetworkManager::Enqueue(const base::ReferentPtr<ActiveRequest>& request,
                                    const RequestInfo& info, RequestInfo* owned) {
  // Refusals finish here, before any lock: the callback runs at once.
  if (const std::string reason = RefusalReason(*request, info); !reason.empty()) {
    request->Finish({kFailure, kTransferFailed, reason}, nullptr);
    return true;
  }
  base::MutexLock lock(&requests_mutex_);
  PurgeCompleted();
  if (requests_.count(request->id()) != 0) {
    lock.Unlock();
    YARL_LOG(WARNING) << "Duplicate request ID detected, ignoring.";
    // Finished all the same, so that nobody waits for it forever.
    request->Finish({kFailure, kTransferFailed, "Status_Inval: duplicate request ID"}, nullptr);
    return true;
  }
  base::ReferentPtr<WininetHttpRequest> record(
      owned != nullptr ? new WininetHttpRequest(request, std::move(*owned))
                       : new WininetHttpRequest(request, info));
  requests_.emplace(request->id(), record);
  {
    base::MutexLock queue_lock(&queue_mutex_);
    queue_.push_back(std::move(record));
    pool_.PostWork();
  }
  return true;
}

void WindowsNetworkManager::CancelRequestImpl(const base::ReferentPtr<ActiveRequest>& request) {
  base::MutexLock lock(&requests_mutex_);
  PurgeCompleted();
  auto it = requests_.find(request->id());
  if (it != requests_.end()) it->second->Cancel();
}

void WindowsNetworkManager::CancelAllImpl() {
  base::MutexLock lock(&requests_mutex_);
  for (auto& [id, record] : requests_) record->Cancel();
  for (auto& [id, record] : requests_) record->completion().Wait();
  requests_.clear();
}

void WindowsNetworkManager::DoWork() {
  base::ReferentPtr<WininetHttpRequest> record;
  {
    base::MutexLock lock(&queue_mutex_);
    if (queue_.empty()) return;
    record = std::move(queue_.front());
    queue_.pop_front();
  }
  std::map<std::string, std::string> headers;
  ApplySharedHeaders(record->headers(), &headers);
  record->Run(&cache_, headers);
  if (const int64_t delay = record_release_delay_millis.load(std::memory_order_relaxed);
      delay > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  }
}

void WindowsNetworkManager::SetRecordReleaseDelayForTesting(std::chrono::milliseconds delay) {
  record_release_delay_millis.store(delay.count(), std::memory_order_relaxed);
}

void WindowsNetworkManager::SetTimeoutsForTesting(uint32_t connect, uint32_t send,
                                                  uint32_t receive) {
  base::MutexLock lock(&cache_.mutex);
  connect_timeout_ = connect;
  send_timeout_ = send;
  receive_timeout_ = receive;
  if (session_handle_ == nullptr) return;
  inet::SetOption(session_handle_, inet::kOptionConnectTimeout, &connect, 4);
  inet::SetOption(session_handle_, inet::kOptionSendTimeout, &send, 4);
  inet::SetOption(session_handle_, inet::kOptionReceiveTimeout, &receive, 4);
}

uint32_t WindowsNetworkManager::ReadBufferSizeForTesting(uint32_t id) {
  base::MutexLock lock(&requests_mutex_);
  auto it = requests_.find(id);
  return it == requests_.end() ? 0 : it->second->read_buffer_size();
}

size_t WindowsNetworkManager::RecordCountForTesting() {
  base::MutexLock lock(&requests_mutex_);
  return requests_.size();
}

}  // namespace yarl::net
