/*
 * Answers HTTP posts from a shared script instead of a network. Post records the request and picks
 * its outcome under the script's lock, then either runs the callback at once or queues both. A
 * queued post is taken out under the lock by a release, a cancel or the client's destructor,
 * whichever comes first, so its callback runs once, after the lock is let go.
 */
#include "drelmlog/cplusplus/scripted_http_client.h"

#include <utility>

#include "keel/time/time.h"

namespace wireless_vistrel_drelm_drelmlog {

HttpResponse ScriptedHttpClient::Reply(int32_t status_code, std::string body) {
  HttpResponse response;
  response.status_code = status_code;
  response.body = std::move(body);
  return response;
}

void ScriptedHttpClient::Script::AddReply(keel::StatusOr<HttpResponse> outcome) {
  keel::MutexLock lock(&mu_);
  replies_.push_back(std::move(outcome));
}

void ScriptedHttpClient::Script::SetDefaultReply(keel::StatusOr<HttpResponse> outcome) {
  keel::MutexLock lock(&mu_);
  default_reply_ = std::move(outcome);
}

// Post calls the responder with mu_ held, so it must not call the script's methods, which lock mu_
// themselves.
void ScriptedHttpClient::Script::SetResponder(
    std::function<keel::StatusOr<HttpResponse>(const Request&)> responder) {
  keel::MutexLock lock(&mu_);
  responder_ = std::move(responder);
}

void ScriptedHttpClient::Script::HoldReplies(bool hold) {
  // Turning holding off does not answer posts already held; they still wait for a release, a
  // cancel or the destructor.
  keel::MutexLock lock(&mu_);
  hold_ = hold;
}

bool ScriptedHttpClient::Script::ReleaseNext() {
  Pending pending;
  {
    keel::MutexLock lock(&mu_);
    if (pending_.empty()) return false;
    pending = std::move(pending_.front());
    pending_.pop_front();
  }
  // Outside the lock: the callback may post again.
  pending.callback(std::move(pending.outcome));
  return true;
}

void ScriptedHttpClient::Script::Cancel(uint64_t id) {
  Pending pending;
  {
    keel::MutexLock lock(&mu_);
    auto it = pending_.begin();
    while (it != pending_.end() && it->id != id) ++it;
    // Already answered or cancelled: a late or repeated cancel does nothing.
    if (it == pending_.end()) return;
    pending = std::move(*it);
    pending_.erase(it);
  }
  pending.callback(keel::CancelledError("ScriptedHttpClient: the request was cancelled"));
}

void ScriptedHttpClient::Script::ReleaseAll() {
  // Looks at the queue afresh on each turn, so a post that a callback makes and that is held gets
  // answered too.
  while (ReleaseNext()) {
  }
}

bool ScriptedHttpClient::Script::WaitForPosts(size_t n, std::chrono::milliseconds timeout) {
  keel::MutexLock lock(&mu_);
  // Await evaluates it with mu_ held.
  auto enough = [this, n] {
    mu_.AssertHeld();
    return posts_.size() >= n;
  };
  return mu_.AwaitWithTimeout(keel::Condition(&enough), keel::Milliseconds(timeout.count()));
}

std::vector<ScriptedHttpClient::Request> ScriptedHttpClient::Script::posts() const {
  keel::MutexLock lock(&mu_);
  return posts_;
}

size_t ScriptedHttpClient::Script::held() const {
  keel::MutexLock lock(&mu_);
  return pending_.size();
}

ScriptedHttpClient::~ScriptedHttpClient() {
  std::deque<Script::Pending> pending;
  {
    keel::MutexLock lock(&script_->mu_);
    pending.swap(script_->pending_);
  }
  for (Script::Pending& p : pending) {
    p.callback(keel::CancelledError("ScriptedHttpClient destroyed with the request in flight"));
  }
}

HttpClient::CancelHandle ScriptedHttpClient::Post(std::string url, std::string body,
                                                  std::map<std::string, std::string> headers,
                                                  ResponseCallback callback) {
  keel::StatusOr<HttpResponse> outcome = Reply(0);
  {
    keel::MutexLock lock(&script_->mu_);
    script_->posts_.push_back({std::move(url), std::move(body), std::move(headers)});
    // The outcome is fixed here, not on release, so a held post that is later cancelled has still
    // used up its scripted reply. Queued replies come before the responder, and the responder
    // before the default.
    if (script_->replies_.empty()) {
      outcome = script_->responder_ ? script_->responder_(script_->posts_.back())
                                    : script_->default_reply_;
    } else {
      outcome = std::move(script_->replies_.front());
      script_->replies_.pop_front();
    }
    if (script_->hold_) {
      const uint64_t id = script_->next_id_++;
      script_->pending_.push_back({id, std::move(callback), std::move(outcome)});
      // The weak pointer lets a handle outlive the script without keeping it alive.
      return [weak = std::weak_ptr<Script>(script_), id] {
        if (std::shared_ptr<Script> script = weak.lock()) script->Cancel(id);
      };
    }
  }
  callback(std::move(outcome));
  return [] {};
}

}  // namespace wireless_vistrel_drelm_drelmlog
