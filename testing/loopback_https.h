// The base fixture of tests against HTTPS servers on loopback (the
// collector's HttpsServer), and a port nobody listens on.
//
// Per test suite it makes a private folder with two sets of throw-away
// certificates for 127.0.0.1 and localhost: `trusted_`, whose CA the clients
// trust through DRAVOLK_CA_FILE, and `untrusted_`, whose CA they do not. Per
// test it takes every proxy out of the environment and points
// DRAVOLK_CA_FILE at the trusted CA again, so a test that changes either
// leaves the next one as it found it.
//
//   class UploadTest : public mv_testing::LoopbackHttpsTest {};
//   TEST_F(UploadTest, Posts) {
//     StartServer([](const collector::HttpRequest&) { return collector::HttpReply(); });
//     ... "https://127.0.0.1:" + std::to_string(server_->port()) + "/log"
//     EXPECT_EQ(Requests().size(), 1u);
//   }
//
// A fixture with set-up of its own calls the base's first: SetUpTestSuite
// and SetUp. Its TearDown calls the base's where the server is to stop.
// Linux only, like the collector: the Windows build's tests upload to the
// Linux build's one.
#ifndef TESTING_LOOPBACK_HTTPS_H_
#define TESTING_LOOPBACK_HTTPS_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "gtest/gtest.h"
#include "testing/temp_dir.h"
#include "tools/collector/https_server.h"
#include "tools/collector/test_certificates.h"

namespace mv_testing {

// A port on 127.0.0.1 that nothing listens on just now: the system picks a
// free one for a probe socket that is closed again, so a connection to it is
// refused (unless another program takes the port in between).
uint16_t UnusedLoopbackPort();

class LoopbackHttpsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  // Stops the server, if one was started.
  void TearDown() override;

  // Starts `server_` (TLS with the trusted certificate unless told
  // otherwise), which records every request and answers with `reply`. The
  // reply runs on the server's threads.
  void StartServer(std::function<collector::HttpReply(const collector::HttpRequest&)> reply,
                   bool tls = true, const collector::CertificateFiles* files = nullptr);
  // The requests the server received so far, in order.
  std::vector<collector::HttpRequest> Requests();

  // The suite's private folder, which holds the certificates.
  static ScopedTempDir* folder_;
  static collector::CertificateFiles trusted_, untrusted_;

  std::unique_ptr<collector::HttpsServer> server_;

 private:
  std::mutex requests_mutex_;
  std::vector<collector::HttpRequest> requests_;
};

}  // namespace mv_testing

#endif  // TESTING_LOOPBACK_HTTPS_H_
