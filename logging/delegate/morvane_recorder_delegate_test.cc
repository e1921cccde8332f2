// The exports with the library's code linked in, so that a fault can be
// injected and the installed transport inspected: a recorder whose flush
// thread cannot start makes every export log one line and return its
// failure value, and publishes no recorder; the OAuth token lives in the
// upload transport it was given to. Each test runs in a fresh process.

#include <cstdlib>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "include/dravolk/dravolk.h"
#include "logging/delegate/morvane_recorder_delegate.h"
#include "logging/morvane_recorder.h"
#include "metricsrecorder/mirrox_transport.h"
#include "testing/fresh_process.h"
#include "testing/temp_dir.h"

namespace morvane::logging::delegate {
namespace {

using ::testing::HasSubstr;

int ChildResult() { return ::testing::Test::HasFailure() ? 1 : 0; }

TEST(DelegateFaultTest, AThreadThatCannotStartPublishesNoRecorder) {
  if (mv_testing::ChildSwitch() == "child") {
    MorvaneRecorder::SetThreadStartFailureForTesting(true);
    add_instant_event(1);
    EXPECT_EQ(PublishedRecorder(), nullptr);
    EXPECT_FALSE(initialize_recorder(1518, nullptr, 0));
    EXPECT_EQ(PublishedRecorder(), nullptr);
    EXPECT_EQ(start_duration_event(3), -1);
    EXPECT_FALSE(end_duration_event(0));
    EXPECT_EQ(get_session_invariants(nullptr, 0), 0);
    EXPECT_FALSE(merge_summarized_metric(1, nullptr, 0));
    char buffer[4] = "abc";
    get_last_batch_debug_string(buffer, sizeof(buffer));
    EXPECT_STREQ(buffer, "abc");
    shutdown_recorder();
    // Once threads start again, so does the recorder.
    MorvaneRecorder::SetThreadStartFailureForTesting(false);
    EXPECT_TRUE(initialize_recorder(1518, nullptr, 0));
    EXPECT_NE(PublishedRecorder(), nullptr);
    exit(ChildResult());
  }
  mv_testing::ScopedTempDir registry;
  mv_testing::ProcessOptions options;
  options.set_environment = {{"DRAVOLK_REGISTRY_ROOT", registry.path()}};
  const mv_testing::ProcessResult r = mv_testing::RerunThisTest("child", options);
  ASSERT_TRUE(r.exited) << r.stderr_text;
  EXPECT_EQ(r.exit_code, 0) << r.stdout_text << r.stderr_text;
  const std::string failure =
      " failed: thread constructor failed: Resource temporarily unavailable\n";
  for (const char* name :
       {"add_instant_event", "initialize_recorder", "start_duration_event", "end_duration_event",
        "get_session_invariants", "merge_summarized_metric", "get_last_batch_debug_string",
        "shutdown_recorder"}) {
    EXPECT_THAT(r.stderr_text, HasSubstr(std::string(name) + failure)) << name;
  }
  EXPECT_THAT(r.stderr_text, HasSubstr("Successfully initialized recorder"));
}

// The token of the upload transport installed in the published recorder,
// or "<none>" while another transport is installed.
std::string InstalledToken() {
  std::string token = "<none>";
  auto* recorder = static_cast<MorvaneRecorderBase*>(PublishedRecorder());
  recorder->WithTransport([&](drelm::orvik::metricsrecorder::TransportInterface* transport) {
    if (auto* mirrox = dynamic_cast<drelm::orvik::metricsrecorder::MirroxTransport*>(transport)) {
      token = mirrox->oauth_token();
    }
  });
  return token;
}

TEST(MorvaneRecorderDelegateTest, OauthTokenStaysWithItsTransport) {
  if (mv_testing::ChildSwitch() == "child") {
    set_oauth_token("early");  // the debug transport keeps no token
    EXPECT_EQ(InstalledToken(), "<none>");
    initialize_mirrox_transport(0, 1518);
    EXPECT_EQ(InstalledToken(), "");
    set_oauth_token("first");
    EXPECT_EQ(InstalledToken(), "first");
    set_oauth_token(nullptr);
    EXPECT_EQ(InstalledToken(), "");
    set_oauth_token("second");
    initialize_mirrox_transport(0, 2003);  // a new transport starts without it
    EXPECT_EQ(InstalledToken(), "");
    exit(ChildResult());
  }
  mv_testing::ScopedTempDir registry;
  mv_testing::ProcessOptions options;
  options.set_environment = {{"DRAVOLK_REGISTRY_ROOT", registry.path()}};
  const mv_testing::ProcessResult r = mv_testing::RerunThisTest("child", options);
  ASSERT_TRUE(r.exited) << r.stderr_text;
  EXPECT_EQ(r.exit_code, 0) << r.stdout_text << r.stderr_text;
}

}  // namespace
}  // namespace morvane::logging::delegate
