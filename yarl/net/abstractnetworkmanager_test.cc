#include "yarl/net/abstractnetworkmanager.h"

#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "yarl/base/port/log_entry_writer.h"
#include "yarl/base/setting.h"

namespace yarl::net {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Collects the networking base's log entries while alive.
class LogRecorder : public port::LogEntryWriter {
 public:
  LogRecorder() { previous_ = port::SetLogEntryWriterForTesting(this); }
  ~LogRecorder() override { port::SetLogEntryWriterForTesting(previous_); }
  void Write(port::LogSeverity severity, const std::string& text) override {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(std::string(port::LogSeverityName(severity)) + " " +
                       text.substr(text.find("] ") + 2));
  }
  std::vector<std::string> entries() {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }

 private:
  port::LogEntryWriter* previous_;
  std::mutex mutex_;
  std::vector<std::string> entries_;
};

// A platform half that keeps what it is given, so that tests finish the
// requests themselves; it refuses requests whose URL path is "/refuse".
class ScriptedManager : public AbstractNetworkManager {
 public:
  static base::ReferentPtr<ScriptedManager> Create() {
    return base::ReferentPtr<ScriptedManager>(new ScriptedManager());
  }

  std::vector<base::ReferentPtr<ActiveRequest>> started;
  std::vector<uint32_t> cancelled_ids;
  int cancel_all_calls = 0;

 protected:
  bool StartRequest(const base::ReferentPtr<ActiveRequest>& request, const RequestInfo&) override {
    if (request->url().Path() == "/refuse") return false;
    started.push_back(request);
    return true;
  }
  void CancelRequestImpl(const base::ReferentPtr<ActiveRequest>& request) override {
    cancelled_ids.push_back(request->id());
  }
  void CancelAllImpl() override {
    ++cancel_all_calls;
    started.clear();
  }
};

// Every callback delivery, in order.
struct Deliveries {
  struct Delivery {
    std::string data;
    ResponseInfo info;
    std::thread::id thread;
  };
  std::mutex mutex;
  std::vector<Delivery> list;

  ResponseCallback Callback() {
    return [this](std::string data, const ResponseInfo& info) {
      std::lock_guard<std::mutex> lock(mutex);
      list.push_back({std::move(data), info, std::this_thread::get_id()});
    };
  }
  size_t size() {
    std::lock_guard<std::mutex> lock(mutex);
    return list.size();
  }
};

const url::UrlRecord kUrl("https://collector.example/log?hasfast=true");

bool SetSetting(const std::string& name, const std::string& value) {
  base::SettingBase* setting = base::SettingManager::FindSettingForTesting(name);
  return setting != nullptr && setting->FromString(value);
}

TEST(AbstractNetworkManager, IdsComeFromOneCounterThatSkipsZero) {
  auto first = ScriptedManager::Create();
  auto second = ScriptedManager::Create();
  AbstractNetworkManager::SetRequestIdCounterForTesting(0xFFFFFFFD);
  Deliveries deliveries;
  EXPECT_EQ(first->Send(kUrl, {}, deliveries.Callback()), 0xFFFFFFFEu);
  EXPECT_EQ(second->Send(kUrl, {}, deliveries.Callback()), 0xFFFFFFFFu);
  EXPECT_EQ(first->Send(kUrl, {}, deliveries.Callback()), 1u);
  EXPECT_EQ(second->Send(kUrl, {}, deliveries.Callback()), 2u);
  EXPECT_EQ(deliveries.size(), 0u);
  first->CancelAllRequests();
  second->CancelAllRequests();
  EXPECT_EQ(deliveries.size(), 4u);
}

TEST(AbstractNetworkManager, EachRequestIsDeliveredOnceWhoeverFinishesIt) {
  auto manager = ScriptedManager::Create();
  Deliveries deliveries;
  const uint32_t completed = manager->Send(kUrl, {}, deliveries.Callback());
  const uint32_t cancelled = manager->Send(kUrl, {}, deliveries.Callback());
  ASSERT_EQ(manager->started.size(), 2u);
  EXPECT_EQ(manager->outstanding(), 2);

  manager->started[0]->GetData() = "body";
  std::vector<std::string> lines = {"HTTP/1.1 200 OK", "A: b"};
  EXPECT_TRUE(manager->started[0]->Finish({kCompleted, 200, ""}, &lines));
  EXPECT_FALSE(manager->started[0]->Finish({kFailure, kTransferFailed, "late"}, nullptr));
  EXPECT_FALSE(manager->CancelRequest(completed));  // already finished

  EXPECT_TRUE(manager->CancelRequest(cancelled));
  EXPECT_THAT(manager->cancelled_ids, ElementsAre(cancelled));
  EXPECT_FALSE(manager->started[1]->Finish({kCompleted, 200, ""}, nullptr));  // the cancel won
  EXPECT_FALSE(manager->CancelRequest(cancelled));
  EXPECT_TRUE(manager->CancelRequest(0));
  EXPECT_FALSE(manager->CancelRequest(123456));

  ASSERT_EQ(deliveries.size(), 2u);
  const auto& done = deliveries.list[0];
  EXPECT_EQ(done.info.id, completed);
  EXPECT_EQ(done.info.type, kCompleted);
  EXPECT_EQ(done.data, "body");
  ASSERT_TRUE(done.info.headers);
  EXPECT_THAT(done.info.headers->lines, ElementsAre("HTTP/1.1 200 OK", "A: b"));
  const auto& cancel = deliveries.list[1];
  EXPECT_EQ(cancel.info.id, cancelled);
  EXPECT_EQ(cancel.info.type, kFailure);
  EXPECT_EQ(cancel.info.code, kCancelled);
  EXPECT_EQ(cancel.info.headers, nullptr);
  EXPECT_EQ(cancel.thread, std::this_thread::get_id());

  EXPECT_EQ(manager->ActiveRequestCountForTesting(), 0u);
  manager->started.clear();
  EXPECT_EQ(manager->outstanding(), 0);
}

TEST(AbstractNetworkManager, ACancelledRequestKeepsItsBodyFromTheCallback) {
  auto manager = ScriptedManager::Create();
  Deliveries deliveries;
  manager->Send(kUrl, {}, deliveries.Callback());
  manager->started[0]->GetData() = "partial";
  EXPECT_TRUE(manager->started[0]->Finish({kFailure, kCancelled, ""}, nullptr));
  EXPECT_EQ(deliveries.list.at(0).data, "");
  EXPECT_EQ(manager->started[0]->GetData(), "partial");
}

TEST(AbstractNetworkManager, RefusedRequestsEndAs400) {
  LogRecorder log;
  auto manager = ScriptedManager::Create();
  Deliveries deliveries;
  const url::UrlRecord refused("https://collector.example/refuse");
  const uint32_t id = manager->Send(refused, {}, deliveries.Callback());
  EXPECT_NE(id, 0u);
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_EQ(deliveries.list[0].info.type, kCompleted);
  EXPECT_EQ(deliveries.list[0].info.code, 400);
  EXPECT_THAT(log.entries(), ElementsAre("INFO Bad client request: " + refused.Spec()));
  EXPECT_EQ(manager->ActiveRequestCountForTesting(), 0u);
  EXPECT_EQ(manager->outstanding(), 0);
}

TEST(AbstractNetworkManager, NetworkErrorsFrom401AreLogged) {
  LogRecorder log;
  auto manager = ScriptedManager::Create();
  Deliveries deliveries;
  for (int code : {400, 401, 503}) {
    manager->Send(kUrl, {}, deliveries.Callback());
    manager->started.back()->Finish({kCompleted, code, ""}, nullptr);
  }
  EXPECT_THAT(log.entries(), ElementsAre("WARNING Network error: 401 for url: " + kUrl.Spec(),
                                         "WARNING Network error: 503 for url: " + kUrl.Spec()));
}

TEST(AbstractNetworkManager, AfterCancelAllEverySendIsCancelledAtOnce) {
  LogRecorder log;
  auto manager = ScriptedManager::Create();
  Deliveries deliveries;
  const uint32_t pending = manager->Send(kUrl, {}, deliveries.Callback());
  manager->CancelAllRequests();
  EXPECT_EQ(manager->cancel_all_calls, 1);
  AbstractNetworkManager::SetRequestIdCounterForTesting(500);
  EXPECT_EQ(manager->Send(kUrl, {}, deliveries.Callback()), 0u);
  EXPECT_EQ(manager->Send(kUrl, {}, nullptr), 0u);
  ASSERT_EQ(deliveries.size(), 2u);
  EXPECT_EQ(deliveries.list[0].info.id, pending);
  EXPECT_EQ(deliveries.list[1].info.id, 501u);  // the counter still advances
  EXPECT_EQ(deliveries.list[1].info.code, kCancelled);
  EXPECT_EQ(manager->Send(kUrl, {}, deliveries.Callback()), 0u);
  EXPECT_EQ(deliveries.list.back().info.id, 503u);
  EXPECT_THAT(log.entries(), ElementsAre("INFO Immediately cancelling network request: 501",
                                         "INFO Immediately cancelling network request: 503"));
  EXPECT_EQ(manager->outstanding(), 0);
}

TEST(AbstractNetworkManager, ARequestWithoutCallbackIsStartedButNeverDelivered) {
  LogRecorder log;
  auto manager = ScriptedManager::Create();
  const uint32_t id = manager->Send(kUrl, {}, nullptr);
  ASSERT_EQ(manager->started.size(), 1u);
  EXPECT_FALSE(manager->started[0]->Finish({kCompleted, 200, ""}, nullptr));
  EXPECT_EQ(manager->ActiveRequestCountForTesting(), 1u);
  manager->CancelAllRequests();
  EXPECT_THAT(log.entries(), ElementsAre("INFO CancelAllRequests() failed to cancel request: " +
                                         std::to_string(id)));
  EXPECT_EQ(manager->outstanding(), 0);
}

TEST(AbstractNetworkManager, SimulatedFailuresFollowTheMinstdDraws) {
  LogRecorder log;
  auto manager = ScriptedManager::Create();
  std::minstd_rand engine(1);
  std::uniform_real_distribution<double> draw(0.0, 1.0);
  ASSERT_TRUE(SetSetting("/yarl/net/AbstractNetworkManager/simulate_failures", "0.5"));
  Deliveries deliveries;
  int failed = 0;
  for (int i = 0; i < 40; ++i) {
    const bool expect_failure = 0.5 > draw(engine);
    const uint32_t id = manager->Send(kUrl, {}, deliveries.Callback());
    EXPECT_EQ(id == 0, expect_failure) << i;
    if (expect_failure) {
      ++failed;
      const auto& last = deliveries.list.back();
      EXPECT_EQ(last.info.type, kCompleted);
      EXPECT_EQ(last.info.code, 400);
      EXPECT_EQ(log.entries().back(),
                "INFO Simulating failure of request: " + std::to_string(last.info.id));
    }
  }
  EXPECT_GT(failed, 5);
  EXPECT_EQ(deliveries.size(), static_cast<size_t>(failed));
  EXPECT_EQ(manager->started.size(), static_cast<size_t>(40 - failed));

  ASSERT_TRUE(SetSetting("/yarl/net/AbstractNetworkManager/simulate_failures", "1.0"));
  EXPECT_EQ(manager->Send(kUrl, {}, deliveries.Callback()), 0u);
  EXPECT_EQ(manager->Send(kUrl, {}, nullptr), 0u);  // no callback, nothing to say
  EXPECT_EQ(deliveries.size(), static_cast<size_t>(failed + 1));
  ASSERT_TRUE(SetSetting("/yarl/net/AbstractNetworkManager/simulate_failures", "0"));
  manager->CancelAllRequests();
}

TEST(AbstractNetworkManager, LogRequestsLogsEverySend) {
  LogRecorder log;
  auto manager = ScriptedManager::Create();
  ASSERT_TRUE(SetSetting("/yarl/net/AbstractNetworkManager/log_requests", "true"));
  manager->Send(kUrl, {}, nullptr);
  ASSERT_TRUE(SetSetting("/yarl/net/AbstractNetworkManager/log_requests", "false"));
  manager->Send(kUrl, {}, nullptr);
  EXPECT_THAT(log.entries(), ElementsAre("INFO Fetching: " + kUrl.Spec()));
  manager->CancelAllRequests();
}

TEST(AbstractNetworkManager, LoggedUrlsLeaveOutUserNameAndPassword) {
  LogRecorder log;
  auto manager = ScriptedManager::Create();
  Deliveries deliveries;
  ASSERT_TRUE(SetSetting("/yarl/net/AbstractNetworkManager/log_requests", "true"));
  for (const char* text :
       {"https://user:secret@collector.example:8443/log?q=1", "https://user@collector.example/log",
        "https://:secret@collector.example/"}) {
    manager->Send(url::UrlRecord(text), {}, deliveries.Callback());
    manager->started.back()->Finish({kCompleted, 401, ""}, nullptr);
  }
  ASSERT_TRUE(SetSetting("/yarl/net/AbstractNetworkManager/log_requests", "false"));
  EXPECT_THAT(
      log.entries(),
      ElementsAre("INFO Fetching: https://collector.example:8443/log?q=1",
                  "WARNING Network error: 401 for url: https://collector.example:8443/log?q=1",
                  "INFO Fetching: https://collector.example/log",
                  "WARNING Network error: 401 for url: https://collector.example/log",
                  "INFO Fetching: https://collector.example/",
                  "WARNING Network error: 401 for url: https://collector.example/"));
  manager->CancelAllRequests();
}

TEST(AbstractNetworkManager, AnIdStillRegisteredAfterTheWrapFailsTheNewcomer) {
  LogRecorder log;
  auto manager = ScriptedManager::Create();
  Deliveries deliveries;
  AbstractNetworkManager::SetRequestIdCounterForTesting(41);
  const uint32_t old = manager->Send(kUrl, {}, deliveries.Callback());
  AbstractNetworkManager::SetRequestIdCounterForTesting(old - 1);
  EXPECT_EQ(manager->Send(kUrl, {}, deliveries.Callback()), 0u);
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_EQ(deliveries.list[0].info.type, kFailure);
  EXPECT_EQ(deliveries.list[0].info.code, kTransferFailed);
  EXPECT_EQ(deliveries.list[0].info.description, "Status_Inval: duplicate request ID");
  // The older request is still registered and still deliverable.
  EXPECT_EQ(manager->ActiveRequestCountForTesting(), 1u);
  EXPECT_TRUE(manager->CancelRequest(old));
  EXPECT_EQ(deliveries.size(), 2u);
  EXPECT_THAT(log.entries(), ElementsAre("WARNING Duplicate request ID detected, ignoring."));
}

TEST(AbstractNetworkManager, SharedHeadersApplyByMode) {
  auto manager = ScriptedManager::Create();
  manager->AddSharedHeaderForTesting("Set", "shared", 0);
  manager->AddSharedHeaderForTesting("IfAbsent", "shared", 1);
  manager->AddSharedHeaderForTesting("Fresh", "shared", 1);
  manager->AddSharedHeaderForTesting("Ignored", "shared", 2);
  std::map<std::string, std::string> destination;
  manager->ApplySharedHeaders({{"Set", "own"}, {"IfAbsent", "own"}}, &destination);
  EXPECT_EQ(destination, (std::map<std::string, std::string>{
                             {"Fresh", "shared"}, {"IfAbsent", "own"}, {"Set", "shared"}}));
}

TEST(AbstractNetworkManager, DestructionWarnsAboutRegisteredRequestsWithoutDeliveringThem) {
  LogRecorder log;
  Deliveries deliveries;
  {
    auto manager = ScriptedManager::Create();
    manager->Send(kUrl, {}, deliveries.Callback());
    manager->Send(kUrl, {}, deliveries.Callback());
    manager->started.clear();
  }
  EXPECT_EQ(deliveries.size(), 0u);
  EXPECT_THAT(
      log.entries(),
      ElementsAre("WARNING AbstractNetworkManager destroyed with: 2 outstanding requests."));
}

TEST(AbstractNetworkManager, ConcurrentCancelAndFinishDeliverExactlyOnce) {
  auto manager = ScriptedManager::Create();
  Deliveries deliveries;
  constexpr int kRequests = 2000;
  std::vector<uint32_t> ids;
  for (int i = 0; i < kRequests; ++i) ids.push_back(manager->Send(kUrl, {}, deliveries.Callback()));
  std::vector<base::ReferentPtr<ActiveRequest>> started = manager->started;
  std::thread finisher([&started] {
    for (auto& request : started) request->Finish({kCompleted, 200, ""}, nullptr);
  });
  int cancelled = 0;
  for (uint32_t id : ids) cancelled += manager->CancelRequest(id) ? 1 : 0;
  finisher.join();
  EXPECT_EQ(deliveries.size(), static_cast<size_t>(kRequests));
  int cancelled_deliveries = 0;
  for (const auto& delivery : deliveries.list) {
    cancelled_deliveries += delivery.info.type == kFailure ? 1 : 0;
  }
  EXPECT_EQ(cancelled_deliveries, cancelled);
  started.clear();
  manager->CancelAllRequests();
}

}  // namespace
}  // namespace yarl::net
