// ScriptedHttpClient: an HttpClient for tests that performs no I/O. It
// records every post (URL, body, headers) and answers from a script: each
// post takes the next scripted outcome (an HttpResponse or a failure
// status), or the default outcome once the script is used up.
//
//   auto client = std::make_unique<ScriptedHttpClient>();
//   ScriptedHttpClient* script = client.get();
//   script->AddReply(ScriptedHttpClient::Reply(400));
//   ... give `client` to an uploader, run an upload ...
//   EXPECT_EQ(script->posts()[0].headers.count("Authorization"), 0);
//
// By default a post is answered at once on the posting thread, before Post
// returns. With HoldReplies(true) posts wait until the test releases them
// (ReleaseNext, ReleaseAll), which answers them on the releasing thread; this
// is how tests hold an upload in flight. A held post whose cancel handle is
// called ends as CANCELLED on the calling thread, and so do posts still held
// when the client is destroyed, as the interface requires.
//
// Thread-safe: posts, script changes and inspection may run on any thread.
// A state object shared with the test outlives the client, so the test can
// still read what was posted after an uploader destroyed the client.
#ifndef DRELMLOG_CPLUSPLUS_SCRIPTED_HTTP_CLIENT_H_
#define DRELMLOG_CPLUSPLUS_SCRIPTED_HTTP_CLIENT_H_

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "drelmlog/cplusplus/http_client.h"
#include "keel/base/thread_annotations.h"
#include "keel/status/statusor.h"
#include "keel/synchronization/mutex.h"

namespace wireless_vistrel_drelm_drelmlog {

class ScriptedHttpClient : public HttpClient {
 public:
  // One post as it was made.
  struct Request {
    std::string url;
    std::string body;
    std::map<std::string, std::string> headers;
  };

  // What the test sees and scripts; shared between the client and the test.
  class Script {
   public:
    // The next post takes `outcome`.
    void AddReply(keel::StatusOr<HttpResponse> outcome);
    // Posts beyond the script take `outcome` (at first a 200 with no body).
    void SetDefaultReply(keel::StatusOr<HttpResponse> outcome);
    // Posts beyond the script take what `responder` makes of them (it runs
    // under the script's lock); an empty one restores the default reply.
    void SetResponder(std::function<keel::StatusOr<HttpResponse>(const Request&)> responder);
    // While true, posts wait for ReleaseNext / ReleaseAll.
    void HoldReplies(bool hold);
    // Answers the oldest held post; false when none is held.
    bool ReleaseNext();
    // Answers every held post, oldest first.
    void ReleaseAll();

    // Blocks until at least `n` posts were made, at most `timeout`; true
    // when they were.
    bool WaitForPosts(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Every post so far, oldest first.
    std::vector<Request> posts() const;
    size_t held() const;

   private:
    friend class ScriptedHttpClient;
    struct Pending {
      uint64_t id = 0;
      ResponseCallback callback;
      keel::StatusOr<HttpResponse> outcome;
    };
    // Ends the held post `id` as CANCELLED, if it is still held.
    void Cancel(uint64_t id);

    mutable keel::Mutex mu_;
    std::vector<Request> posts_ KEEL_GUARDED_BY(mu_);
    std::deque<keel::StatusOr<HttpResponse>> replies_ KEEL_GUARDED_BY(mu_);
    keel::StatusOr<HttpResponse> default_reply_ KEEL_GUARDED_BY(mu_) = Reply(200);
    std::function<keel::StatusOr<HttpResponse>(const Request&)> responder_ KEEL_GUARDED_BY(mu_);
    bool hold_ KEEL_GUARDED_BY(mu_) = false;
    std::deque<Pending> pending_ KEEL_GUARDED_BY(mu_);
    uint64_t next_id_ KEEL_GUARDED_BY(mu_) = 1;
  };

  // A reply with `status_code` and `body` and no headers.
  static HttpResponse Reply(int32_t status_code, std::string body = "");

  ScriptedHttpClient() : script_(std::make_shared<Script>()) {}
  explicit ScriptedHttpClient(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  ~ScriptedHttpClient() override;

  CancelHandle Post(std::string url, std::string body, std::map<std::string, std::string> headers,
                    ResponseCallback callback) override;

  const std::shared_ptr<Script>& script() const { return script_; }

 private:
  const std::shared_ptr<Script> script_;
};

}  // namespace wireless_vistrel_drelm_drelmlog

#endif  // DRELMLOG_CPLUSPLUS_SCRIPTED_HTTP_CLIENT_H_
