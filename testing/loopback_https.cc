/*
 * Gives tests an HTTP or HTTPS server on the loopback address and records what it receives. The
 * certificates are made once for the suite, the environment is prepared before each test, and a
 * test then calls StartServer with its reply function. Requests arrive through the server's
 * handler, so the list of them is guarded by requests_mutex_.
 */
#include "testing/loopback_https.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>

namespace mv_testing {

// Binds to port 0, which makes the system choose a free port, and reads the choice back with
// getsockname. The socket is closed before the return, so nothing reserves the port for the
// caller.
uint16_t UnusedLoopbackPort() {
  const int probe = socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_GE(probe, 0) << "socket";
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0) << "bind";
  socklen_t length = sizeof(address);
  EXPECT_EQ(getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0) << "getsockname";
  close(probe);
  return ntohs(address.sin_port);
}

ScopedTempDir* LoopbackHttpsTest::folder_ = nullptr;
collector::CertificateFiles LoopbackHttpsTest::trusted_, LoopbackHttpsTest::untrusted_;

void LoopbackHttpsTest::SetUpTestSuite() {
  folder_ = new ScopedTempDir();
  std::string error;
  ASSERT_TRUE(collector::MakeLoopbackCertificates(folder_->path(), "trusted", &trusted_, &error))
      << error;
  ASSERT_TRUE(
      collector::MakeLoopbackCertificates(folder_->path(), "untrusted", &untrusted_, &error))
      << error;
}

void LoopbackHttpsTest::TearDownTestSuite() {
  delete folder_;
  folder_ = nullptr;
}

void LoopbackHttpsTest::SetUp() {
  // Proxy settings from the host could send loopback requests elsewhere.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                           "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    unsetenv(name);
  }
  setenv("DRAVOLK_CA_FILE", trusted_.ca_file.c_str(), 1);
}

void LoopbackHttpsTest::TearDown() {
  // The handler uses this fixture, so the server stops before the fixture goes away. A test that
  // started none leaves server_ null.
  if (server_ != nullptr) server_->Stop();
}

void LoopbackHttpsTest::StartServer(
    std::function<collector::HttpReply(const collector::HttpRequest&)> reply, bool tls,
    const collector::CertificateFiles* files) {
  collector::HttpsServer::Options options;
  options.tls = tls;
  // Without `files` the server uses the trusted set, whose CA file SetUp put into the environment.
  options.certificate_file = (files ? *files : trusted_).certificate_file;
  options.key_file = (files ? *files : trusted_).key_file;
  std::string error;
  server_ = collector::HttpsServer::Start(
      options,
      [this, reply = std::move(reply)](const collector::HttpRequest& request) {
        {
          // Held only for the append: `reply` runs unlocked, so it may take its time or call
          // Requests() itself.
          std::lock_guard<std::mutex> lock(requests_mutex_);
          requests_.push_back(request);
        }
        return reply(request);
      },
      &error);
  ASSERT_NE(server_, nullptr) << error;
}

std::vector<collector::HttpRequest> LoopbackHttpsTest::Requests() {
  std::lock_guard<std::mutex> lock(requests_mutex_);
  return requests_;
}

}  // namespace mv_testing
