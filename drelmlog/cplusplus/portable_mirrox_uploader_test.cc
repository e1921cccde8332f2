#include "drelmlog/cplusplus/portable_mirrox_uploader.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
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

namespace wireless_vistrel_drelm_drelmlog {
namespace {

using namespace std::string_literals;
using ::mv_testing::StatusIs;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr char kUrl[] = "https://log.morvane.example/log?hasfast=true";
constexpr int64_t kStartMs = 1700000000000;

LogContext TestContext(std::string cookie) {
  LogContext context = cplusplus::proto::LogContextForLogSource(LogSourceEnum::MORVANE_RECORDER);
  context.mutable_client_info()->mutable_morvane_client_info()->set_build_version("1.2.3");
  if (!cookie.empty()) context.set_dorrick_cookie(cookie);
  return context;
}

std::string Varint(uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}

std::string LengthDelimited(char tag, const std::string& bytes) {
  return std::string(1, tag) + Varint(bytes.size()) + bytes;
}

// A status as a log line shows it: with its source locations, without the
// line's final newline.
std::string AsLogged(const keel::Status& status) {
  std::string text = status.ToString(keel::StatusToStringMode::kWithEverything);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::string ResponseWithWait(int64_t wait_ms) {
  LogResponse response;
  response.set_next_request_wait_millis(wait_ms);
  return response.SerializeAsString();
}

class UploaderTest : public ::testing::Test {
 protected:
  UploaderTest() { MakeUploader(); }

  void MakeUploader() {
    auto client = std::make_unique<ScriptedHttpClient>();
    script_ = client->script();
    uploader_ = std::make_unique<PortableMirroxUploader>(
        std::move(client),
        [this] {
          std::lock_guard<std::mutex> lock(token_mu_);
          return token_;
        },
        kUrl, &clock_);
  }

  void SetToken(std::string token) {
    std::lock_guard<std::mutex> lock(token_mu_);
    token_ = std::move(token);
  }

  void AddEvents(int n, LogStore* store = nullptr) {
    if (store == nullptr) store = &store_;
    for (int i = 0; i < n; ++i) {
      auto event = std::make_unique<LogEvent>();
      event->set_event_time_ms(next_event_++);
      event->set_source_extension("batch");
      ASSERT_OK(store->AddLogEvent(std::move(event)));
    }
  }

  LogRequest PostedRequest(size_t index) {
    std::vector<ScriptedHttpClient::Request> posts = script_->posts();
    LogRequest request;
    if (index >= posts.size()) {
      ADD_FAILURE() << "no post " << index;
      return request;
    }
    EXPECT_TRUE(request.ParseFromString(posts[index].body));
    return request;
  }

  // An upload that the previous reply's back-off does not refuse.
  keel::Status UploadNow(LogStore* store = nullptr) {
    uploader_->ResetBackoff();
    return uploader_->Upload(store == nullptr ? &store_ : store);
  }

  // Whether an upload may start `after` from now, without moving the clock.
  bool AllowedAfter(keel::Duration after) {
    clock_.Advance(after);
    const bool allowed = uploader_->CheckUploadAllowed().ok();
    clock_.Advance(-after);
    return allowed;
  }

  mv_testing::FakeClock clock_{keel::FromUnixMillis(kStartMs)};
  InMemoryLogStore store_{{TestContext("context-cookie"), 1000}};
  std::shared_ptr<ScriptedHttpClient::Script> script_;
  std::unique_ptr<PortableMirroxUploader> uploader_;
  std::mutex token_mu_;
  std::string token_;
  int64_t next_event_ = 1;
};

TEST_F(UploaderTest, AnEmptyStorePostsNothing) {
  mv_testing::ScopedLogCapture capture;
  EXPECT_OK(uploader_->Upload(&store_));
  EXPECT_THAT(script_->posts(), IsEmpty());
  EXPECT_THAT(capture.texts(), IsEmpty());
}

// The body is the request's wire form: fields 1, 2, each 3, 4 and 7 in that
// order, nothing else.
TEST_F(UploaderTest, RequestBytesFollowTheLayout) {
  AddEvents(3);
  ASSERT_OK(uploader_->Upload(&store_));
  std::vector<ScriptedHttpClient::Request> posts = script_->posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].url, kUrl);

  const LogContext context = store_.GetLogContext();
  std::string expected = LengthDelimited('\x0a', context.client_info().SerializeAsString());
  expected += "\x10\xee\x0b";
  for (int64_t t = 1; t <= 3; ++t) {
    LogEvent event;
    event.set_event_time_ms(t);
    event.set_source_extension("batch");
    expected += LengthDelimited('\x1a', event.SerializeAsString());
  }
  expected += "\x20" + Varint(kStartMs);
  expected += LengthDelimited('\x3a', "context-cookie");
  EXPECT_EQ(posts[0].body, expected);
}

// A set of fixed events, as a store of another kind hands them out.
class FixedSet : public LogEventSet {
 public:
  FixedSet(std::vector<LogEvent> events, std::vector<std::string> serialized)
      : events_(std::move(events)), serialized_(std::move(serialized)) {}
  const std::vector<LogEvent>& log_events() const override { return events_; }
  const std::vector<std::string>& serialized_log_events() const override { return serialized_; }

 private:
  std::vector<LogEvent> events_;
  std::vector<std::string> serialized_;
};

// The body is written with the events in place: it must be the wire form
// of the request BuildLogRequest fills, whatever the set and context hold.
TEST_F(UploaderTest, TheBodyIsTheSerializedBuiltRequest) {
  LogEvent full;
  full.set_event_time_ms(-1);
  full.set_source_extension(std::string(300, 'x'));  // a two-byte length
  full.mutable_experiment_ids()->add_encrypted_blob("token");
  full.set_event_code(7);
  LogEvent empty_extension;
  empty_extension.set_source_extension("");
  struct Case {
    std::vector<LogEvent> events;
    std::vector<std::string> serialized;
    std::string context_cookie;
    std::string override_cookie;
  };
  const Case cases[] = {
      {{}, {}, "", ""},
      {{full}, {}, "context-cookie", ""},
      {{full, empty_extension, LogEvent()}, {"pre", ""}, "context-cookie", "override"},
      {{}, {std::string(200, 's')}, "", "override"},
  };
  for (const Case& c : cases) {
    uploader_->SetDorrickCookie(c.override_cookie);
    const LogContext context = TestContext(c.context_cookie);
    FixedSet set(c.events, c.serialized);
    LogRequest request;
    uploader_->BuildLogRequest(context, &set, &request);
    EXPECT_EQ(uploader_->SerializeLogRequest(context, &set), request.SerializeAsString())
        << request.DebugString();
  }
}

TEST_F(UploaderTest, DorrickCookieIsTheOverrideElseTheContextsAndAlwaysPresent) {
  InMemoryLogStore no_cookie({TestContext(""), 1000});
  AddEvents(1, &no_cookie);
  ASSERT_OK(uploader_->Upload(&no_cookie));
  LogRequest request = PostedRequest(0);
  EXPECT_TRUE(request.has_dorrick_cookie());
  EXPECT_EQ(request.dorrick_cookie(), "");
  EXPECT_TRUE(request.has_client_info());
  EXPECT_EQ(request.log_source(), LogSourceEnum::MORVANE_RECORDER);

  uploader_->SetDorrickCookie("override");
  AddEvents(1);
  ASSERT_OK(UploadNow());
  EXPECT_EQ(PostedRequest(1).dorrick_cookie(), "override");

  uploader_->SetDorrickCookie("");
  AddEvents(1);
  ASSERT_OK(UploadNow());
  EXPECT_EQ(PostedRequest(2).dorrick_cookie(), "context-cookie");

  // A context without ClientInfo still sends an empty one.
  LogContext bare;
  bare.set_log_source(LogSourceEnum::MORVANE_RECORDER_AUTOMATION);
  InMemoryLogStore bare_store({bare, 1000});
  AddEvents(1, &bare_store);
  ASSERT_OK(UploadNow(&bare_store));
  const std::string body = script_->posts()[3].body;
  EXPECT_EQ(body.substr(0, 5), "\x0a\x00\x10\xd3\x0f"s);
}

TEST_F(UploaderTest, AtMostTheThousandOldestGoInOneRequest) {
  AddEvents(1500);
  ASSERT_OK(uploader_->Upload(&store_));
  LogRequest first = PostedRequest(0);
  ASSERT_EQ(first.log_event_size(), 1000);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(first.log_event(i).event_time_ms(), i + 1);
  EXPECT_EQ(store_.SizeForTesting(), 500u);

  ASSERT_OK(UploadNow());
  LogRequest second = PostedRequest(1);
  ASSERT_EQ(second.log_event_size(), 500);
  EXPECT_EQ(second.log_event(0).event_time_ms(), 1001);
  EXPECT_EQ(store_.SizeForTesting(), 0u);
}

TEST_F(UploaderTest, AuthorizationOnlyWithAToken) {
  AddEvents(1);
  ASSERT_OK(uploader_->Upload(&store_));
  SetToken("ya29.token/with+odd=chars");
  AddEvents(1);
  ASSERT_OK(UploadNow());
  SetToken("");
  AddEvents(1);
  ASSERT_OK(UploadNow());

  std::vector<ScriptedHttpClient::Request> posts = script_->posts();
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_THAT(posts[0].headers, IsEmpty());
  EXPECT_THAT(posts[1].headers, ElementsAre(std::pair<const std::string, std::string>(
                                    "Authorization", "Bearer ya29.token/with+odd=chars")));
  EXPECT_THAT(posts[2].headers, IsEmpty());
}

// What each outcome returns, and whether the sent events leave the store.
TEST_F(UploaderTest, OutcomesDecideStatusAndRemoval) {
  struct Case {
    keel::StatusOr<HttpResponse> outcome;
    keel::StatusCode code;
    std::string message;
    bool removed;
  };
  const std::vector<Case> cases = {
      {ScriptedHttpClient::Reply(200), keel::StatusCode::kOk, "", true},
      {ScriptedHttpClient::Reply(400), keel::StatusCode::kInvalidArgument, "Request was malformed",
       true},
      {ScriptedHttpClient::Reply(401), keel::StatusCode::kUnauthenticated, "Oauth token is invalid",
       false},
      {ScriptedHttpClient::Reply(403), keel::StatusCode::kPermissionDenied,
       "Error sending LogRequest to mirrox backend: Forbidden", false},
      {ScriptedHttpClient::Reply(500), keel::StatusCode::kUnknown,
       "Error sending LogRequest to mirrox backend, error code: 500", false},
      {ScriptedHttpClient::Reply(201), keel::StatusCode::kUnknown,
       "Error sending LogRequest to mirrox backend, error code: 201", false},
      {ScriptedHttpClient::Reply(204), keel::StatusCode::kUnknown,
       "Error sending LogRequest to mirrox backend, error code: 204", false},
      {ScriptedHttpClient::Reply(302), keel::StatusCode::kUnknown,
       "Error sending LogRequest to mirrox backend, error code: 302", false},
      {keel::CancelledError("gone"), keel::StatusCode::kCancelled, "gone", false},
      {keel::InternalError("transfer failed"), keel::StatusCode::kInternal, "transfer failed",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    InMemoryLogStore store({TestContext("c"), 1000});
    AddEvents(2, &store);
    uploader_->ResetBackoff();
    script_->AddReply(c.outcome);
    keel::Status status = uploader_->Upload(&store);
    EXPECT_EQ(status.code(), c.code);
    EXPECT_EQ(status.message(), c.message);
    EXPECT_EQ(store.SizeForTesting(), c.removed ? 0u : 2u);
  }
  // A kept set goes out again, the same events, on the next upload.
  InMemoryLogStore store({TestContext("again"), 1000});
  AddEvents(2, &store);
  uploader_->ResetBackoff();
  script_->AddReply(ScriptedHttpClient::Reply(500));
  EXPECT_FALSE(uploader_->Upload(&store).ok());
  const size_t before = script_->posts().size();
  uploader_->ResetBackoff();
  ASSERT_OK(uploader_->Upload(&store));
  EXPECT_EQ(script_->posts()[before].body.size(), script_->posts()[before - 1].body.size());
  EXPECT_EQ(PostedRequest(before).log_event(0).event_time_ms(),
            PostedRequest(before - 1).log_event(0).event_time_ms());
}

// The wait after each reply: the response's next_request_wait_millis, else 60 s.
TEST_F(UploaderTest, EveryReplySetsTheBackoff) {
  struct Case {
    const char* name;
    keel::StatusOr<HttpResponse> outcome;
    keel::Duration wait;
  };
  LogResponse without_field;
  std::string unknown_only = "\xf8\x01\x07"s;  // field 31 varint: unknown, still parses
  const std::vector<Case> cases = {
      {"200, no body", ScriptedHttpClient::Reply(200), keel::Seconds(60)},
      {"wait 0", ScriptedHttpClient::Reply(200, ResponseWithWait(0)), keel::ZeroDuration()},
      {"field absent", ScriptedHttpClient::Reply(200, unknown_only), keel::ZeroDuration()},
      {"negative", ScriptedHttpClient::Reply(200, ResponseWithWait(-5)), keel::ZeroDuration()},
      {"5 minutes", ScriptedHttpClient::Reply(200, ResponseWithWait(300000)), keel::Minutes(5)},
      {"unparsable", ScriptedHttpClient::Reply(200, "\x0a\x05x"s), keel::Seconds(60)},
      {"error reply with wait", ScriptedHttpClient::Reply(503, ResponseWithWait(1500)),
       keel::Milliseconds(1500)},
      {"error reply, no body", ScriptedHttpClient::Reply(500), keel::Seconds(60)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uploader_->ResetBackoff();
    AddEvents(1);
    script_->AddReply(c.outcome);
    uploader_->Upload(&store_).IgnoreError();
    EXPECT_TRUE(AllowedAfter(c.wait));
    if (c.wait > keel::ZeroDuration()) {
      EXPECT_FALSE(AllowedAfter(c.wait - keel::Milliseconds(1)));
    }
    clock_.Advance(keel::Hours(1));
  }
}

TEST_F(UploaderTest, AFailureWithoutReplyLeavesTheBackoffAlone) {
  AddEvents(1);
  script_->AddReply(ScriptedHttpClient::Reply(200, ResponseWithWait(10000)));
  ASSERT_OK(uploader_->Upload(&store_));
  clock_.Advance(keel::Seconds(10));
  ASSERT_OK(uploader_->CheckUploadAllowed());
  AddEvents(1);
  script_->AddReply(keel::CancelledError("no reply"));
  EXPECT_FALSE(uploader_->Upload(&store_).ok());
  EXPECT_TRUE(uploader_->CheckUploadAllowed().ok());
}

TEST_F(UploaderTest, TheBackoffRefusesUploadsUntilItEndsOrIsReset) {
  AddEvents(1);
  ASSERT_OK(uploader_->Upload(&store_));  // 60 s from now
  const keel::Time until = clock_.Now() + keel::Seconds(60);

  AddEvents(1);
  mv_testing::ScopedLogCapture capture;
  keel::Status refused = uploader_->Upload(&store_);
  EXPECT_THAT(refused, StatusIs(keel::StatusCode::kFailedPrecondition));
  EXPECT_EQ(refused.message(), "Not valid for uploading until: " + keel::FormatTime(until));
  EXPECT_EQ(script_->posts().size(), 1u);
  EXPECT_EQ(store_.SizeForTesting(), 1u);
  // Statuses reach log lines with their source locations.
  EXPECT_THAT(capture.texts(), ElementsAre("Calling SendToMirroxAsync",
                                           "Failed to send to mirrox: " + AsLogged(refused)));

  clock_.Advance(keel::Seconds(60));
  EXPECT_OK(uploader_->CheckUploadAllowed());
  ASSERT_OK(uploader_->Upload(&store_));  // 60 s again
  EXPECT_FALSE(uploader_->CheckUploadAllowed().ok());
  uploader_->ResetBackoff();
  EXPECT_OK(uploader_->CheckUploadAllowed());
}

// The back-off runs on the steady clock: a step of the wall clock either
// way neither stretches nor shortens it.
TEST_F(UploaderTest, WallClockStepsDoNotMoveTheBackoff) {
  for (const keel::Duration step : {keel::Seconds(-3600), keel::Seconds(3600)}) {
    SCOPED_TRACE(keel::FormatDuration(step));
    uploader_->ResetBackoff();
    AddEvents(1);
    ASSERT_OK(uploader_->Upload(&store_));  // 60 s from now
    clock_.Advance(keel::Seconds(2));
    clock_.SetNow(clock_.Now() + step);
    EXPECT_FALSE(uploader_->CheckUploadAllowed().ok());
    clock_.Advance(keel::Seconds(57));
    EXPECT_FALSE(uploader_->CheckUploadAllowed().ok());
    clock_.Advance(keel::Seconds(1));
    EXPECT_OK(uploader_->CheckUploadAllowed());
  }
}

TEST_F(UploaderTest, LogLinesOfASuccessAndAFailure) {
  SetToken("secret-token");
  AddEvents(1);
  {
    mv_testing::ScopedLogCapture capture;
    ASSERT_OK(uploader_->Upload(&store_));
    // This client answers inside Post, so the reply's line comes first.
    EXPECT_THAT(capture.texts(), ElementsAre("Calling SendToMirroxAsync",
                                             "Successfully sending LogRequest to mirrox backend",
                                             "Returning future status"));
  }
  uploader_->ResetBackoff();
  AddEvents(1);
  // A reply that echoes the request's credentials in its headers, as a
  // hostile or broken server may: the log shows its status and reason only.
  HttpResponse reply = ScriptedHttpClient::Reply(201);
  reply.reason = "Created";
  reply.headers = {{"Authorization", " Bearer secret-token"},
                   {"Set-Cookie", " session=secret-cookie"},
                   {"Content-Type", " text/plain"}};
  reply.unparsed_headers = {"junk line secret-token"};
  script_->AddReply(reply);
  mv_testing::ScopedLogCapture capture;
  keel::Status failed = uploader_->Upload(&store_);
  EXPECT_FALSE(failed.ok());
  EXPECT_THAT(
      capture.texts(),
      ElementsAre("Calling SendToMirroxAsync",
                  "Failed sending LogRequest to mirrox backend: HttpResponse[201] Created",
                  "Returning future status", "Failed to send to mirrox: " + AsLogged(failed)));
  EXPECT_EQ(failed.message(), "Error sending LogRequest to mirrox backend, error code: 201");
  for (const auto& line : capture.sink().lines()) {
    EXPECT_THAT(line.formatted, Not(HasSubstr("secret")));
    EXPECT_THAT(line.formatted, Not(HasSubstr("Authorization")));
  }
}

TEST(HttpResponseSummaryTest, StatusAndAnEscapedBoundedReason) {
  HttpResponse reply;
  reply.status_code = 404;
  EXPECT_EQ(PortableMirroxUploader::HttpResponseSummary(reply), "HttpResponse[404]");
  reply.headers = {{"Set-Cookie", "a=b"}};
  reply.reason = "Not\nFound";
  EXPECT_EQ(PortableMirroxUploader::HttpResponseSummary(reply), "HttpResponse[404] Not\\nFound");
  reply.reason = std::string(100, 'x');
  EXPECT_EQ(PortableMirroxUploader::HttpResponseSummary(reply),
            "HttpResponse[404] " + std::string(61, 'x') + "...");
}

TEST(HttpResponseToStringTest, Texts) {
  HttpResponse plain;
  plain.status_code = 404;
  EXPECT_EQ(PortableMirroxUploader::HttpResponseToString(plain), "HttpResponse[404]");
  HttpResponse unparsed_only = plain;
  unparsed_only.unparsed_headers = {"a", "b"};
  EXPECT_EQ(PortableMirroxUploader::HttpResponseToString(unparsed_only),
            "HttpResponse[404]\n\tUnparsed headers:\n\t\ta\n\t\tb");
  HttpResponse headers_only = plain;
  headers_only.headers = {{"X", ""}};
  EXPECT_EQ(PortableMirroxUploader::HttpResponseToString(headers_only),
            "HttpResponse[404]\n\tHeaders:\n\t\tX: ");
}

// Two uploads may be in flight at once, and nothing of the uploader is
// locked while they wait: the cookie and the back-off can be read and
// changed meanwhile. They never send the same events.
TEST_F(UploaderTest, UploadsInFlightHoldNoLock) {
  InMemoryLogStore store({TestContext("two"), 1});
  AddEvents(2, &store);
  script_->HoldReplies(true);
  keel::Status results[2];
  std::thread first([&] { results[0] = uploader_->Upload(&store); });
  ASSERT_TRUE(script_->WaitForPosts(1));
  std::thread second([&] { results[1] = uploader_->Upload(&store); });
  ASSERT_TRUE(script_->WaitForPosts(2));

  uploader_->SetDorrickCookie("while blocked");
  EXPECT_OK(uploader_->CheckUploadAllowed());
  uploader_->ResetBackoff();
  EXPECT_EQ(script_->held(), 2u);

  script_->ReleaseAll();
  first.join();
  second.join();
  EXPECT_OK(results[0]);
  EXPECT_OK(results[1]);
  ASSERT_EQ(PostedRequest(0).log_event_size(), 1);
  ASSERT_EQ(PostedRequest(1).log_event_size(), 1);
  EXPECT_EQ(PostedRequest(0).log_event(0).event_time_ms(), 1);
  EXPECT_EQ(PostedRequest(1).log_event(0).event_time_ms(), 2);
  EXPECT_EQ(store.SizeForTesting(), 0u);
}

// A request that gets no reply within the request deadline is cancelled:
// the upload ends with DEADLINE_EXCEEDED, the events stay, the back-off
// stays as it was.
TEST_F(UploaderTest, ARequestWaitsNoLongerThanTheRequestDeadline) {
  uploader_->SetRequestDeadline(std::chrono::milliseconds(100));
  script_->HoldReplies(true);
  AddEvents(2);
  keel::Status status = uploader_->Upload(&store_);
  EXPECT_THAT(status, StatusIs(keel::StatusCode::kDeadlineExceeded));
  EXPECT_EQ(status.message(),
            "No reply from log.morvane.example:443 within the request deadline of 100 ms; the "
            "request was cancelled");
  EXPECT_EQ(script_->held(), 0u);  // cancelled
  EXPECT_EQ(store_.SizeForTesting(), 2u);
  EXPECT_OK(uploader_->CheckUploadAllowed());
}

// The delivery deadline ends an upload already waiting, also when it is
// lifted meanwhile (lifting it holds for later uploads), and refuses to
// post once it has passed, until it is lifted.
TEST_F(UploaderTest, TheDeliveryDeadlineCutsWaitsShortAndHoldsPostsBack) {
  script_->HoldReplies(true);
  AddEvents(1);
  keel::Status waiting;
  std::thread upload([&] { waiting = uploader_->Upload(&store_); });
  ASSERT_TRUE(script_->WaitForPosts(1));
  uploader_->SetDeliveryDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
  uploader_->SetDeliveryDeadline(PortableMirroxUploader::Deadline::max());
  upload.join();
  EXPECT_THAT(waiting, StatusIs(keel::StatusCode::kDeadlineExceeded));
  EXPECT_EQ(waiting.message(),
            "No reply from log.morvane.example:443 before the shutdown's wait ended; the request "
            "was cancelled");

  uploader_->SetDeliveryDeadline(std::chrono::steady_clock::now());
  const keel::Status refused = uploader_->Upload(&store_);
  EXPECT_THAT(refused, StatusIs(keel::StatusCode::kDeadlineExceeded));
  EXPECT_EQ(refused.message(),
            "Not sent to log.morvane.example:443: the shutdown's wait has ended");
  EXPECT_EQ(script_->posts().size(), 1u);
  EXPECT_EQ(store_.SizeForTesting(), 1u);

  uploader_->SetDeliveryDeadline(PortableMirroxUploader::Deadline::max());
  script_->HoldReplies(false);
  ASSERT_OK(uploader_->Upload(&store_));
  EXPECT_EQ(store_.SizeForTesting(), 0u);
}

// A server that refuses requests over a size with 413: the set is halved
// until each part fits, every part goes out at once (the refusal's back-off
// notwithstanding), and an event too large even alone is dropped with an
// ERROR line giving its size, so the events behind it still arrive.
TEST_F(UploaderTest, ASetRefusedAsTooLargeIsSplitAndALoneRefusedEventDropped) {
  constexpr size_t kLimit = 2500;
  script_->SetResponder([](const ScriptedHttpClient::Request& request) {
    return ScriptedHttpClient::Reply(request.body.size() > kLimit ? 413 : 200);
  });
  for (int i = 0; i < 9; ++i) {
    auto event = std::make_unique<LogEvent>();
    event->set_event_time_ms(i + 1);
    event->set_source_extension(std::string(i == 5 ? 4000 : 500, 'b'));
    ASSERT_OK(store_.AddLogEvent(std::move(event)));
  }
  mv_testing::ScopedLogCapture capture;
  EXPECT_OK(uploader_->Upload(&store_));
  EXPECT_EQ(store_.SizeForTesting(), 0u);

  std::vector<int64_t> delivered;
  for (const auto& post : script_->posts()) {
    if (post.body.size() > kLimit) continue;
    LogRequest request;
    ASSERT_TRUE(request.ParseFromString(post.body));
    for (const LogEvent& event : request.log_event()) delivered.push_back(event.event_time_ms());
  }
  EXPECT_THAT(delivered, ElementsAre(1, 2, 3, 4, 5, 7, 8, 9));  // once each, in order
  LogEvent dropped;
  dropped.set_event_time_ms(6);
  dropped.set_source_extension(std::string(4000, 'b'));
  EXPECT_THAT(
      capture.texts(),
      testing::Contains("Dropping a log event of " + std::to_string(dropped.ByteSizeLong()) +
                        " bytes: the service refuses it as too large (413) even alone"));
}

// A part that fails for another reason keeps itself and every part not sent
// yet; the next upload goes on from there, and nothing is sent twice.
TEST_F(UploaderTest, APartThatFailsKeepsTheRestForTheNextUpload) {
  script_->SetResponder([](const ScriptedHttpClient::Request& request) {
    return ScriptedHttpClient::Reply(request.body.size() > 1200 ? 413 : 200);
  });
  for (int i = 0; i < 4; ++i) {
    auto event = std::make_unique<LogEvent>();
    event->set_event_time_ms(i + 1);
    event->set_source_extension(std::string(500, 'b'));
    ASSERT_OK(store_.AddLogEvent(std::move(event)));
  }
  script_->AddReply(ScriptedHttpClient::Reply(413));  // all four
  script_->AddReply(ScriptedHttpClient::Reply(200));  // events 1 and 2
  script_->AddReply(ScriptedHttpClient::Reply(503));  // events 3 and 4
  EXPECT_THAT(uploader_->Upload(&store_), StatusIs(keel::StatusCode::kUnknown));
  EXPECT_EQ(store_.SizeForTesting(), 2u);
  ASSERT_OK(UploadNow());
  EXPECT_EQ(store_.SizeForTesting(), 0u);
  const LogRequest last = PostedRequest(3);
  ASSERT_EQ(last.log_event_size(), 2);
  EXPECT_EQ(last.log_event(0).event_time_ms(), 3);
}

TEST(HttpClientFactoryTest, TestFactoriesReplaceTheProductionClientUntilRemoved) {
  int made = 0;
  HttpClientFactory previous = SetHttpClientFactoryForTesting([&made] {
    ++made;
    return std::make_unique<ScriptedHttpClient>();
  });
  EXPECT_FALSE(previous);
  std::unique_ptr<HttpClient> scripted = NewHttpClient();
  EXPECT_NE(dynamic_cast<ScriptedHttpClient*>(scripted.get()), nullptr);
  EXPECT_EQ(made, 1);

  EXPECT_TRUE(SetHttpClientFactoryForTesting(nullptr));
  std::unique_ptr<HttpClient> production = NewHttpClient();
  ASSERT_NE(production, nullptr);
  EXPECT_EQ(dynamic_cast<ScriptedHttpClient*>(production.get()), nullptr);
  EXPECT_EQ(made, 1);
}

}  // namespace
}  // namespace wireless_vistrel_drelm_drelmlog
