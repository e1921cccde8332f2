/*
 * Runs WindowsNetworkManager against an HTTPS or HTTP server on the loopback address and checks
 * what each request's callback receives, what the server saw and what was logged. A request goes
 * through Post or Send to the manager, whose worker threads carry out the transfer while a handler
 * lambda builds the reply. The result lands in a mutex-guarded Deliveries object on which the test
 * waits. A Gate can hold handlers so that a test decides when workers become free. A server must
 * be started before Url is used, and teardown opens the gate before it drops the manager.
 * Scenarios that could take the process down, or that depend on state read once, run in a child
 * process.
 */
#include "yarl/net/windows/windowsnetworkmanager.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/http/internet.h"
#include "testing/fresh_process.h"
#include "testing/loopback_https.h"
#include "testing/temp_dir.h"
#include "tools/collector/https_server.h"
#include "tools/collector/misbehaving_replies.h"
#include "tools/collector/test_certificates.h"
#include "yarl/base/allocator.h"
#include "yarl/base/port/log_entry_writer.h"
#include "yarl/base/setting.h"

namespace yarl::net {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Collects every callback, and lets a test wait for a number of them.
class Deliveries {
 public:
  // One callback invocation: the body and a copy of the response info, kept so that tests can
  // inspect them after the callback has returned.
  struct Delivery {
    std::string data;
    ResponseInfo info;
  };

  // The returned callback captures this object by pointer, so the object has to stay alive until
  // the last request that uses it has been delivered. The lock is needed because callbacks can run
  // on worker threads while the test reads.
  ResponseCallback Callback() {
    return [this](std::string data, const ResponseInfo& info) {
      std::lock_guard<std::mutex> lock(mutex_);
      list_.push_back({std::move(data), info});
      per_id_[info.id]++;
      // Notified with the lock still held: a waiting test cannot wake up, return and destroy this
      // object before notify_all has finished.
      changed_.notify_all();
    };
  }
  // Waits until `count` deliveries came; false after 60 s.
  bool WaitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate asks for at least `count`, so surplus deliveries do not show up here; EachOnce
    // and checks on the list size catch those.
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return list_.size() >= count; });
  }
  // Returns a copy, because a worker may append to the list as soon as the lock is released.
  std::vector<Delivery> list() {
    std::lock_guard<std::mutex> lock(mutex_);
    return list_;
  }
  Delivery ForId(uint32_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Delivery& delivery : list_) {
      if (delivery.info.id == id) return delivery;
    }
    // An id without a delivery yields an empty Delivery instead of an error, so callers wait for
    // the delivery first.
    return {};
  }
  // Whether every id was delivered exactly once.
  bool EachOnce(const std::vector<uint32_t>& ids) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (uint32_t id : ids) {
      auto it = per_id_.find(id);
      if (it == per_id_.end() || it->second != 1) return false;
    }
    // The size check rejects deliveries under ids that were not asked for. With ids {7, 8},
    // deliveries 7, 8, 8 fail in the loop because 8 has a count of 2, and deliveries 7, 8, 9 fail
    // here because 3 is not 2.
    return list_.size() == ids.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Delivery> list_;
  std::map<uint32_t, int> per_id_;
};

// A gate that handlers wait at until the test opens it (or the server stops).
class Gate {
 public:
  // Opening is permanent: there is no way to close the gate again, and later handlers pass without
  // using up a ticket.
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Lets a single handler through. Tickets add up, so one issued while nobody waits is kept for
  // the next handler that arrives.
  void OpenOne() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++tickets_;
    changed_.notify_all();
  }
  // Waits for the gate; false when `server` stops first.
  bool Pass(collector::HttpsServer* server) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!open_ && tickets_ == 0) {
      if (server->stopping()) return false;
      // Waits in slices of 20 ms because a stopping server does not signal this condition
      // variable; the loop has to look at stopping() again by itself.
      changed_.wait_for(lock, std::chrono::milliseconds(20));
    }
    // Passing consumes a ticket only while the gate is closed. With 20 handlers waiting and one
    // OpenOne call, the first to get the lock takes the count from 1 to 0 and the other 19 keep
    // waiting.
    if (!open_) --tickets_;
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int tickets_ = 0;
};

// Redirects log output into a list for as long as the object lives. The constructor remembers the
// writer it replaces and the destructor puts it back, so nested recorders must be destroyed in
// reverse order of creation.
class LogRecorder : public port::LogEntryWriter {
 public:
  LogRecorder() { previous_ = port::SetLogEntryWriterForTesting(this); }
  ~LogRecorder() override { port::SetLogEntryWriterForTesting(previous_); }
  void Write(port::LogSeverity severity, const std::string& text) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Drops everything up to the first "] " and puts the severity name in front, so that tests
    // compare text such as "WARNING Duplicate request ID detected, ignoring." without depending on
    // the source position.
    entries_.push_back(std::string(port::LogSeverityName(severity)) + " " +
                       text.substr(text.find("] ") + 2));
  }
  std::vector<std::string> entries() {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }

 private:
  // Not owned; kept only to be reinstalled by the destructor.
  port::LogEntryWriter* previous_;
  std::mutex mutex_;
  std::vector<std::string> entries_;
};

// Gives each test its own manager and a closed gate on top of the loopback server support of the
// base fixture. Some tests call SetUp again in mid-test to get a new manager after resetting the
// old one.
class WindowsNetworkManagerTest : public mv_testing::LoopbackHttpsTest {
 protected:
  void SetUp() override {
    LoopbackHttpsTest::SetUp();
    manager_ = WindowsNetworkManager::Create(
        base::AllocationManager::GetInstance()->GetDefaultAllocatorForKind(2));
  }
  void TearDown() override {
    // The gate opens first so that handlers still waiting at it can return. The manager goes next,
    // while the base fixture is still set up, and injected faults are cleared last so that they
    // cannot reach the following test.
    gate_.Open();
    // A test may already have reset the manager itself.
    if (manager_) {
      manager_->CancelAllRequests();
      manager_.Reset();
    }
    LoopbackHttpsTest::TearDown();
    platform::http::ClearFaultsForTesting();
  }

  // Reads the port of the server that is current at the time of the call. After a restart the URL
  // has to be built again, since the new server may listen on another port.
  std::string Url(const std::string& path, const std::string& scheme = "https") {
    return scheme + "://127.0.0.1:" + std::to_string(server_->port()) + path;
  }

  // Returns the id that Send hands out, which is the key for Deliveries::ForId. It does not wait,
  // and a result of 0 does not mean that the callback stayed silent: a simulated failure returns 0
  // and still delivers.
  uint32_t Post(const std::string& url, Deliveries* deliveries, std::string body = "body",
                std::map<std::string, std::string> headers = {}) {
    RequestInfo info;
    info.method = kMethodPost;
    info.body = std::move(body);
    info.headers = std::move(headers);
    return manager_->Send(url::UrlRecord(url), info, deliveries->Callback());
  }

  // Waits until the server's handlers hold `count` requests.
  bool WaitForHandlers(int count) {
    // Polls for up to 30 s (3000 rounds of 10 ms) and accepts more than `count`, so a test that
    // needs an exact number checks it separately.
    for (int i = 0; i < 3000; ++i) {
      if (server_->requests_in_handler() >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  static collector::HttpReply Reply(int status, std::string body = "") {
    collector::HttpReply reply;
    reply.status = status;
    // A marker header, by which a test can tell that the reply's own header lines reached the
    // client.
    reply.headers = {{"X-Reply", "yes"}};
    reply.body = std::move(body);
    return reply;
  }

  base::ReferentPtr<WindowsNetworkManager> manager_;
  Gate gate_;
};

// The plain success case, checked from both ends: first what the callback got, then what the
// server received.
TEST_F(WindowsNetworkManagerTest, APostComesBackWithStatusBodyAndHeaderLines) {
  StartServer([](const collector::HttpRequest&) { return Reply(200, "reply body"); });
  Deliveries deliveries;
  // The explicit length keeps the leading NUL. Built from the literal alone, the string would be
  // empty, and the test would not show that binary bodies arrive whole.
  const uint32_t id = Post(Url("/log?hasfast=true"), &deliveries, std::string("\0\1\2", 3),
                           {{"Authorization", "Bearer t"}});
  ASSERT_TRUE(deliveries.WaitFor(1));
  const auto delivery = deliveries.ForId(id);
  EXPECT_EQ(delivery.info.type, kCompleted);
  EXPECT_EQ(delivery.info.code, 200);
  EXPECT_EQ(delivery.info.description, "");
  EXPECT_EQ(delivery.data, "reply body");
  ASSERT_TRUE(delivery.info.headers);
  EXPECT_EQ(delivery.info.headers->lines.at(0), "HTTP/1.1 200 OK");
  EXPECT_THAT(delivery.info.headers->lines, Contains("X-Reply: yes"));

  const auto requests = Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/log?hasfast=true");
  EXPECT_EQ(requests[0].body, std::string("\0\1\2", 3));
  EXPECT_EQ(*requests[0].Header("User-Agent"), "Yarl Network Agent");
  EXPECT_EQ(*requests[0].Header("Authorization"), "Bearer t");
  // The reply body has only 10 bytes, so this is the smallest buffer size and not the announced
  // length.
  EXPECT_EQ(manager_->ReadBufferSizeForTesting(id), 2048u);
}

// A status such as 404 or 500 still counts as kCompleted, because the exchange itself worked, but
// the body and header lines are withheld. 204 lies inside the range, so its header lines are kept
// even though it has no body.
TEST_F(WindowsNetworkManagerTest, StatusesOutside200To206CarryNoBodyOrHeaders) {
  StartServer([](const collector::HttpRequest& request) {
    if (request.target == "/missing") return Reply(404, "not here");
    if (request.target == "/empty") return Reply(204);
    return Reply(500, "oops");
  });
  Deliveries deliveries;
  const uint32_t missing = Post(Url("/missing"), &deliveries);
  const uint32_t empty = Post(Url("/empty"), &deliveries);
  const uint32_t failed = Post(Url("/failed"), &deliveries);
  ASSERT_TRUE(deliveries.WaitFor(3));
  for (uint32_t id : {missing, failed}) {
    const auto delivery = deliveries.ForId(id);
    EXPECT_EQ(delivery.info.type, kCompleted);
    EXPECT_EQ(delivery.data, "");
    EXPECT_EQ(delivery.info.headers, nullptr);
  }
  EXPECT_EQ(deliveries.ForId(missing).info.code, 404);
  EXPECT_EQ(deliveries.ForId(failed).info.code, 500);
  const auto no_content = deliveries.ForId(empty);
  EXPECT_EQ(no_content.info.code, 204);
  EXPECT_EQ(no_content.data, "");
  ASSERT_TRUE(no_content.info.headers);
  EXPECT_EQ(no_content.info.headers->lines.at(0), "HTTP/1.1 204 No Content");
}

TEST_F(WindowsNetworkManagerTest, TheReadBufferIsSizedFromContentLength) {
  StartServer([](const collector::HttpRequest& request) {
    // The target is "/" followed by the wanted body size: "/100000" makes a reply of 100000 bytes.
    const size_t size = std::strtoull(request.target.c_str() + 1, nullptr, 10);
    collector::HttpReply reply = Reply(200, std::string(size, 'r'));
    // For "/0" the length header is left out, which makes this the case of an unknown length
    // rather than of an announced length of zero.
    reply.send_content_length = request.target != "/0";
    return reply;
  });
  struct Case {
    const char* path;
    uint32_t buffer;
  };
  // The buffer follows the announced length but is at least 2048 bytes: 10 gives 2048, 100000
  // gives 100000, and 1048576 is still accepted as it is. Without an announced length it gets the
  // full 1048576.
  for (const Case& c : {Case{"/10", 2048}, Case{"/100000", 100000}, Case{"/1048576", 1048576},
                        Case{"/0", 1048576}}) {
    Deliveries deliveries;
    const uint32_t id = Post(Url(c.path), &deliveries);
    ASSERT_TRUE(deliveries.WaitFor(1));
    EXPECT_EQ(manager_->ReadBufferSizeForTesting(id), c.buffer) << c.path;
    EXPECT_EQ(deliveries.ForId(id).data.size(), std::strtoull(c.path + 1, nullptr, 10));
  }
}

// A reply body over 1 MiB, however it is framed, ends the request at once as
// a failure: nothing of it reaches the client and no more than the limit is
// ever held.
TEST_F(WindowsNetworkManagerTest, RepliesOverOneMebibyteFailWithoutTheirBody) {
  StartServer([](const collector::HttpRequest& request) {
    // One byte over the limit of 1048576, so an off-by-one error in the comparison would show
    // here. The endless replies cover bodies that can only be recognised as too large while they
    // are being read.
    if (request.target == "/announced") return collector::LargeBodyReply(1048577);
    if (request.target == "/gibibyte") return collector::LargeBodyReply(uint64_t{1} << 30);
    if (request.target == "/endless") return collector::EndlessBodyReply(/*chunked=*/false);
    return collector::EndlessBodyReply(/*chunked=*/true);
  });
  for (const char* path : {"/announced", "/gibibyte", "/endless", "/endless-chunked"}) {
    SCOPED_TRACE(path);
    Deliveries deliveries;
    const uint32_t id = Post(Url(path), &deliveries);
    ASSERT_TRUE(deliveries.WaitFor(1));
    const auto delivery = deliveries.ForId(id);
    EXPECT_EQ(delivery.info.type, kFailure);
    EXPECT_EQ(delivery.info.code, kTransferFailed);
    EXPECT_EQ(delivery.info.description, "Status_BodyTooLarge: over 1048576 bytes");
    EXPECT_EQ(delivery.data, "");
    EXPECT_EQ(delivery.info.headers, nullptr);
  }
}

// Worker threads come with requests, never more than 20, and an idle
// manager keeps none.
TEST_F(WindowsNetworkManagerTest, WorkersStartWithRequestsAndEndWhenReleased) {
  EXPECT_EQ(manager_->WorkerThreadCountForTesting(), 0u);
  // The handler reads server_ when a request arrives, not when the lambda is made; at this point
  // StartServer has not yet returned.
  StartServer([this](const collector::HttpRequest&) {
    gate_.Pass(server_.get());
    return Reply(200, "done");
  });
  Deliveries deliveries;
  // Five requests more than there can be workers: 20 reach the handler and 5 stay queued until the
  // gate opens.
  for (int i = 0; i < 25; ++i) Post(Url("/log"), &deliveries);
  ASSERT_TRUE(WaitForHandlers(20));
  EXPECT_EQ(manager_->WorkerThreadCountForTesting(), 20u);
  gate_.Open();
  ASSERT_TRUE(deliveries.WaitFor(25));
  manager_->ReleaseIdleThreads();
  // Workers end on their own threads some time after the release call, so the count is polled for
  // up to 5 s instead of being checked once.
  for (int i = 0; i < 500 && manager_->WorkerThreadCountForTesting() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(manager_->WorkerThreadCountForTesting(), 0u);
  // And they come back for the next request.
  Deliveries again;
  Post(Url("/log"), &again);
  ASSERT_TRUE(again.WaitFor(1));
  EXPECT_EQ(again.list()[0].data, "done");
}

// A worker that lets go of a request while its client releases the manager
// (both widened by delays) never holds the manager's last reference: the
// manager is destroyed on the client's thread, which joins the worker,
// instead of on the worker, which would have to join itself.
TEST_F(WindowsNetworkManagerTest, AWorkerNeverDestroysItsOwnManager) {
  // This branch is the child's part. The delays are set through static functions and so affect the
  // whole process; in a child they cannot slow down other tests, and a crash or hang there becomes
  // a result that the parent can report.
  if (mv_testing::ChildSwitch() == "release-on-worker") {
    WindowsNetworkManager::SetRecordReleaseDelayForTesting(std::chrono::milliseconds(300));
    ActiveRequest::SetReleaseDelayForTesting(std::chrono::milliseconds(300));
    StartServer([](const collector::HttpRequest&) { return Reply(200, "ok"); });
    Deliveries deliveries;
    Post(Url("/log"), &deliveries);
    // An exit code of its own tells a reply that never came from a failure while the manager is
    // being released.
    if (!deliveries.WaitFor(1)) std::_Exit(3);
    // What the upload client does when it goes away.
    manager_->CancelAllRequests();
    manager_.Reset();
    // Keeps the process alive for longer than both 300 ms delays together, so that a late release
    // on the worker would still happen, and fail, before the exit.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    // Leaves without running the fixture's teardown; reaching this line is the child's whole proof
    // of success.
    std::_Exit(0);
  }
  mv_testing::ProcessOptions options;
  options.timeout = std::chrono::seconds(30);
  const mv_testing::ProcessResult result = mv_testing::RerunThisTest("release-on-worker", options);
  // Death by a signal shows up here, while a child that did end by itself is judged by its exit
  // code below.
  EXPECT_TRUE(result.exited) << "signal " << result.signal << "\n" << result.stderr_text;
  EXPECT_EQ(result.exit_code, 0) << result.stderr_text;
}

TEST_F(WindowsNetworkManagerTest, AtMostTwentyRunAtOnceAndTheRestWaitInOrder) {
  // Handlers run concurrently, so the order in which they arrive is recorded under a mutex. The
  // position in `arrival` is the order of arrival and the stored value is the order of sending.
  std::mutex order_mutex;
  std::vector<int> arrival;
  StartServer([&](const collector::HttpRequest& request) {
    {
      std::lock_guard<std::mutex> lock(order_mutex);
      arrival.push_back(std::atoi(request.Header("X-Seq")->c_str()));
    }
    gate_.Pass(server_.get());
    return Reply(200, "done");
  });
  Deliveries deliveries;
  std::vector<uint32_t> ids;
  for (int i = 0; i < 30; ++i) {
    ids.push_back(Post(Url("/log"), &deliveries, "b", {{"X-Seq", std::to_string(i)}}));
  }
  ASSERT_TRUE(WaitForHandlers(20));
  // Leaves time for a 21st request to reach the server if the limit did not hold; the exact count
  // right after would otherwise prove little.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(server_->requests_in_handler(), 20);
  EXPECT_EQ(deliveries.list().size(), 0u);
  // Each freed worker takes the oldest waiting request.
  for (int next = 20; next < 30; ++next) {
    // One ticket frees one handler, its worker finishes and takes the next request from the queue.
    // For next = 20 the list grows from 20 to 21 entries and entry 20 must be request 20. The
    // first 20 may have arrived in any order and are not compared.
    gate_.OpenOne();
    for (int i = 0; i < 3000; ++i) {
      std::lock_guard<std::mutex> lock(order_mutex);
      if (arrival.size() > static_cast<size_t>(next)) break;
      // The mutex is released during the sleep so that handlers can append, and taken again
      // afterwards because the guard's destructor unlocks it at the end of each round.
      order_mutex.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      order_mutex.lock();
    }
    std::lock_guard<std::mutex> lock(order_mutex);
    ASSERT_GT(arrival.size(), static_cast<size_t>(next));
    EXPECT_EQ(arrival[next], next);
  }
  gate_.Open();
  ASSERT_TRUE(deliveries.WaitFor(30));
  EXPECT_TRUE(deliveries.EachOnce(ids));
  EXPECT_LE(server_->peak_requests_in_handler(), 20);
}

// Covers two stages of a transfer: "/hold" has no reply yet, while "/stall" has sent its headers
// and leaves the client waiting for the body. The gate stays closed throughout, so the held
// request can only end by being cancelled.
TEST_F(WindowsNetworkManagerTest, CancellingDeliversOnceAndStopsTheTransfer) {
  StartServer([this](const collector::HttpRequest& request) {
    if (request.target == "/hold") gate_.Pass(server_.get());
    collector::HttpReply reply = Reply(200, std::string(5000, 'p'));
    if (request.target == "/stall") {
      reply.stall_after_headers = true;
      reply.body_bytes_before_close = 100;
    }
    return reply;
  });
  Deliveries deliveries;
  const uint32_t held = Post(Url("/hold"), &deliveries);
  const uint32_t stalled = Post(Url("/stall"), &deliveries);
  ASSERT_TRUE(WaitForHandlers(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the stall is in its read
  EXPECT_TRUE(manager_->CancelRequest(held));
  EXPECT_TRUE(manager_->CancelRequest(stalled));
  // The first call already delivered the result, so a second cancel finds nothing to do and must
  // report that.
  EXPECT_FALSE(manager_->CancelRequest(held));
  ASSERT_TRUE(deliveries.WaitFor(2));
  for (uint32_t id : {held, stalled}) {
    const auto delivery = deliveries.ForId(id);
    EXPECT_EQ(delivery.info.type, kFailure);
    EXPECT_EQ(delivery.info.code, kCancelled);
    EXPECT_EQ(delivery.data, "");
  }
  // The workers give up promptly: both records complete without a reply,
  // and the next start purges them.
  size_t records = 0;
  // A new request is what triggers the purge, so each round sends one. The target is a count of 1,
  // the record of that quick request itself; the cancelled ones disappear once their workers have
  // let go of them.
  for (int i = 0; i < 200; ++i) {
    Deliveries quick;
    Post(Url("/quick"), &quick);
    ASSERT_TRUE(quick.WaitFor(1));
    records = manager_->RecordCountForTesting();
    if (records == 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(records, 1u);
  // Still two after all those rounds: the workers that gave up did not call the callbacks a second
  // time.
  EXPECT_EQ(deliveries.list().size(), 2u);
  EXPECT_EQ(deliveries.ForId(held).info.code, kCancelled);
}

TEST_F(WindowsNetworkManagerTest, CancelAllAndDestructionDeliverEveryRequestOnce) {
  StartServer([this](const collector::HttpRequest&) {
    gate_.Pass(server_.get());
    return Reply(200, "late");
  });
  // The first round cancels explicitly and the second relies on the destructor. Both leave 20
  // requests in handlers and 5 in the queue, so requests of either kind must be delivered.
  for (bool destroy : {false, true}) {
    Deliveries deliveries;
    std::vector<uint32_t> ids;
    for (int i = 0; i < 25; ++i) ids.push_back(Post(Url("/log"), &deliveries));
    ASSERT_TRUE(WaitForHandlers(20));
    if (destroy) {
      // Recorded only around the reset, which has to name all 25 requests, running and queued
      // alike.
      LogRecorder log;
      manager_.Reset();  // no CancelAllRequests first
      EXPECT_THAT(log.entries(),
                  Contains("WARNING AbstractNetworkManager destroyed with: 25 outstanding "
                           "requests."));
    } else {
      manager_->CancelAllRequests();
      EXPECT_EQ(manager_->outstanding(), 0);
      // After CancelAllRequests the manager takes no new work: Send returns 0 but still delivers a
      // cancellation before it returns. The request's id is therefore read from the newest
      // delivery on the next line.
      EXPECT_EQ(manager_->Send(url::UrlRecord(Url("/after")), {}, deliveries.Callback()), 0u);
      ids.push_back(deliveries.list().back().info.id);
      manager_.Reset();
    }
    // Checked without waiting, because cancelling and destroying must both have delivered
    // everything by the time they return.
    EXPECT_TRUE(deliveries.EachOnce(ids));
    for (const auto& delivery : deliveries.list()) EXPECT_EQ(delivery.info.code, kCancelled);
    // Creates a new manager for the next round.
    SetUp();
  }
}

TEST_F(WindowsNetworkManagerTest, TransferFailuresBecomeFailureResults) {
  StartServer([this](const collector::HttpRequest& request) {
    // Holds the reply back until the server stops, so the client's own timeout has to end this
    // request.
    if (request.target == "/no-reply") server_->SleepUnlessStopped(-1);
    collector::HttpReply reply = Reply(200, std::string(1000, 'x'));
    // Announces 1000 bytes but closes the connection after 300.
    if (request.target == "/cut") reply.body_bytes_before_close = 300;
    return reply;
  });
  // Short only where the test waits; the sanitizers slow handshakes down.
  manager_->SetTimeoutsForTesting(30000, 30000, 1000);
  Deliveries deliveries;
  const uint32_t refused =
      Post("https://127.0.0.1:" + std::to_string(mv_testing::UnusedLoopbackPort()) + "/log",
           &deliveries);
  const uint32_t stalled = Post(Url("/no-reply"), &deliveries);
  const uint32_t cut = Post(Url("/cut"), &deliveries);
  ASSERT_TRUE(deliveries.WaitFor(3));
  EXPECT_EQ(deliveries.ForId(refused).info.type, kFailure);
  EXPECT_EQ(deliveries.ForId(refused).info.code, kTransferFailed);
  EXPECT_EQ(deliveries.ForId(refused).info.description, "Status_ConnectFailed: 12029");
  EXPECT_EQ(deliveries.ForId(stalled).info.description, "Status_ConnectFailed: 12002");
  // A body cut short keeps the status but is discarded whole.
  const auto cut_delivery = deliveries.ForId(cut);
  EXPECT_EQ(cut_delivery.info.type, kCompleted);
  EXPECT_EQ(cut_delivery.info.code, 200);
  EXPECT_EQ(cut_delivery.data, "");
  ASSERT_TRUE(cut_delivery.info.headers);
}

// The certificate check must fail the request even though the server is otherwise willing to
// answer. The second half shows that the URL's scheme alone decides: the same plain server answers
// http and fails an https handshake.
TEST_F(WindowsNetworkManagerTest, TlsIsChosenByTheSchemeAndAlwaysVerified) {
  Deliveries deliveries;
  StartServer([](const collector::HttpRequest&) { return Reply(200, "ok"); }, true, &untrusted_);
  const uint32_t untrusted = Post(Url("/log"), &deliveries);
  ASSERT_TRUE(deliveries.WaitFor(1));
  EXPECT_EQ(deliveries.ForId(untrusted).info.description,
            "Status_ConnectFailed or Status_Inval: 12045");
  server_->Stop();

  StartServer([](const collector::HttpRequest&) { return Reply(200, "ok"); }, /*tls=*/false);
  const uint32_t plain = Post(Url("/log", "http"), &deliveries);
  const uint32_t secure_to_plain = Post(Url("/log", "https"), &deliveries);
  ASSERT_TRUE(deliveries.WaitFor(3));
  EXPECT_EQ(deliveries.ForId(plain).info.code, 200);
  EXPECT_EQ(deliveries.ForId(secure_to_plain).info.description,
            "Status_ConnectFailed or Status_Inval: 12157");
  // Only the plain http request got as far as a handler; neither failed handshake let one through.
  EXPECT_EQ(Requests().size(), 1u);
}

// Beside the result's number, one line says where the request went and why
// it failed, so a refused port and a bad certificate do not look alike.
TEST_F(WindowsNetworkManagerTest, FailuresSayWhereAndWhy) {
  LogRecorder logs;
  Deliveries deliveries;
  // Each port is saved as text when its request is made, since server_ is started again between
  // the cases and the log lines are compared only at the end.
  const std::string refused_port = std::to_string(mv_testing::UnusedLoopbackPort());
  const uint32_t refused = Post("https://127.0.0.1:" + refused_port + "/log", &deliveries);
  ASSERT_TRUE(deliveries.WaitFor(1));
  StartServer([](const collector::HttpRequest&) { return Reply(200, "ok"); }, true, &untrusted_);
  const std::string untrusted_port = std::to_string(server_->port());
  const uint32_t untrusted = Post(Url("/log"), &deliveries);
  ASSERT_TRUE(deliveries.WaitFor(2));
  server_->Stop();
  StartServer([](const collector::HttpRequest&) { return Reply(200, "ok"); }, /*tls=*/false);
  const std::string plain_port = std::to_string(server_->port());
  const uint32_t plain = Post(Url("/log"), &deliveries);
  ASSERT_TRUE(deliveries.WaitFor(3));
  const struct {
    uint32_t id;
    std::string port;
    const char* reason;
  } cases[] = {
      {refused, refused_port, "Couldn't connect to server"},
      {untrusted, untrusted_port, "certificate"},
      {plain, plain_port, "SSL"},
  };
  const std::vector<std::string> entries = logs.entries();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    const std::string start =
        "ERROR Request " + std::to_string(c.id) + " to 127.0.0.1:" + c.port + " failed: ";
    const auto line = std::find_if(entries.begin(), entries.end(), [&](const std::string& entry) {
      // True only if the entry begins with the expected text. This ties the reason checked below
      // to the right request id and port, and not just to some line in the log.
      return entry.rfind(start, 0) == 0;
    });
    ASSERT_NE(line, entries.end()) << ::testing::PrintToString(entries);
    EXPECT_THAT(*line, HasSubstr(c.reason));
  }
}

// A CA file that cannot be used is named once, when the first manager reads
// it, and again as the reason of each handshake it fails.
TEST(WindowsNetworkManagerCaFile, AnUnusableFileIsNamed) {
  // The parent runs this test again in a child for each mode and judges it by the exit code. A new
  // process is needed because the file is examined by the first manager of a process. For the same
  // reason this is not a WindowsNetworkManagerTest, whose SetUp creates a manager before the body
  // could set the variable.
  if (mv_testing::ChildSwitch().empty()) {
    for (const char* mode : {"missing", "empty"}) {
      SCOPED_TRACE(mode);
      mv_testing::ProcessOptions options;
      options.timeout = std::chrono::milliseconds(60000);
      const auto result = mv_testing::RerunThisTest(mode, options);
      EXPECT_EQ(result.exit_code, 0) << result.stdout_text << result.stderr_text;
    }
    return;
  }
  mv_testing::ScopedTempDir folder;
  std::string error;
  collector::CertificateFiles files;
  // The server gets a working certificate, so the handshakes fail because of the client's CA file
  // and not because of the server.
  ASSERT_TRUE(collector::MakeLoopbackCertificates(folder.path(), "server", &files, &error));
  const bool missing = mv_testing::ChildSwitch() == "missing";
  const std::string ca_file = folder.path() + (missing ? "/missing.pem" : "/empty.pem");
  if (!missing) std::ofstream(ca_file) << "not a certificate\n";
  // Has to be set before the first manager is created below.
  setenv("DRAVOLK_CA_FILE", ca_file.c_str(), 1);
  LogRecorder logs;
  collector::HttpsServer::Options options;
  options.certificate_file = files.certificate_file;
  options.key_file = files.key_file;
  auto server = collector::HttpsServer::Start(
      options, [](const collector::HttpRequest&) { return collector::HttpReply(); }, &error);
  ASSERT_NE(server, nullptr) << error;
  // Two managers, one after the other, separate what is logged once per process from what is
  // logged for each request: the line about the file must appear once, the failure line twice.
  for (int i = 0; i < 2; ++i) {
    auto manager = WindowsNetworkManager::Create(
        base::AllocationManager::GetInstance()->GetDefaultAllocatorForKind(2));
    Deliveries deliveries;
    RequestInfo info;
    info.method = kMethodPost;
    manager->Send(url::UrlRecord("https://127.0.0.1:" + std::to_string(server->port()) + "/log"),
                  info, deliveries.Callback());
    ASSERT_TRUE(deliveries.WaitFor(1));
    manager.Reset();
  }
  const std::string named =
      "ERROR DRAVOLK_CA_FILE " + ca_file +
      (missing ? " cannot be read: No such file or directory" : " holds no PEM certificate") +
      ": every HTTPS request will fail its TLS handshake.";
  const std::vector<std::string> entries = logs.entries();
  EXPECT_EQ(std::count(entries.begin(), entries.end(), named), 1)
      << ::testing::PrintToString(entries);
  EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                          [&](const std::string& entry) {
                            return entry.find("failed: the CA file " + ca_file +
                                              " cannot be read or holds no certificate") !=
                                   std::string::npos;
                          }),
            2)
      << ::testing::PrintToString(entries);
  server->Stop();
  // Hands the outcome of the child's checks to the parent as the exit code.
  std::exit(::testing::Test::HasFailure() ? 1 : 0);
}

// These requests are turned down inside Send, before a worker or the server is involved. CR or LF
// in a header could start a further header line, and NUL could cut a value short, so names and
// values are both checked.
TEST_F(WindowsNetworkManagerTest, UnsafeOrInvalidRequestsAreRefusedAsFailures) {
  StartServer([](const collector::HttpRequest&) { return Reply(200, "ok"); });
  LogRecorder log;
  struct Case {
    std::string url;
    std::map<std::string, std::string> headers;
    const char* description;
  };
  const std::string port = std::to_string(server_->port());
  const Case cases[] = {
      {"not a url", {}, "Status_Inval: invalid URL"},
      {"https://127.0.0.1:0/log", {}, "Status_Inval: invalid URL"},
      {"https://127.0.0.1:70000/log", {}, "Status_Inval: invalid URL"},
      {"ftp://127.0.0.1:" + port + "/log", {}, "Status_Inval: invalid URL"},
      {Url("/log"),
       {{"Authorization", "Bearer a\r\nX-Injected: 1"}},
       "Status_Inval: invalid request header"},
      {Url("/log"), {{"X-Bad\nName", "v"}}, "Status_Inval: invalid request header"},
      {Url("/log"), {{"X-Nul", std::string("a\0b", 3)}}, "Status_Inval: invalid request header"},
  };
  for (const Case& c : cases) {
    Deliveries deliveries;
    const uint32_t id = Post(c.url, &deliveries, "body", c.headers);
    ASSERT_EQ(deliveries.list().size(), 1u) << c.url;  // at once, on this thread
    const auto delivery = deliveries.ForId(id);
    EXPECT_EQ(delivery.info.type, kFailure) << c.url;
    EXPECT_EQ(delivery.info.code, kTransferFailed) << c.url;
    EXPECT_EQ(delivery.info.description, c.description) << c.url;
  }
  EXPECT_TRUE(Requests().empty());
  for (const std::string& entry : log.entries()) {
    // The log must not repeat the refused header value, which here carries a credential; the line
    // names only the header, with its line break written as an escape.
    EXPECT_THAT(entry, Not(HasSubstr("X-Injected"))) << entry;
    EXPECT_THAT(entry, Not(HasSubstr("Bearer"))) << entry;
  }
  EXPECT_THAT(log.entries(), Contains(HasSubstr(": header \"X-Bad\\nName\" holds CR, LF or NUL.")));
  // A refused URL names its server when it has one, never the whole URL.
  EXPECT_THAT(log.entries(),
              Contains(HasSubstr(" to 127.0.0.1:0: not a valid http or https URL.")));
}

// Makes one platform call fail at a time, several of them with error 0, and checks that the
// request still ends as a failure. Such an error must not be taken for success, although
// WininetStatusFromError maps 0 to kCompleted.
TEST_F(WindowsNetworkManagerTest, AStepThatFailsWithoutAReasonStillFails) {
  StartServer([](const collector::HttpRequest&) { return Reply(200, "ok"); });
  using platform::http::FaultPoint;
  struct Case {
    FaultPoint point;
    uint32_t error;
    const char* description;
    // With a skip of 2 the third query fails and gives "Status_IoFailed_1"; with 3 the fourth
    // fails and gives "Status_IoFailed_2".
    int skip = 0;  // calls of the operation that pass first
  };
  const Case cases[] = {
      {FaultPoint::kConnect, 0, "Status_ConnectFailed: 0"},
      {FaultPoint::kOpenRequest, 0, "Status_ConnectFailed: 0"},
      {FaultPoint::kSendRequest, 0, "Status_ConnectFailed: 0"},
      // The connection limit comes first; its result is ignored.
      {FaultPoint::kSetOption, 0, "Status_ConnectFailed: 0", 1},
      {FaultPoint::kSendRequest, 12017, ""},
      {FaultPoint::kQueryInfo, 12004, "Status_DownloadFailed"},
      // The status and the content length come first.
      {FaultPoint::kQueryInfo, 12004, "Status_IoFailed_1", 2},
      {FaultPoint::kQueryInfo, 12004, "Status_IoFailed_2", 3},
  };
  for (const Case& c : cases) {
    // A fresh manager: the last case's connection may still be in the old
    // one's cache (a worker releases it after the callback), and a reused
    // connection makes no connect call to fail.
    manager_.Reset();
    SetUp();
    // Injected after the new manager exists and before the request is sent, so the fault applies
    // to the request's calls and not to the creation of the manager.
    platform::http::InjectFaultForTesting(c.point, c.error, c.skip);
    Deliveries deliveries;
    const uint32_t id = Post(Url("/log"), &deliveries);
    ASSERT_TRUE(deliveries.WaitFor(1));
    const auto delivery = deliveries.ForId(id);
    EXPECT_EQ(delivery.info.type, kFailure) << c.description;
    // 12017 is the one error in the table that is reported as a cancellation; the others are
    // failed transfers.
    EXPECT_EQ(delivery.info.code, c.error == 12017 ? kCancelled : kTransferFailed);
    EXPECT_EQ(delivery.info.description, c.description);
    platform::http::ClearFaultsForTesting();
  }
}

// Cancelling a queued request delivers its result but leaves its record in the queue, so the id is
// still taken. All 20 workers must be busy, or one would pick up the record before the id comes
// round again.
TEST_F(WindowsNetworkManagerTest, ARecordStillQueuedUnderAReusedIdFailsTheNewcomer) {
  StartServer([this](const collector::HttpRequest&) {
    gate_.Pass(server_.get());
    return Reply(200, "ok");
  });
  Deliveries deliveries;
  for (int i = 0; i < 20; ++i) Post(Url("/hold"), &deliveries);
  ASSERT_TRUE(WaitForHandlers(20));
  const uint32_t queued = Post(Url("/queued"), &deliveries);
  ASSERT_TRUE(manager_->CancelRequest(queued));  // its record waits in the queue
  LogRecorder log;
  // The next id is one above the counter, so setting it to queued - 1 makes the following request
  // get the same id again.
  AbstractNetworkManager::SetRequestIdCounterForTesting(queued - 1);
  const uint32_t again = Post(Url("/again"), &deliveries);
  EXPECT_EQ(again, queued);
  ASSERT_TRUE(deliveries.WaitFor(2));
  // Entry 0 is the cancellation and entry 1 the duplicate. The order is certain because the 20
  // held requests cannot finish before the gate opens; they then bring the total to 22.
  EXPECT_EQ(deliveries.list()[1].info.description, "Status_Inval: duplicate request ID");
  EXPECT_THAT(log.entries(), Contains("WARNING Duplicate request ID detected, ignoring."));
  gate_.Open();
  ASSERT_TRUE(deliveries.WaitFor(22));
}

// With the setting at 1.0, Send returns 0 and delivers a completed result with status 400 before
// it returns. Callers thus see what looks like a server's answer, not a transfer error.
TEST_F(WindowsNetworkManagerTest, SimulatedFailuresNeverReachTheNetwork) {
  StartServer([](const collector::HttpRequest&) { return Reply(200, "ok"); });
  base::SettingBase* setting = base::SettingManager::FindSettingForTesting(
      "/yarl/net/AbstractNetworkManager/simulate_failures");
  ASSERT_NE(setting, nullptr);
  ASSERT_TRUE(setting->FromString("1.0"));
  Deliveries deliveries;
  EXPECT_EQ(Post(Url("/log"), &deliveries), 0u);
  // Put back right after the request and ahead of the checks, because the setting is found through
  // a global lookup and would outlast this test.
  ASSERT_TRUE(setting->FromString("0.0"));
  ASSERT_EQ(deliveries.list().size(), 1u);
  EXPECT_EQ(deliveries.list()[0].info.type, kCompleted);
  EXPECT_EQ(deliveries.list()[0].info.code, 400);
  EXPECT_TRUE(Requests().empty());
}

TEST_F(WindowsNetworkManagerTest, RequestsInARowShareOneConnection) {
  StartServer([](const collector::HttpRequest&) { return Reply(200, "ok"); });
  for (int i = 0; i < 5; ++i) {
    Deliveries deliveries;
    Post(Url("/log"), &deliveries);
    // Each request must finish before the next one starts; requests that overlap could not share
    // one connection.
    ASSERT_TRUE(deliveries.WaitFor(1));
  }
  EXPECT_EQ(server_->connections_accepted(), 1);
}

// The cases run one after the other, so the order of Requests() matches the order of the table.
// Every case is given a body, which GET and DELETE must leave out.
TEST_F(WindowsNetworkManagerTest, MethodsHeadersAndTheObjectName) {
  StartServer([](const collector::HttpRequest&) { return Reply(200, "ok"); });
  struct Case {
    int32_t method;
    std::string path;
    std::map<std::string, std::string> headers;
  };
  const Case cases[] = {
      {kMethodGet, "/get?", {}},
      {kMethodDelete, "/delete?q=1#frag", {}},
      {kMethodPut, "/put", {{"Cookie", "a=b"}}},
      {kMethodPost, "/post", {{"cookie", "c=d"}}},
  };
  for (const Case& c : cases) {
    Deliveries deliveries;
    RequestInfo info;
    info.method = c.method;
    info.body = "request body";
    info.headers = c.headers;
    manager_->Send(url::UrlRecord(Url(c.path)), info, deliveries.Callback());
    ASSERT_TRUE(deliveries.WaitFor(1));
  }
  const auto requests = Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/get");  // an empty query adds no "?"
  EXPECT_EQ(requests[0].body, "");
  EXPECT_EQ(requests[1].method, "DELETE");
  EXPECT_EQ(requests[1].target, "/delete?q=1");  // the transfer library drops the fragment
  EXPECT_EQ(requests[1].body, "");
  EXPECT_EQ(requests[2].method, "PUT");
  EXPECT_EQ(requests[2].body, "request body");
  std::vector<std::string> cookies;
  for (const auto& [name, value] : requests[2].headers) {
    if (name == "Cookie") cookies.push_back(value);
  }
  // The manager's own "flush" cookie line comes first and the caller's "Cookie" line follows it.
  // The last case shows the exception: a caller's header spelled in lower case, "cookie", keeps
  // the "flush" line from being added.
  EXPECT_THAT(cookies, ElementsAre("flush", "a=b"));
  EXPECT_EQ(requests[3].Header("cookie")->c_str(), std::string("c=d"));
  int cookie_lines = 0;
  // Adds 1 for each header whose value is "flush"; the sum must stay 0.
  for (const auto& header : requests[3].headers) cookie_lines += header.second == "flush";
  EXPECT_EQ(cookie_lines, 0);
}

// Tests the mapping from error number to result without any network. Apart from 0 and 12017, each
// description is the text of the error's group followed by the number. The last case is the
// largest 32-bit value: it falls into the "Status_ConnectFailed" group and must be printed as
// unsigned.
TEST(WininetStatusFromError, MapsEachListToItsText) {
  struct Case {
    uint32_t error;
    int32_t type;
    int32_t code;
    const char* description;
  };
  const Case cases[] = {
      {0, kCompleted, 200, ""},
      {12017, kFailure, kCancelled, ""},
      {122, kFailure, kTransferFailed, "Status_URLTooLong: 122"},
      {6, kFailure, kTransferFailed, "Status_Inval: 6"},
      {12167, kFailure, kTransferFailed, "Status_Inval: 12167"},
      {12003, kFailure, kTransferFailed, "Status_ConnectFailed or Status_Inval: 12003"},
      {12157, kFailure, kTransferFailed, "Status_ConnectFailed or Status_Inval: 12157"},
      {12171, kFailure, kTransferFailed, "Status_ConnectFailed or Status_Inval: 12171"},
      {12002, kFailure, kTransferFailed, "Status_ConnectFailed: 12002"},
      {12029, kFailure, kTransferFailed, "Status_ConnectFailed: 12029"},
      {0xFFFFFFFF, kFailure, kTransferFailed, "Status_ConnectFailed: 4294967295"},
  };
  for (const Case& c : cases) {
    const RequestResult result = WininetStatusFromError(c.error);
    EXPECT_EQ(result.type, c.type) << c.error;
    EXPECT_EQ(result.code, c.code) << c.error;
    EXPECT_EQ(result.description, c.description) << c.error;
  }
}

// EXPECT_DEATH runs the statement in a child process, so the injected fault does not stay behind
// in this one and needs no clearing. The pattern is a regular expression matched against the
// child's error output, hence the escaped brackets and the open line number.
TEST(WindowsNetworkManagerDeathTest, ASessionThatCannotBeOpenedIsFatal) {
  EXPECT_DEATH(
      {
        platform::http::InjectFaultForTesting(platform::http::FaultPoint::kOpenSession, 12004);
        WindowsNetworkManager::Create(
            base::AllocationManager::GetInstance()->GetDefaultAllocator());
      },
      "FATAL \\[yarl/net/windows/windowsnetworkmanager.cc:[0-9]+\\] CHECK failed: "
      "expression='\"session_handle_ != 0\"' Couldn't open a WININET session\\.");
}

}  // namespace
}  // namespace yarl::net
