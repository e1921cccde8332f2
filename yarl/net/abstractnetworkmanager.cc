#include "yarl/net/abstractnetworkmanager.h"

// GCC 12 reports a false overflow in the reference counting of a referent
// reached through a base class at an offset (the null path it imagines is
// checked before).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#endif

#include <thread>

#include "platform/thread/thread.h"
#include "yarl/base/logging.h"
#include "yarl/base/mutex.h"

namespace yarl::net {
namespace {

// One counter for every manager of the process; zero at load.
std::atomic<uint32_t> request_id_counter{0};

std::atomic<int64_t> release_delay_millis{0};

uint32_t DrawRequestId() {
  for (;;) {
    const uint32_t id = request_id_counter.fetch_add(1) + 1;
    if (id != 0) return id;
  }
}

// The URL for a log line: its spec without a user name and password, which
// a record keeps in the clear.
std::string SpecForLog(const url::UrlRecord& url) {
  const url::ComponentSet& components = url.components();
  std::string spec = url.spec();
  if (!components.username.is_present() && !components.password.is_present()) return spec;
  const int32_t start =
      components.username.is_present() ? components.username.begin : components.password.begin;
  const size_t at = spec.find('@', static_cast<size_t>(start));
  if (at == std::string::npos) return spec.substr(0, static_cast<size_t>(start));
  spec.erase(static_cast<size_t>(start), at + 1 - static_cast<size_t>(start));
  return spec;
}

constexpr uint32_t kMinstdMultiplier = 48271;
constexpr uint32_t kMinstdModulus = 2147483647;

}  // namespace

ActiveRequest::ActiveRequest(uint32_t id, url::UrlRecord url, ResponseCallback callback,
                             AbstractNetworkManager* manager)
    : id_(id),
      url_(std::move(url)),
      callback_(std::move(callback)),
      finished_(!callback_),
      manager_(manager),
      outstanding_(manager->outstanding_) {
  outstanding_->fetch_add(1);
}

ActiveRequest::~ActiveRequest() {
  outstanding_->fetch_sub(1);
  if (const int64_t delay = release_delay_millis.load(std::memory_order_relaxed); delay > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  }
}

void ActiveRequest::SetReleaseDelayForTesting(std::chrono::milliseconds delay) {
  release_delay_millis.store(delay.count(), std::memory_order_relaxed);
}

bool ActiveRequest::Finish(RequestResult result, std::vector<std::string>* lines) {
  if (finished_.exchange(true)) return false;
  if (result.type == kCompleted && static_cast<uint32_t>(result.code) >= 401) {
    YARL_LOG(WARNING) << "Network error: " << result.code << " for url: " << SpecForLog(url_);
  }
  // Keeps this object alive through the callback even when the table held
  // the last reference.
  base::ReferentPtr<ActiveRequest> self(this);
  if (base::ReferentPtr<AbstractNetworkManager> manager = manager_.Acquire()) {
    manager->RemoveActiveRequest(id_, this);
  }
  ResponseInfo info;
  info.id = id_;
  info.type = result.type;
  info.code = result.code;
  info.description = std::move(result.description);
  if (lines != nullptr && !lines->empty()) {
    info.headers = base::ReferentPtr<SharedHeaders>(new SharedHeaders(std::move(*lines)));
    // Kept until this request is destroyed, so that the list is not freed
    // on this thread after the callback: the client may have gone on (to
    // process exit, whose static deleters take the allocator's per-thread
    // records with them) as soon as its callback ran.
    delivered_headers_ = info.headers;
  }
  if (result.type == kFailure && result.code == kCancelled) {
    callback_(std::string(), info);
  } else {
    callback_(std::move(data_), info);
  }
  return true;
}

AbstractNetworkManager::AbstractNetworkManager()
    : active_requests_(10, std::hash<uint32_t>(), std::equal_to<uint32_t>(),
                       ActiveRequestMap::allocator_type(GetNonNullAllocator())),
      log_requests_("/yarl/net/AbstractNetworkManager/log_requests", false),
      simulate_failures_("/yarl/net/AbstractNetworkManager/simulate_failures", 0.0,
                         "Fail if randf() < simulate_failures.") {}

AbstractNetworkManager::~AbstractNetworkManager() {
  size_t remaining;
  {
    base::MutexLock lock(&mutex_);
    remaining = active_requests_.size();
  }
  if (remaining != 0) {
    YARL_LOG(WARNING) << "AbstractNetworkManager destroyed with: " << remaining
                      << " outstanding requests.";
  }
}

double AbstractNetworkManager::RandF() {
  // Two steps of the generator make one double, as the standard uniform real
  // distribution does over minstd_rand.
  const auto step = [this]() KEEL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) {
    generator_ = static_cast<uint32_t>(static_cast<uint64_t>(generator_) * kMinstdMultiplier %
                                       kMinstdModulus);
    return generator_;
  };
  const double range = static_cast<double>(kMinstdModulus - 1);  // 2147483646
  const double first = static_cast<double>(step() - 1);
  const double second = static_cast<double>(step() - 1);
  const double value = (second * range + first) / (range * range);
  return value < 1.0 ? value : std::nextafter(1.0, 0.0);
}

uint32_t AbstractNetworkManager::Send(const url::UrlRecord& url, const RequestInfo& info,
                                      ResponseCallback callback) {
  return Dispatch(url, info, nullptr, std::move(callback));
}

uint32_t AbstractNetworkManager::Send(url::UrlRecord&& url, RequestInfo&& info,
                                      ResponseCallback callback) {
  return Dispatch(std::move(url), info, &info, std::move(callback));
}

uint32_t AbstractNetworkManager::Dispatch(url::UrlRecord url, const RequestInfo& info,
                                          RequestInfo* owned, ResponseCallback callback) {
  if (log_requests_.GetValue()) YARL_LOG(INFO) << "Fetching: " << SpecForLog(url);
  const uint32_t id = DrawRequestId();
  const bool has_callback = static_cast<bool>(callback);
  base::ReferentPtr<ActiveRequest> request(
      new (GetNonNullAllocator()) ActiveRequest(id, std::move(url), std::move(callback), this));

  base::MutexLock lock(&mutex_);
  const double r = RandF();
  if (simulate_failures_.GetValue() > r) {
    lock.Unlock();
    if (has_callback) {
      YARL_LOG(INFO) << "Simulating failure of request: " << id;
      // The request never registers; its own copy of the callback does not
      // run, this call is the one delivery.
      request->Finish({kCompleted, 400, std::string()}, nullptr);
    }
    return 0;
  }
  if (cancelling_all_) {
    lock.Unlock();
    if (has_callback) {
      YARL_LOG(INFO) << "Immediately cancelling network request: " << id;
      request->Finish({kFailure, kCancelled, std::string()}, nullptr);
    }
    return 0;
  }
  if (!active_requests_.try_emplace(id, request).second) {
    // Only after the counter wrapped while a request held the id: finish the
    // newcomer as a failure, never as the 400 that makes a client drop data.
    lock.Unlock();
    YARL_LOG(WARNING) << "Duplicate request ID detected, ignoring.";
    request->Finish({kFailure, kTransferFailed, "Status_Inval: duplicate request ID"}, nullptr);
    return 0;
  }
  lock.Unlock();

  const bool started = owned != nullptr ? StartRequestTaking(request, std::move(*owned))
                                        : StartRequest(request, info);
  if (!started) {
    YARL_LOG(INFO) << "Bad client request: " << SpecForLog(request->url());
    request->Finish({kCompleted, 400, std::string()}, nullptr);
  }
  return id;
}

bool AbstractNetworkManager::CancelRequest(uint32_t id) {
  if (id == 0) return true;
  base::ReferentPtr<ActiveRequest> request = TakeActiveRequest(id);
  if (!request) return false;
  if (!request->Finish({kFailure, kCancelled, std::string()}, nullptr)) return false;
  CancelRequestImpl(request);
  return true;
}

void AbstractNetworkManager::CancelAllRequests() {
  std::vector<uint32_t> ids;
  {
    base::MutexLock lock(&mutex_);
    cancelling_all_ = true;
    ids.reserve(active_requests_.size());
    for (const auto& entry : active_requests_) ids.push_back(entry.first);
  }
  for (uint32_t id : ids) {
    if (!CancelRequest(id)) {
      YARL_LOG(INFO) << "CancelAllRequests() failed to cancel request: " << id;
    }
  }
  CancelAllImpl();
  while (outstanding_->load() > 0) platform::YieldProcessor();
}

void AbstractNetworkManager::ApplySharedHeaders(
    const std::map<std::string, std::string>& request_headers,
    std::map<std::string, std::string>* destination) {
  base::ReadWriteLock::ReadLock lock(&shared_headers_lock_);
  destination->insert(request_headers.begin(), request_headers.end());
  for (const SharedHeader& header : shared_headers_) {
    if (header.mode == 0) {
      (*destination)[header.name] = header.value;
    } else if (header.mode == 1) {
      destination->try_emplace(header.name, header.value);
    }
  }
}

base::ReferentPtr<ActiveRequest> AbstractNetworkManager::TakeActiveRequest(uint32_t id) {
  base::ReferentPtr<ActiveRequest> request;
  base::MutexLock lock(&mutex_);
  auto it = active_requests_.find(id);
  if (it == active_requests_.end()) return request;
  request = std::move(it->second);
  active_requests_.erase(it);
  return request;
}

void AbstractNetworkManager::RemoveActiveRequest(uint32_t id, const ActiveRequest* request) {
  base::ReferentPtr<ActiveRequest> removed;  // released after the unlock
  base::MutexLock lock(&mutex_);
  auto it = active_requests_.find(id);
  if (it == active_requests_.end() || it->second.Get() != request) return;
  removed = std::move(it->second);
  active_requests_.erase(it);
}

size_t AbstractNetworkManager::ActiveRequestCountForTesting() {
  base::MutexLock lock(&mutex_);
  return active_requests_.size();
}

void AbstractNetworkManager::SetRequestIdCounterForTesting(uint32_t last_drawn) {
  request_id_counter.store(last_drawn);
}

void AbstractNetworkManager::AddSharedHeaderForTesting(std::string name, std::string value,
                                                       int32_t mode) {
  shared_headers_.push_back({std::move(name), std::move(value), mode});
}

}  // namespace yarl::net
