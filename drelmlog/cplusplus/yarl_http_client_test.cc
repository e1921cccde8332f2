/*
 * Runs YarlHttpClient against a real HTTPS collector on the loopback address and checks both what
 * the collector received and what the callback was given. The fixture starts a collector for each
 * test and makes the client on first use; Outcomes gathers results from whichever thread delivers
 * them, so tests wait for a count before they read. A script can hold replies back, which keeps
 * requests in flight for the time-out and cancel tests. The last two tests need no network and
 * check the text and header helpers directly.
 */
#include "drelmlog/cplusplus/yarl_http_client.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "keel/status/status.h"
#include "protos/wireless/vistrel/drelm/drelmlog/proto/clientanalytics.pb.h"
#include "testing/loopback_https.h"
#include "tools/collector/collector.h"
#include "tools/collector/test_certificates.h"
#include "yarl/base/allocator.h"
#include "yarl/base/setting.h"
#include "yarl/net/windows/windowsnetworkmanager.h"

namespace wireless_vistrel_drelm_drelmlog {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

// The outcomes of posts, for waiting on.
class Outcomes {
 public:
  // The callback keeps a plain pointer to this object, so an Outcomes must outlive every post made
  // with it. That is why tests wait for their results, or destroy the client, before they return.
  HttpClient::ResponseCallback Callback() {
    return [this](keel::StatusOr<HttpResponse> result) {
      std::lock_guard<std::mutex> lock(mutex_);
      list_.push_back(std::move(result));
      changed_.notify_all();
    };
  }
  // `count` is the total since construction, not the number of new results: after one post has
  // been waited for, the next one waits for 2. The predicate is checked before sleeping, so a
  // result that came earlier is not missed. Returns false after 60 seconds.
  bool WaitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return list_.size() >= count; });
  }
  // Returns a copy, so callers can walk the results without the lock while later ones still
  // arrive.
  std::vector<keel::StatusOr<HttpResponse>> list() {
    std::lock_guard<std::mutex> lock(mutex_);
    return list_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<keel::StatusOr<HttpResponse>> list_;
};

class YarlHttpClientTest : public mv_testing::LoopbackHttpsTest {
 protected:
  void SetUp() override {
    LoopbackHttpsTest::SetUp();
    StartCollector(trusted_);
  }
  // The client goes first, which ends its requests while the collector is still there. The
  // collector is null when its start failed, because TearDown runs even after a fatal failure in
  // SetUp.
  void TearDown() override {
    client_.reset();
    if (collector_ != nullptr) collector_->Stop();
    LoopbackHttpsTest::TearDown();
  }

  // Replaces a running collector. Url reads the port at each call, so build URLs after this. A
  // failing ASSERT_NE leaves only this helper, not the test that called it.
  void StartCollector(const collector::CertificateFiles& files) {
    if (collector_ != nullptr) collector_->Stop();
    collector::LogCollector::Options options;
    options.certificates = files;
    std::string error;
    collector_ = collector::LogCollector::Start(options, &error);
    ASSERT_NE(collector_, nullptr) << error;
  }

  std::string Url(const std::string& path = "/log?hasfast=true") {
    return "https://127.0.0.1:" + std::to_string(collector_->port()) + path;
  }

  // Made on first use, so a test can put a client with a manager of its own into client_
  // beforehand.
  YarlHttpClient* Client() {
    if (client_ == nullptr) client_ = std::make_unique<YarlHttpClient>();
    return client_.get();
  }

  // One event is enough for the collector's parsed copy to be checked by its event count.
  static std::string SampleRequest() {
    LogRequest request;
    request.set_request_time_ms(1700000000000);
    request.set_log_source(LogSourceEnum::MORVANE_RECORDER);
    request.add_log_event()->set_source_extension(std::string("\x0a\x02\x08\x01", 4));
    return request.SerializeAsString();
  }

  // A script that holds every reply until Release (or the collector stops).
  void HoldReplies() {
    collector_->SetScript([this](const collector::LogCollector::Received&) {
      std::unique_lock<std::mutex> lock(hold_mutex_);
      // Release notifies the condition, but a stopping collector does not, so the loop wakes every
      // 20 ms to look. Waiting gives up hold_mutex_, which lets many handlers be held at once and
      // lets Release take the lock.
      while (!released_ && !collector_->server()->stopping()) {
        hold_changed_.wait_for(lock, std::chrono::milliseconds(20));
      }
      return std::optional<collector::HttpReply>();
    });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(hold_mutex_);
    // Stays set for the rest of the test, so requests that reach the script later are not held.
    released_ = true;
    hold_changed_.notify_all();
  }
  // Polls up to 3000 times with 10 ms between, about 30 seconds. It counts the requests inside the
  // handler at that moment, whichever post they came from.
  bool WaitForHeld(int count) {
    for (int i = 0; i < 3000; ++i) {
      if (collector_->server()->requests_in_handler() >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::unique_ptr<collector::LogCollector> collector_;
  std::unique_ptr<YarlHttpClient> client_;
  // Guards released_, which the script reads on the collector's side while the test sets it.
  std::mutex hold_mutex_;
  std::condition_variable hold_changed_;
  bool released_ = false;
};

TEST_F(YarlHttpClientTest, AnUploadReachesTheCollectorExactlyAsPosted) {
  collector_->SetNextRequestWaitMillis(1234);
  const std::string body = SampleRequest();
  Outcomes outcomes;
  Client()->Post(Url(), body, {}, outcomes.Callback());
  // Waiting between the posts fixes their order, so requests[0] is the one without the
  // Authorization header and requests[1] the one with it.
  ASSERT_TRUE(outcomes.WaitFor(1));
  Client()->Post(Url(), body, {{"Authorization", "Bearer token-1"}}, outcomes.Callback());
  ASSERT_TRUE(outcomes.WaitFor(2));

  const auto requests = collector_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::string host = "127.0.0.1:" + std::to_string(collector_->port());
  for (const auto& received : requests) {
    EXPECT_EQ(received.http.method, "POST");
    EXPECT_EQ(received.http.target, "/log?hasfast=true");
    EXPECT_EQ(received.http.version, "HTTP/1.1");
    EXPECT_EQ(received.http.body, body);
    // Fatal, because the next line dereferences the parsed request.
    ASSERT_NE(received.log_request, nullptr);
    EXPECT_EQ(received.log_request->log_event_size(), 1);
  }
  // The matcher covers the whole map, so a header added by the network layer fails the test just
  // as a missing one does.
  EXPECT_THAT(requests[0].http.headers,
              UnorderedElementsAre(Pair("Host", host), Pair("User-Agent", "Yarl Network Agent"),
                                   Pair("Accept-Encoding", "gzip, deflate"),
                                   Pair("Content-Length", std::to_string(body.size()))));
  EXPECT_THAT(requests[1].http.headers,
              UnorderedElementsAre(Pair("Host", host), Pair("User-Agent", "Yarl Network Agent"),
                                   Pair("Accept-Encoding", "gzip, deflate"),
                                   Pair("Content-Length", std::to_string(body.size())),
                                   Pair("Authorization", "Bearer token-1")));

  for (const auto& outcome : outcomes.list()) {
    ASSERT_TRUE(outcome.ok()) << outcome.status();
    EXPECT_EQ(outcome->status_code, 200);
    LogResponse response;
    ASSERT_TRUE(response.ParseFromString(outcome->body));
    // The value also fixes the length checked below: 1234 takes two varint bytes and its field tag
    // one, hence " 3". A value under 128 would give " 2".
    EXPECT_EQ(response.next_request_wait_millis(), 1234);
    // The status line is dropped; values keep the blank after the colon.
    EXPECT_THAT(outcome->headers,
                UnorderedElementsAre(Pair("Content-Type", " application/octet-stream"),
                                     Pair("Content-Length", " 3")));
    EXPECT_THAT(outcome->unparsed_headers, IsEmpty());
  }
}

TEST_F(YarlHttpClientTest, EveryHttpStatusIsAResponse) {
  collector_->SetScript([](const collector::LogCollector::Received& received) {
    collector::HttpReply reply;
    // The path carries the status to send: skipping the slash of "/500" leaves 500 for atoi.
    reply.status = std::atoi(received.http.target.c_str() + 1);
    reply.body = "ignored";
    return std::optional<collector::HttpReply>(reply);
  });
  Outcomes outcomes;
  size_t posted = 0;
  for (const char* status : {"/500", "/404", "/401", "/302"}) {
    Client()->Post(Url(status), "x", {}, outcomes.Callback());
    // One post at a time, so the codes are collected in the order of the list above.
    ASSERT_TRUE(outcomes.WaitFor(++posted));
  }
  std::vector<int> codes;
  for (const auto& outcome : outcomes.list()) {
    ASSERT_TRUE(outcome.ok()) << outcome.status();
    codes.push_back(outcome->status_code);
    // The collector sent "ignored", yet for these statuses only the code comes through, without
    // body or headers.
    EXPECT_EQ(outcome->body, "");
    EXPECT_TRUE(outcome->headers.empty());
  }
  EXPECT_THAT(codes, ElementsAre(500, 404, 401, 302));
  EXPECT_EQ(collector_->RequestCount(), 4u);  // the redirect was not followed
}

TEST_F(YarlHttpClientTest, NoReplyBecomesAStatusNamingTheFailure) {
  Outcomes outcomes;
  // Nothing listens on this port, so the connection itself is refused.
  const std::string refused_url =
      "https://127.0.0.1:" + std::to_string(mv_testing::UnusedLoopbackPort()) + "/log";
  Client()->Post(refused_url, "x", {}, outcomes.Callback());
  ASSERT_TRUE(outcomes.WaitFor(1));
  // Copied out, since the vector returned by list() is gone at the end of the statement.
  const auto refused = outcomes.list()[0];
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.status().code(), keel::StatusCode::kInternal);
  // The whole message must match. Only the id is left open, as the manager assigns it; "headers: "
  // followed directly by the bracket shows that no header lines came.
  EXPECT_THAT(std::string(refused.status().message()),
              ::testing::MatchesRegex("ResponseInfo\\[id: [0-9]+, type: 0, code: 2, description: "
                                      "\"Status_ConnectFailed: 12029\", headers: \\]"));

  // The same client now meets a collector whose certificate it does not trust. Outcomes still
  // holds the refused post, so the new result is the second, at index 1.
  StartCollector(untrusted_);
  Client()->Post(Url(), "x", {}, outcomes.Callback());
  ASSERT_TRUE(outcomes.WaitFor(2));
  EXPECT_EQ(outcomes.list()[1].status().code(), keel::StatusCode::kInternal);
  EXPECT_THAT(std::string(outcomes.list()[1].status().message()),
              HasSubstr("\"Status_ConnectFailed or Status_Inval: 12045\""));
  // The handshake fails before any request is sent, so the new collector has counted none.
  EXPECT_EQ(collector_->RequestCount(), 0u);
}

TEST_F(YarlHttpClientTest, AStalledCollectorEndsInTheTimeOut) {
  auto manager = yarl::net::WindowsNetworkManager::Create(
      yarl::base::AllocationManager::GetInstance()->GetDefaultAllocatorForKind(2));
  manager->SetTimeoutsForTesting(30000, 30000, 1000);
  // Must happen before the first Client() call, which would otherwise create a client with the
  // default time-outs.
  client_ = std::make_unique<YarlHttpClient>(std::move(manager));
  HoldReplies();
  Outcomes outcomes;
  Client()->Post(Url(), SampleRequest(), {}, outcomes.Callback());
  ASSERT_TRUE(outcomes.WaitFor(1));
  EXPECT_EQ(outcomes.list()[0].status().code(), keel::StatusCode::kInternal);
  EXPECT_THAT(std::string(outcomes.list()[0].status().message()),
              HasSubstr("\"Status_ConnectFailed: 12002\""));
  Release();
}

TEST_F(YarlHttpClientTest, CancellingAndDestroyingDeliverCancelledOnce) {
  HoldReplies();
  Outcomes outcomes;
  HttpClient::CancelHandle cancel = Client()->Post(Url(), "first", {}, outcomes.Callback());
  // The request has to be in the handler before it is cancelled; otherwise the test might cancel
  // one that was never sent.
  ASSERT_TRUE(WaitForHeld(1));
  cancel();
  ASSERT_TRUE(outcomes.WaitFor(1));
  EXPECT_EQ(outcomes.list()[0].status().code(), keel::StatusCode::kCancelled);
  EXPECT_THAT(std::string(outcomes.list()[0].status().message()),
              ::testing::MatchesRegex("ResponseInfo\\[id: [0-9]+, type: 0, code: 1, "
                                      "description: \"\", headers: \\]"));
  cancel();  // again: nothing more

  // The manager runs up to 20 worker threads and no reply is released, so 24 posts leave some
  // queued while others are in flight. Destroying the client then covers both kinds.
  for (int i = 0; i < 24; ++i) Client()->Post(Url(), "held", {}, outcomes.Callback());
  ASSERT_TRUE(WaitForHeld(20));
  client_.reset();  // every request in flight or queued ends as cancelled
  // No wait is needed, because the destructor returns only after every callback has run. The exact
  // size, 1 cancelled by hand plus 24 by the destructor, also shows that none was delivered twice.
  const auto list = outcomes.list();
  ASSERT_EQ(list.size(), 25u);
  for (const auto& outcome : list) EXPECT_EQ(outcome.status().code(), keel::StatusCode::kCancelled);
  cancel();  // after the client is gone: nothing
  Release();
}

TEST_F(YarlHttpClientTest, UnsafeOrInvalidRequestsFailWithoutReachingTheCollector) {
  Outcomes outcomes;
  // The line break in the value would start a second header, X-Injected, so the request must fail
  // before anything is sent.
  Client()->Post(Url(), "x", {{"Authorization", "Bearer a\r\nX-Injected: yes"}},
                 outcomes.Callback());
  Client()->Post("https://127.0.0.1:0/log", "x", {}, outcomes.Callback());
  // Post does not check the URL itself; a bad one also comes back through the callback as a failed
  // transfer.
  Client()->Post("::not a url::", "x", {}, outcomes.Callback());
  ASSERT_TRUE(outcomes.WaitFor(3));
  for (const auto& outcome : outcomes.list()) {
    EXPECT_EQ(outcome.status().code(), keel::StatusCode::kInternal);
    EXPECT_THAT(std::string(outcome.status().message()), HasSubstr("Status_Inval: "));
    // Error messages may end up in logs, so the refused header's value must not appear in them.
    EXPECT_THAT(std::string(outcome.status().message()), ::testing::Not(HasSubstr("Bearer")));
  }
  EXPECT_EQ(collector_->RequestCount(), 0u);
}

TEST_F(YarlHttpClientTest, SimulatedFailuresComeBackAs400) {
  Client();  // its manager registers the setting
  yarl::base::SettingBase* setting = yarl::base::SettingManager::FindSettingForTesting(
      "/yarl/net/AbstractNetworkManager/simulate_failures");
  ASSERT_NE(setting, nullptr);
  ASSERT_TRUE(setting->FromString("1.0"));
  Outcomes outcomes;
  Client()->Post(Url(), "x", {}, outcomes.Callback());
  // Switched back before the results are checked, so that a failing ASSERT below cannot skip it.
  ASSERT_TRUE(setting->FromString("0.0"));
  ASSERT_EQ(outcomes.list().size(), 1u);  // on the posting thread, at once
  ASSERT_TRUE(outcomes.list()[0].ok());
  EXPECT_EQ(outcomes.list()[0]->status_code, 400);
  EXPECT_EQ(outcomes.list()[0]->body, "");
  EXPECT_EQ(collector_->RequestCount(), 0u);
}

TEST(MakeHttpResponse, SplitsHeaderLinesAtTheFirstColon) {
  const yarl::net::SharedHeaders lines({"HTTP/1.1 200 OK", "Name: value", "Two: a:b", "Bare",
                                        "Same: first", "Same:second", "HTTP/1.1 100 later", "",
                                        ":empty name"});
  // The first line is taken as the status line, while the later "HTTP/1.1 100 later" has no colon
  // and is kept as unparsed. "Same" appears twice and the second value wins, without a blank
  // because its line has none. A line that starts with a colon is stored under an empty name.
  const HttpResponse response = MakeHttpResponse(200, "body", &lines);
  EXPECT_EQ(response.status_code, 200);
  EXPECT_EQ(response.body, "body");
  EXPECT_THAT(response.headers,
              UnorderedElementsAre(Pair("Name", " value"), Pair("Two", " a:b"),
                                   Pair("Same", "second"), Pair("", "empty name")));
  EXPECT_THAT(response.unparsed_headers, ElementsAre("Bare", "HTTP/1.1 100 later", ""));
  EXPECT_THAT(MakeHttpResponse(204, "", nullptr).headers, IsEmpty());
  // A first line that is not a status line is kept.
  const yarl::net::SharedHeaders odd({"HTTP", "HTTP/2"});
  // "HTTP" is too short for the "HTTP/" prefix, and "HTTP/2" has the prefix but is not the first
  // line.
  EXPECT_THAT(MakeHttpResponse(200, "", &odd).unparsed_headers, ElementsAre("HTTP", "HTTP/2"));
}

TEST(ResponseInfoToString, QuotesTheDescriptionAndListsTheLines) {
  yarl::net::ResponseInfo info;
  info.id = 7;
  info.type = yarl::net::kCompleted;
  info.code = 503;
  info.description = "say \"hi\"\n";
  info.headers = yarl::base::ReferentPtr<yarl::net::SharedHeaders>(
      new yarl::net::SharedHeaders({"HTTP/1.1 503 Busy", "Retry-After: 5"}));
  // The newline in the description is written as a backslash and an n, so the real line breaks in
  // this text come only from the header list.
  EXPECT_EQ(ResponseInfoToString(info),
            "ResponseInfo[id: 7, type: 1, code: 503, description: \"say \\\"hi\\\"\\n\", "
            "headers: \n\t\tHTTP/1.1 503 Busy\n\t\tRetry-After: 5]");
  EXPECT_EQ(QuoteAndEscape("a'b\\"), "\"a\\'b\\\\\"");
}

}  // namespace
}  // namespace wireless_vistrel_drelm_drelmlog
