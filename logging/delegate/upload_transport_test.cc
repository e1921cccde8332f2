// The recorder's exports with the real upload transport behind them, each
// test in a fresh process (the recorder is process-wide). The transports'
// HTTP client is an in-process scripted one, installed before the first
// export, so what each upload posts can be read back.

#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "drelmlog/cplusplus/http_client_factory.h"
#include "drelmlog/cplusplus/scripted_http_client.h"
#include "include/dravolk/dravolk.h"
#include "protos/logs/proto/wireless/vistrel/drelm/morvane/morvane_records.pb.h"
#include "protos/wireless/vistrel/drelm/drelmlog/proto/clientanalytics.pb.h"
#include "testing/fresh_process.h"
#include "testing/temp_dir.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using wireless_vistrel_drelm_drelmlog::ClientInfo;
using wireless_vistrel_drelm_drelmlog::HttpClient;
using wireless_vistrel_drelm_drelmlog::LogRequest;
using wireless_vistrel_drelm_drelmlog::MorvaneClientInfo;
using wireless_vistrel_drelm_drelmlog::ScriptedHttpClient;
using wireless_vistrel_drelm_morvane::MorvaneRecordBatch;

int ChildResult() { return ::testing::Test::HasFailure() ? 1 : 0; }

// Every transport made in this process posts through one script.
std::shared_ptr<ScriptedHttpClient::Script> InstallScript() {
  auto script = std::make_shared<ScriptedHttpClient::Script>();
  wireless_vistrel_drelm_drelmlog::SetHttpClientFactoryForTesting(
      [script]() -> std::unique_ptr<HttpClient> {
        return std::make_unique<ScriptedHttpClient>(script);
      });
  return script;
}

// Exports the queued records at once (a changed experiment token does).
void Cut() {
  static int n = 0;
  const std::string token = "token-" + std::to_string(n++);
  set_experiment_token(token.data(), static_cast<int32_t>(token.size()));
}

// The event codes of every batch a request carries, in order.
std::vector<int64_t> EventCodes(const LogRequest& request) {
  std::vector<int64_t> codes;
  for (const auto& event : request.log_event()) {
    MorvaneRecordBatch batch;
    EXPECT_TRUE(batch.ParseFromString(event.source_extension()));
    for (const auto& record : batch.records()) codes.push_back(record.event_code());
  }
  return codes;
}

class UploadTransportExports : public ::testing::Test {
 protected:
  // Runs this test's child branch with a registry folder holding `line`
  // (none when empty); the child must exit 0.
  void RunChild(const std::string& registry_line = "") {
    if (!registry_line.empty()) {
      std::string dir = registry_.path();
      for (const char* part : {"/HKEY_LOCAL_MACHINE", "/SOFTWARE", "/Vandrel", "/Drelm Orvik"}) {
        dir += part;
        mkdir(dir.c_str(), 0755);
      }
      ASSERT_TRUE(mv_testing::WriteFile(dir + "/values.reg", registry_line + "\n"));
    }
    mv_testing::ProcessOptions options;
    options.set_environment = {{"DRAVOLK_REGISTRY_ROOT", registry_.path()}};
    options.unset_environment = {"DRAVOLK_UPLOAD_HOST"};
    const mv_testing::ProcessResult result = mv_testing::RerunThisTest("child", options);
    EXPECT_TRUE(result.exited) << result.stderr_text;
    EXPECT_EQ(result.exit_code, 0) << result.stdout_text << "\n---\n" << result.stderr_text;
  }
  static bool InChild() { return mv_testing::ChildSwitch() == "child"; }

  mv_testing::ScopedTempDir registry_;
};

TEST_F(UploadTransportExports, InitializeRecorderUploadsUnderTheHostsClientInfoWithTheToken) {
  if (InChild()) {
    auto script = InstallScript();
    MorvaneClientInfo info;
    info.set_build_version("5.21.0.1");
    const std::string bytes = info.SerializeAsString();
    ASSERT_TRUE(initialize_recorder(1518, bytes.data(), static_cast<int32_t>(bytes.size())));
    set_oauth_token("host-token");
    set_dorrick_cookie("device-cookie");
    add_instant_event(42);
    Cut();

    std::vector<ScriptedHttpClient::Request> posts = script->posts();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].url, "https://log.morvane.example/log?hasfast=true");
    EXPECT_THAT(posts[0].headers, ElementsAre(std::pair<const std::string, std::string>(
                                      "Authorization", "Bearer host-token")));
    LogRequest request;
    ASSERT_TRUE(request.ParseFromString(posts[0].body));
    EXPECT_EQ(request.log_source(), 1518);
    EXPECT_EQ(request.client_info().client_type(), ClientInfo::MORVANE);
    EXPECT_EQ(request.client_info().morvane_client_info().build_version(), "5.21.0.1");
    EXPECT_EQ(request.dorrick_cookie(), "device-cookie");
    ASSERT_EQ(request.log_event_size(), 1);
    // Records queued before the token change go out under the old (no) token.
    EXPECT_FALSE(request.log_event(0).has_experiment_ids());
    EXPECT_THAT(EventCodes(request), ElementsAre(1, 42));

    // The 200 set a back-off of 60 s; shutdown exports at once regardless.
    add_instant_event(43);
    shutdown_recorder();
    posts = script->posts();
    ASSERT_EQ(posts.size(), 2u);
    ASSERT_TRUE(request.ParseFromString(posts[1].body));
    ASSERT_EQ(request.log_event_size(), 1);
    ASSERT_EQ(request.log_event(0).experiment_ids().encrypted_blob_size(), 1);
    EXPECT_EQ(request.log_event(0).experiment_ids().encrypted_blob(0), "token-0");
    EXPECT_THAT(EventCodes(request), UnorderedElementsAre(43, 5, 2));
    exit(ChildResult());
  }
  RunChild();
}

// A replacement transport starts without a token, under its own context.
TEST_F(UploadTransportExports, InitializeMirroxTransportReplacesTheTransportAndItsToken) {
  if (InChild()) {
    auto script = InstallScript();
    ASSERT_TRUE(initialize_recorder(1518, nullptr, 0));
    set_oauth_token("first");
    initialize_mirrox_transport(0, 1649);
    add_instant_event(7);
    Cut();
    set_oauth_token("second");
    add_instant_event(8);
    Cut();

    std::vector<ScriptedHttpClient::Request> posts = script->posts();
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_THAT(posts[0].headers, IsEmpty());
    EXPECT_EQ(posts[1].headers.at("Authorization"), "Bearer second");
    LogRequest request;
    ASSERT_TRUE(request.ParseFromString(posts[0].body));
    EXPECT_EQ(request.log_source(), 1649);
    EXPECT_FALSE(request.client_info().has_morvane_client_info());
    exit(ChildResult());
  }
  RunChild();
}

// The registry's log source gives the fallback recorder an upload transport;
// without one the debug transport stays and the token has no effect.
TEST_F(UploadTransportExports, RegistryFallbackInstallsTheUploadTransport) {
  if (InChild()) {
    auto script = InstallScript();
    set_oauth_token("fallback-token");  // first use: creates the fallback recorder
    add_instant_event(9);
    Cut();
    std::vector<ScriptedHttpClient::Request> posts = script->posts();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].headers.at("Authorization"), "Bearer fallback-token");
    LogRequest request;
    ASSERT_TRUE(request.ParseFromString(posts[0].body));
    EXPECT_EQ(request.log_source(), 2003);
    exit(ChildResult());
  }
  RunChild("\"LogSource\"=dword:000007d3");
}

TEST_F(UploadTransportExports, WithoutALogSourceTheTokenReachesNoTransport) {
  if (InChild()) {
    auto script = InstallScript();
    set_oauth_token("ignored");
    add_instant_event(10);
    Cut();
    EXPECT_THAT(script->posts(), IsEmpty());
    exit(ChildResult());
  }
  RunChild();
}

}  // namespace
