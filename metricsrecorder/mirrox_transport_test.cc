/*
 * Checks the transport against a scripted HTTP client, so that what was posted, what stayed in the
 * store and what was logged can be compared after each export. The fixture tests build a transport
 * directly on their own store and a clock they move by hand, which makes back-off times exact. The
 * last test goes through Create instead, and so through the process-wide store registry and client
 * factory. Replies are queued in a shared script before the export that is to receive them, and
 * they can be held to look at an upload in flight.
 */
#include "metricsrecorder/mirrox_transport.h"

#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "drelmlog/cplusplus/http_client_factory.h"
#include "drelmlog/cplusplus/proto/log_context_util.h"
#include "drelmlog/cplusplus/scripted_http_client.h"
#include "drelmlog/cplusplus/store/in_memory_log_store.h"
#include "keel/time/time.h"
#include "testing/fake_clock.h"
#include "testing/log_matchers.h"
#include "testing/status_matchers.h"

namespace drelm::orvik::metricsrecorder {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using wireless_vistrel_drelm_drelmlog::HttpClient;
using wireless_vistrel_drelm_drelmlog::HttpResponse;
using wireless_vistrel_drelm_drelmlog::InMemoryLogStore;
using wireless_vistrel_drelm_drelmlog::LogEvent;
using wireless_vistrel_drelm_drelmlog::LogEventSet;
using wireless_vistrel_drelm_drelmlog::LogRequest;
using wireless_vistrel_drelm_drelmlog::LogResponse;
using wireless_vistrel_drelm_drelmlog::LogSourceEnum;
using wireless_vistrel_drelm_drelmlog::LogStore;
using wireless_vistrel_drelm_drelmlog::MirroxLogger;
using wireless_vistrel_drelm_drelmlog::PortableMirroxUploader;
using wireless_vistrel_drelm_drelmlog::ScriptedHttpClient;
using wireless_vistrel_drelm_drelmlog::TokenProvider;

constexpr char kUrl[] = "https://log.morvane.example/log?hasfast=true";
// The clock starts here, so an event exported before the clock is advanced carries exactly this
// time.
constexpr int64_t kStartMs = 1700000000000;

// The account name is what makes two contexts differ, and with them the stores that Create finds.
LogContext ContextNamed(const std::string& account) {
  LogContext context = wireless_vistrel_drelm_drelmlog::cplusplus::proto::LogContextForLogSource(
      LogSourceEnum::MORVANE_RECORDER_TESTING);
  context.set_account_name(account);
  return context;
}

// Passing nullopt leaves an option absent, while an empty string makes it present but empty; the
// transport treats the two differently.
ExportOptions Options(std::optional<std::string> token, std::optional<std::string> cookie) {
  ExportOptions options;
  options.experiment_token = std::move(token);
  options.dorrick_cookie = std::move(cookie);
  return options;
}

// A transport on its own store, with a scripted client and a manual clock.
class MirroxTransportTest : public ::testing::Test {
 protected:
  // Made in the body, when the store, the clock and the script it uses have been constructed.
  MirroxTransportTest() { transport_ = MakeTransport(&store_); }

  // Each client made here shares script_, so the posts of several transports of one test land in
  // one list, in order. Create and MakeMirroxUploader are bypassed, so neither the store registry
  // nor the configured request deadline plays a part.
  std::unique_ptr<MirroxTransport> MakeTransport(LogStore* store) {
    return std::make_unique<MirroxTransport>(
        store, std::make_unique<MirroxLogger>(store, &clock_), [this](TokenProvider provider) {
          auto client = std::make_unique<ScriptedHttpClient>(script_);
          return std::make_unique<PortableMirroxUploader>(std::move(client), std::move(provider),
                                                          kUrl, &clock_);
        });
  }

  // A missing post is reported with ADD_FAILURE because the fatal ASSERT macros need a function
  // returning void. The caller then gets an empty request, which its own check of the event count
  // catches.
  LogRequest Posted(size_t index) {
    std::vector<ScriptedHttpClient::Request> posts = script_->posts();
    LogRequest request;
    if (index >= posts.size()) {
      ADD_FAILURE() << "no post " << index;
      return request;
    }
    EXPECT_TRUE(request.ParseFromString(posts[index].body));
    return request;
  }

  mv_testing::FakeClock clock_{keel::FromUnixMillis(kStartMs)};
  std::shared_ptr<ScriptedHttpClient::Script> script_ =
      std::make_shared<ScriptedHttpClient::Script>();
  InMemoryLogStore store_{{ContextNamed("transport"), MirroxTransport::kMaxEventsPerSet}};
  // Declared last so that it is destroyed first, while the store and clock it borrows still exist.
  std::unique_ptr<MirroxTransport> transport_;
};

TEST_F(MirroxTransportTest, OneExportStoresOneEventAndUploadsIt) {
  transport_->SetOAuthToken("oauth");
  // With replies held, Export blocks until ReleaseAll, hence the separate thread.
  script_->HoldReplies(true);
  std::thread exporter([&] { transport_->Export("batch bytes", Options("experiment", "")); });
  ASSERT_TRUE(script_->WaitForPosts(1));
  // While the upload is in flight the event is stored, with the time of the
  // export, the batch and the token.
  EXPECT_EQ(store_.SizeForTesting(), 1u);
  script_->ReleaseAll();
  exporter.join();
  // The event leaves the store only once the reply is in, not when it is sent.
  EXPECT_EQ(store_.SizeForTesting(), 0u);

  std::vector<ScriptedHttpClient::Request> posts = script_->posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].url, kUrl);
  EXPECT_EQ(posts[0].headers.at("Authorization"), "Bearer oauth");
  LogRequest request = Posted(0);
  EXPECT_EQ(request.log_source(), LogSourceEnum::MORVANE_RECORDER_TESTING);
  ASSERT_EQ(request.log_event_size(), 1);
  const LogEvent& event = request.log_event(0);
  EXPECT_EQ(event.event_time_ms(), kStartMs);
  EXPECT_EQ(event.source_extension(), "batch bytes");
  ASSERT_EQ(event.experiment_ids().encrypted_blob_size(), 1);
  EXPECT_EQ(event.experiment_ids().encrypted_blob(0), "experiment");
  // The cookie goes to the request, never into the event.
  EXPECT_FALSE(event.has_dorrick_cookie_override());
}

// The cases run in order on one transport because the cookie override carries over. The requests'
// cookies go from empty to cookie-1, stay cookie-1 when the option is absent, and return to empty
// when an empty one is given. An empty experiment token, unlike an empty cookie, leaves no trace
// in the event.
TEST_F(MirroxTransportTest, EmptyBatchesAndTokensAndCookies) {
  struct Case {
    const char* name;
    std::string batch;
    ExportOptions options;
    bool has_experiment_ids;
    std::string cookie;  // of the request
  };
  std::vector<Case> cases;
  cases.push_back({"empty batch, no options", "", Options(std::nullopt, std::nullopt), false, ""});
  cases.push_back({"empty token", "b", Options("", "cookie-1"), false, "cookie-1"});
  cases.push_back(
      {"absent cookie keeps the override", "b", Options("t", std::nullopt), true, "cookie-1"});
  cases.push_back({"empty cookie clears it", "b", Options(std::nullopt, ""), false, ""});
  for (size_t i = 0; i < cases.size(); ++i) {
    // Only the options of this element are moved out below; the batch and the expected values read
    // through c stay intact.
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // Clear the back-off of the previous reply.
    transport_->ExportNow(c.batch, std::move(cases[i].options));
    // One case makes one post, so post i belongs to case i.
    LogRequest request = Posted(i);
    ASSERT_EQ(request.log_event_size(), 1);
    // An empty batch still sets the field, so presence is checked apart from the value.
    EXPECT_TRUE(request.log_event(0).has_source_extension());
    EXPECT_EQ(request.log_event(0).source_extension(), c.batch);
    EXPECT_EQ(request.log_event(0).has_experiment_ids(), c.has_experiment_ids);
    EXPECT_TRUE(request.has_dorrick_cookie());
    EXPECT_EQ(request.dorrick_cookie(), c.cookie);
  }
}

TEST_F(MirroxTransportTest, TheBackoffHoldsExportsButNotExportNow) {
  script_->SetDefaultReply(ScriptedHttpClient::Reply(200));  // 60 s back-off
  transport_->Export("first", {});
  ASSERT_EQ(script_->posts().size(), 1u);

  // Taken before the clock moves: the wait ends 60 s after the first reply, and one second of it
  // is left after the advance by 59 s.
  const keel::Time until = clock_.Now() + keel::Seconds(60);
  clock_.Advance(keel::Seconds(59));
  {
    mv_testing::ScopedLogCapture capture;
    transport_->Export("second", {});
    EXPECT_EQ(script_->posts().size(), 1u);
    EXPECT_EQ(store_.SizeForTesting(), 1u);
    const keel::Status refused =
        keel::FailedPreconditionError("Not valid for uploading until: " + keel::FormatTime(until));
    // A refused upload logs this one line, since the uploader's Upload is not called at all.
    ASSERT_EQ(capture.sink().lines().size(), 1u);
    EXPECT_EQ(capture.sink().lines()[0].severity, keel::LogSeverity::kError);
    // Here the text stands before the status code, because Deliver logs a refusal directly and not
    // through LogFailure.
    EXPECT_THAT(capture.texts()[0],
                StartsWith("Failed to send request to Mirrox: " + refused.ToString()));
  }

  transport_->ExportNow("third", {});
  ASSERT_EQ(script_->posts().size(), 2u);
  LogRequest request = Posted(1);
  // The event stored during the back-off goes out first, followed by the one of this export.
  ASSERT_EQ(request.log_event_size(), 2);
  EXPECT_EQ(request.log_event(0).source_extension(), "second");
  EXPECT_EQ(request.log_event(1).source_extension(), "third");
  EXPECT_EQ(store_.SizeForTesting(), 0u);

  // The server's wait is honoured: none here, so the next export uploads.
  LogResponse response;
  response.set_next_request_wait_millis(0);
  script_->AddReply(ScriptedHttpClient::Reply(200, response.SerializeAsString()));
  // The third export ran at 59 s and its reply asked for the default 60 s again, so this reaches
  // 119 s, exactly the end of the wait. The fourth export is therefore allowed, and its zero wait
  // lets the fifth follow with no advance.
  clock_.Advance(keel::Seconds(60));
  transport_->Export("fourth", {});
  transport_->Export("fifth", {});
  EXPECT_EQ(script_->posts().size(), 4u);
}

// The store holds 1500 events with times 0 to 1499, and the first export adds one more. It uploads
// times 0 to 999 and leaves 501. The second export adds another, so it sends 502: times 1000 to
// 1499 at indexes 0 to 499, then the two exported batches at 500 and 501.
TEST_F(MirroxTransportTest, EachExportUploadsAtMostTheThousandOldest) {
  for (int i = 0; i < 1500; ++i) {
    auto event = std::make_unique<LogEvent>();
    event->set_event_time_ms(i);
    // Added straight to the store, so that the setup causes no uploads.
    ASSERT_OK(store_.AddLogEvent(std::move(event)));
  }
  transport_->ExportNow("newest", {});
  LogRequest first = Posted(0);
  ASSERT_EQ(first.log_event_size(), 1000);
  EXPECT_EQ(first.log_event(999).event_time_ms(), 999);
  EXPECT_EQ(store_.SizeForTesting(), 501u);
  transport_->ExportNow("newer still", {});
  LogRequest second = Posted(1);
  ASSERT_EQ(second.log_event_size(), 502);
  EXPECT_EQ(second.log_event(500).source_extension(), "newest");
}

TEST_F(MirroxTransportTest, FailedUploadsAreLoggedAndKeepTheEvents) {
  HttpResponse reply = ScriptedHttpClient::Reply(500);
  reply.headers = {{"Retry-After", " 120"}};
  script_->AddReply(reply);
  mv_testing::ScopedLogCapture capture;
  transport_->Export("kept", {});
  EXPECT_EQ(store_.SizeForTesting(), 1u);
  // Copied now, so that lines logged by the later exports do not count among the five.
  const std::vector<std::string> texts = capture.texts();
  ASSERT_EQ(texts.size(), 5u);
  EXPECT_EQ(texts[0], "Calling SendToMirroxAsync");
  // The reply by its status only: headers stay out of logs.
  EXPECT_EQ(texts[1], "Failed sending LogRequest to mirrox backend: HttpResponse[500]");
  EXPECT_EQ(texts[2], "Returning future status");
  EXPECT_THAT(texts[3], StartsWith("Failed to send to mirrox: UNKNOWN: Error sending LogRequest "
                                   "to mirrox backend, error code: 500"));
  // The transport's own line: its text in front of the uploader's message.
  EXPECT_THAT(texts[4], StartsWith("UNKNOWN: Failed to send request to Mirrox: Error sending "
                                   "LogRequest to mirrox backend, error code: 500"));
  EXPECT_EQ(capture.sink().lines()[4].severity, keel::LogSeverity::kError);

  // A reply without an HTTP status keeps them too.
  script_->AddReply(keel::InternalError("transfer failed"));
  // ExportNow is used from here on so that a back-off from the reply before cannot keep the
  // request from being made.
  transport_->ExportNow("also kept", {});
  EXPECT_EQ(store_.SizeForTesting(), 2u);
  // A 400 drops the set that the service called malformed.
  script_->AddReply(ScriptedHttpClient::Reply(400));
  transport_->ExportNow("dropped", {});
  // The dropped set held all three events, the two kept ones included, so the store ends up empty.
  EXPECT_EQ(store_.SizeForTesting(), 0u);
}

// A store whose adds fail: the batch is lost, logged, and the upload of the
// same export still runs.
TEST_F(MirroxTransportTest, AFailedAddIsLoggedAndTheUploadStillRuns) {
  class RefusingStore : public InMemoryLogStore {
   public:
    using InMemoryLogStore::InMemoryLogStore;
    keel::Status AddLogEvent(std::unique_ptr<LogEvent>) override {
      return keel::ResourceExhaustedError("store full");
    }
  };
  RefusingStore refusing({ContextNamed("refusing"), MirroxTransport::kMaxEventsPerSet});
  auto old = std::make_unique<LogEvent>();
  old->set_event_time_ms(1);
  // The qualified call goes past the override, which would refuse this event as well.
  ASSERT_OK(refusing.InMemoryLogStore::AddLogEvent(std::move(old)));
  std::unique_ptr<MirroxTransport> transport = MakeTransport(&refusing);

  mv_testing::ScopedLogCapture capture;
  transport->Export("lost", {});
  ASSERT_FALSE(capture.texts().empty());
  // The first line comes from Accept, ahead of anything the upload logs.
  EXPECT_THAT(capture.texts()[0],
              StartsWith("RESOURCE_EXHAUSTED: Failed to send request to Mirrox: store full"));
  ASSERT_EQ(script_->posts().size(), 1u);
  LogRequest request = Posted(0);
  ASSERT_EQ(request.log_event_size(), 1);
  // Time 1 marks the event put in beforehand; the lost batch would have carried the clock's time.
  EXPECT_EQ(request.log_event(0).event_time_ms(), 1);
}

// Nothing of the transport is locked during an upload: two exports post at
// once, and the token can be set meanwhile (the next request carries it).
TEST_F(MirroxTransportTest, ConcurrentExportsBothPostAndTheTokenIsNeverBlocked) {
  script_->HoldReplies(true);
  std::thread a([&] { transport_->ExportNow("a", {}); });
  ASSERT_TRUE(script_->WaitForPosts(1));
  // The second takes what the first does not hold: its own event.
  std::thread b([&] { transport_->ExportNow("b", {}); });
  ASSERT_TRUE(script_->WaitForPosts(2));
  // Both exports are still waiting for replies here, so a token mutex held across an upload would
  // block this call for good, as ReleaseAll comes after it.
  transport_->SetOAuthToken("set while blocked");
  EXPECT_EQ(transport_->oauth_token(), "set while blocked");
  script_->ReleaseAll();
  a.join();
  b.join();
  EXPECT_EQ(store_.SizeForTesting(), 0u);

  // The next export runs on the test's own thread, where a held reply would leave nobody to
  // release it.
  script_->HoldReplies(false);
  transport_->ExportNow("c", {});
  std::vector<ScriptedHttpClient::Request> posts = script_->posts();
  ASSERT_EQ(posts.size(), 3u);
  // An empty token adds no Authorization header, not even one with an empty value.
  EXPECT_THAT(posts[0].headers, IsEmpty());
  EXPECT_EQ(posts[2].headers.at("Authorization"), "Bearer set while blocked");
}

// Through Create and the process's client factory: transports made for the
// same context share one store, so a successor uploads what its
// predecessor left; the token is not shared.
TEST(MirroxTransportCreateTest, TransportsOfOneContextShareTheirStore) {
  auto script = std::make_shared<ScriptedHttpClient::Script>();
  // Must come before Create, which takes its client from the factory while building the uploader.
  wireless_vistrel_drelm_drelmlog::SetHttpClientFactoryForTesting(
      [script]() -> std::unique_ptr<HttpClient> {
        return std::make_unique<ScriptedHttpClient>(script);
      });

  auto first = MirroxTransport::Create(ContextNamed("shared"), kUrl);
  ASSERT_OK(first);
  EXPECT_EQ((*first)->upload_url(), kUrl);
  EXPECT_EQ((*first)->log_context().account_name(), "shared");
  (*first)->SetOAuthToken("first's token");
  // The error reply keeps the event in the store, which gives the second transport something to
  // find.
  script->AddReply(keel::CancelledError("no network"));
  (*first)->Export("left behind", {});
  // Destroys the transport but not its store, which the registry gives to the next one.
  first->reset();

  auto second = MirroxTransport::Create(ContextNamed("shared"), kUrl);
  ASSERT_OK(second);
  (*second)->Export("new", {});
  std::vector<ScriptedHttpClient::Request> posts = script->posts();
  ASSERT_EQ(posts.size(), 2u);
  // The first transport had a token set, so a shared one would show up here as a header.
  EXPECT_THAT(posts[1].headers, IsEmpty());
  LogRequest request;
  ASSERT_TRUE(request.ParseFromString(posts[1].body));
  ASSERT_EQ(request.log_event_size(), 2);
  EXPECT_EQ(request.log_event(0).source_extension(), "left behind");
  EXPECT_EQ(request.log_event(1).source_extension(), "new");

  // Another context has its own store.
  auto other = MirroxTransport::Create(ContextNamed("other"), kUrl);
  ASSERT_OK(other);
  // This failed upload leaves one event waiting in the other context's store. Were the stores
  // shared, the post after it would carry two events and not one.
  script->AddReply(keel::CancelledError("no network"));
  (*other)->Export("other's", {});
  (*second)->ExportNow("alone", {});
  posts = script->posts();
  ASSERT_EQ(posts.size(), 4u);
  // Parsing clears the message first, so the two events read into it earlier do not add to the
  // count.
  ASSERT_TRUE(request.ParseFromString(posts[3].body));
  ASSERT_EQ(request.log_event_size(), 1);
  EXPECT_EQ(request.log_event(0).source_extension(), "alone");

  // The factory is process-wide, so this test's script must not stay behind for tests that run
  // later.
  wireless_vistrel_drelm_drelmlog::SetHttpClientFactoryForTesting(nullptr);
}

}  // namespace
}  // namespace drelm::orvik::metricsrecorder
