/*
 * Exercises the HTTP client layer from outside, through its handle calls, against peers on the
 * loopback interface. A typical test starts a server whose handler shapes the reply, runs one
 * exchange through Perform, and compares the returned Exchange with the requests the server
 * logged. Certificates are made once for the suite, while the session is per test and opened on
 * first use. The CA file is named by an environment variable that OpenSession reads, so a test
 * that changes the environment has to do so before it opens a session. Tests that need a
 * misbehaving peer use a bare socket, and those that could hang or kill the process run the risky
 * part in a child.
 */
#include "platform/http/internet.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/last_error.h"
#include "testing/fresh_process.h"
#include "testing/loopback_https.h"
#include "testing/temp_dir.h"
#include "tools/collector/https_server.h"
#include "tools/collector/test_certificates.h"

namespace platform::http {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

// What one request through the layer gave back.
struct Exchange {
  // SendRequest succeeded, which means that the response headers arrived. It says nothing about
  // the body: a transfer that breaks off later has sent true and error non-zero.
  bool sent = false;
  uint32_t error = 0;  // of the first failed call
  // Stays 0 when the request could not be sent, since it is queried only after a successful
  // SendRequest.
  uint32_t status = 0;
  std::vector<std::string> raw_lines;
  // What was read before the end or the failure, so a broken transfer leaves its first part here.
  std::string body;
  // Set only when a read succeeds with zero bytes, the layer's sign for the end of the body.
  bool body_complete = false;
};

// Describes one request. The defaults make an empty-bodied POST over TLS, so a test that passes {}
// needs a TLS server on the other side.
struct RequestSpec {
  std::string verb = "POST";
  std::string object = "/log?hasfast=true";
  // Complete header lines separated by CRLF, handed over as one block. When empty,
  // AddRequestHeaders is not called at all.
  std::string headers;
  std::string body;
  bool secure = true;
  uint32_t receive_timeout = 0;  // 0: leave the session's
  // Borrowed, not owned: the flag has to outlive the Perform call that uses it.
  const std::atomic<bool>* cancel = nullptr;
  // Size of the buffer and of each ReadFile request. Small values force a body through many reads.
  uint32_t read_size = 4096;
};

// The raw-headers block split at its NULs, up to the first empty string.
std::vector<std::string> SplitRawHeaders(const std::vector<char>& block) {
  // For the bytes "ab\0c\0\0" the position goes 0, 3, 5: "ab" and "c" are taken, and the NUL at 5
  // ends the loop. Each line must be NUL-terminated inside the block, because the string
  // constructor reads on until it finds one.
  std::vector<std::string> lines;
  for (size_t at = 0; at < block.size() && block[at] != '\0';) {
    std::string line(&block[at]);
    at += line.size() + 1;
    lines.push_back(line);
  }
  return lines;
}

// Runs one request from Connect to the last ReadFile and closes the handles it opened, but not the
// session. It stops at the first failing step and records that step's error. The checks inside are
// EXPECT, not ASSERT, because gtest's fatal assertions work only in functions that return void.
Exchange Perform(InternetHandle session, uint16_t port, const RequestSpec& spec,
                 const std::string& host = "127.0.0.1") {
  Exchange result;
  InternetHandle connection = Connect(session, host, port, kServiceHttp, 0);
  if (connection == nullptr) {
    // The error is read straight after the failing call, before another call can replace it.
    result.error = GetLastError();
    return result;
  }
  InternetHandle request = OpenRequest(connection, spec.verb, spec.object,
                                       0x84400200 | (spec.secure ? kFlagSecure : 0), spec.cancel);
  if (request == nullptr) {
    result.error = GetLastError();
    // No request handle exists on this path, so the connection is all there is to release. The
    // error was saved first because closing is a layer call too.
    CloseHandle(connection);
    return result;
  }
  if (!spec.headers.empty()) {
    EXPECT_TRUE(AddRequestHeaders(request, spec.headers, kAddRequestFlagAdd));
  }
  const uint32_t one = 1;
  // Turns on decoding of compressed bodies for this request; CompressedBodiesAreDecoded depends on
  // it.
  EXPECT_TRUE(SetOption(request, kOptionHttpDecoding, &one, 4));
  if (spec.receive_timeout != 0) {
    EXPECT_TRUE(SetOption(request, kOptionReceiveTimeout, &spec.receive_timeout, 4));
  }
  result.sent = SendRequest(request, spec.body.data(), static_cast<uint32_t>(spec.body.size()));
  if (!result.sent) {
    result.error = GetLastError();
  } else {
    // The size goes in as the capacity of the output, four bytes for a uint32_t.
    uint32_t size = 4;
    EXPECT_TRUE(QueryInfo(request, kQueryStatusCode | kQueryFlagNumber, &result.status, &size));
    uint32_t needed = 0;
    // First of two calls: with no buffer the query must fail and report the size it needs, which
    // then sizes the block for the second call.
    EXPECT_FALSE(QueryInfo(request, kQueryRawHeaders, nullptr, &needed));
    EXPECT_EQ(GetLastError(), kErrorInsufficientBuffer);
    std::vector<char> block(needed);
    uint32_t length = needed;
    EXPECT_TRUE(QueryInfo(request, kQueryRawHeaders, block.data(), &length));
    // The two sizes differ by one on purpose: the failing call counts the terminating NUL, the
    // successful one leaves it out.
    EXPECT_EQ(length + 1, needed);
    result.raw_lines = SplitRawHeaders(block);
    std::vector<char> buffer(spec.read_size);
    for (;;) {
      uint32_t read = 0;
      if (!ReadFile(request, buffer.data(), spec.read_size, &read)) {
        // The bytes appended so far stay in the result, so a test can check how much arrived
        // before the failure.
        result.error = GetLastError();
        break;
      }
      // Success with zero bytes is the end of the body, not an error. Without this test the loop
      // would never finish on a good transfer.
      if (read == 0) {
        result.body_complete = true;
        break;
      }
      result.body.append(buffer.data(), read);
    }
  }
  EXPECT_TRUE(CloseHandle(request));
  EXPECT_TRUE(CloseHandle(connection));
  return result;
}

// Adds to the loopback fixture a second CA with a certificate for another host, a trust file that
// holds both CAs, and the lazily opened session.
class InternetTest : public mv_testing::LoopbackHttpsTest {
 protected:
  // Hides the base version, so it has to call it first: the folder and the loopback certificates
  // used below come from there.
  static void SetUpTestSuite() {
    LoopbackHttpsTest::SetUpTestSuite();
    // A fatal assertion leaves only the function it is in, so a failure in the base set-up must be
    // checked for here before its results are used.
    if (HasFatalFailure()) return;
    std::string error;
    ASSERT_TRUE(collector::MakeTestCertificates(
        folder_->path(), "elsewhere", "DNS:collector.elsewhere.example", &elsewhere_, &error))
        << error;
    // One trust file with two CAs: the loopback one and the one that signed
    // a certificate for another host.
    trust_file_ = folder_->Join("trust.pem");
    // PEM files can simply be joined. With this CA trusted as well, the other host's certificate
    // chains correctly and can fail on its name alone.
    ASSERT_TRUE(mv_testing::WriteFile(trust_file_, mv_testing::ReadFile(trusted_.ca_file) +
                                                       mv_testing::ReadFile(elsewhere_.ca_file)));
  }

  // The variable is set again for each test because some tests point it elsewhere or remove it,
  // and a session picks it up when it opens.
  void SetUp() override {
    LoopbackHttpsTest::SetUp();
    setenv("DRAVOLK_CA_FILE", trust_file_.c_str(), 1);
  }
  void TearDown() override {
    LoopbackHttpsTest::TearDown();
    // A test that closes the session itself must set session_ to null, or it would be closed a
    // second time here.
    if (session_ != nullptr) CloseHandle(session_);
    // Fault injection is not tied to a session, so a fault that was armed but never reached must
    // not carry over into the next test.
    ClearFaultsForTesting();
  }

  // Opens the session on the first call and returns the same one afterwards. This leaves a test
  // free to change the environment beforehand, as the proxy test and the CA file test do.
  InternetHandle Session() {
    if (session_ == nullptr) session_ = OpenSession("Yarl Network Agent", kOpenTypePreconfig);
    return session_;
  }

  // A reply with a marker header, which lets a test see that server headers reach the raw-header
  // block.
  static collector::HttpReply Ok(std::string body) {
    collector::HttpReply reply;
    reply.headers = {{"X-Collector", "yes"}};
    reply.body = std::move(body);
    return reply;
  }

  static collector::CertificateFiles elsewhere_;
  static std::string trust_file_;

  InternetHandle session_ = nullptr;
};

collector::CertificateFiles InternetTest::elsewhere_;
std::string InternetTest::trust_file_;

TEST_F(InternetTest, PostOverTlsSendsOnlyItsOwnHeadersAndReadsTheReply) {
  StartServer([](const collector::HttpRequest&) { return Ok("accepted"); });
  RequestSpec spec;
  spec.headers = "Authorization: Bearer abc\r\nX-Empty:\r\n";
  // The length is given because the body holds a NUL that would otherwise end it: three control
  // bytes and the eight of " payload" make 11, the Content-Length expected below.
  spec.body = std::string("\x01\x00\xff payload", 11);
  const Exchange exchange = Perform(Session(), server_->port(), spec);
  ASSERT_TRUE(exchange.sent) << exchange.error;
  EXPECT_EQ(exchange.status, 200u);
  EXPECT_EQ(exchange.body, "accepted");
  EXPECT_TRUE(exchange.body_complete);
  ASSERT_GE(exchange.raw_lines.size(), 3u);
  EXPECT_EQ(exchange.raw_lines[0], "HTTP/1.1 200 OK");
  EXPECT_THAT(exchange.raw_lines, ::testing::Contains("X-Collector: yes"));
  // The length of "accepted".
  EXPECT_THAT(exchange.raw_lines, ::testing::Contains("Content-Length: 8"));

  const auto requests = Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/log?hasfast=true");
  EXPECT_EQ(requests[0].version, "HTTP/1.1");
  EXPECT_EQ(requests[0].body, spec.body);
  const std::string host = "127.0.0.1:" + std::to_string(server_->port());
  // The match is exact apart from order, so a header the layer added on its own, such as Accept or
  // Content-Type, would fail the test. X-Empty must arrive with an empty value instead of being
  // dropped.
  EXPECT_THAT(
      requests[0].headers,
      UnorderedElementsAre(Pair("Host", host), Pair("User-Agent", "Yarl Network Agent"),
                           Pair("Accept-Encoding", "gzip, deflate"), Pair("Content-Length", "11"),
                           Pair("Authorization", "Bearer abc"), Pair("X-Empty", "")));
}

TEST_F(InternetTest, VerbsCarryABodyOnlyWhenGiven) {
  StartServer([](const collector::HttpRequest&) { return Ok(""); });
  for (const char* verb : {"GET", "DELETE", "PUT"}) {
    RequestSpec spec;
    spec.verb = verb;
    spec.body = std::string(verb) == "PUT" ? "put body" : "";
    EXPECT_TRUE(Perform(Session(), server_->port(), spec).sent) << verb;
  }
  const auto requests = Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "GET");
  // A GET without a body must not announce one, not even of length zero.
  EXPECT_EQ(requests[0].Header("Content-Length"), nullptr);
  EXPECT_EQ(requests[1].method, "DELETE");
  EXPECT_EQ(requests[1].body, "");
  EXPECT_EQ(requests[2].method, "PUT");
  EXPECT_EQ(requests[2].body, "put body");
  EXPECT_EQ(requests[2].Header("Content-Type"), nullptr);
}

// Perform closes its request and connection handles each time, so a socket that survives from one
// call to the next can only be held by the session.
TEST_F(InternetTest, RequestsInARowReuseTheSessionsConnection) {
  StartServer([](const collector::HttpRequest&) { return Ok("ok"); });
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Perform(Session(), server_->port(), {}).sent);
  const auto requests = Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(server_->connections_accepted(), 1);
  // Counted from 1: the third request is the third on the same connection.
  EXPECT_EQ(requests[2].request_on_connection, 3);
}

TEST_F(InternetTest, AKeptConnectionTheServerDroppedIsReplacedUnnoticed) {
  StartServer([](const collector::HttpRequest&) {
    collector::HttpReply reply = Ok("once");
    reply.close_silently_after = true;
    return reply;
  });
  for (int i = 0; i < 6; ++i) {
    const Exchange exchange = Perform(Session(), server_->port(), {});
    ASSERT_TRUE(exchange.sent) << i << ": " << exchange.error;
    EXPECT_EQ(exchange.body, "once");
    // Every other time the close reaches the client first; otherwise the
    // request goes out on the closing connection and is retried.
    if (i % 2 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Each request ends up on a fresh connection. Six logged requests also show that a retry does
  // not deliver a POST twice.
  EXPECT_EQ(server_->connections_accepted(), 6);
  EXPECT_EQ(Requests().size(), 6u);
}

// The server sends an interim 100 response before the real 201. The status, the header lines and
// the body must all come from the second; X-Interim must not show up.
TEST_F(InternetTest, RawHeadersAreTheFinalResponsesOnly) {
  StartServer([](const collector::HttpRequest&) {
    collector::HttpReply reply;
    reply.raw =
        "HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n"
        "HTTP/1.1 201 Created\r\nX-Final: 2\r\nContent-Length: 2\r\n\r\nhi";
    return reply;
  });
  const Exchange exchange = Perform(Session(), server_->port(), {});
  ASSERT_TRUE(exchange.sent);
  EXPECT_EQ(exchange.status, 201u);
  EXPECT_THAT(exchange.raw_lines,
              ElementsAre("HTTP/1.1 201 Created", "X-Final: 2", "Content-Length: 2"));
  EXPECT_EQ(exchange.body, "hi");
}

TEST_F(InternetTest, RedirectsAreNotFollowed) {
  StartServer([](const collector::HttpRequest&) {
    collector::HttpReply reply;
    reply.status = 302;
    // Nothing useful is at this address: if the layer followed it, the caller would not get the
    // 302 that is expected below.
    reply.headers = {{"Location", "https://127.0.0.1:1/elsewhere"}};
    return reply;
  });
  const Exchange exchange = Perform(Session(), server_->port(), {});
  ASSERT_TRUE(exchange.sent);
  EXPECT_EQ(exchange.status, 302u);
  EXPECT_EQ(Requests().size(), 1u);
}

// Drives the handles directly, because Perform closes its request before a test could put further
// queries to it.
TEST_F(InternetTest, ContentLengthQueryAndItsAbsence) {
  StartServer([](const collector::HttpRequest& request) {
    collector::HttpReply reply = Ok("0123456789");
    reply.send_content_length = request.target != "/none";
    return reply;
  });
  InternetHandle connection = Connect(Session(), "127.0.0.1", server_->port(), kServiceHttp, 0);
  for (const char* object : {"/ten", "/none"}) {
    InternetHandle request = OpenRequest(connection, "GET", object, kFlagSecure, nullptr);
    ASSERT_TRUE(SendRequest(request, nullptr, 0));
    // A marker value that shows whether the query wrote anything: a failed query must leave it as
    // it is.
    uint32_t length = 0xFFFFFFFF;
    uint32_t size = 4;
    if (std::string(object) == "/ten") {
      EXPECT_TRUE(QueryInfo(request, kQueryContentLength | kQueryFlagNumber, &length, &size));
      EXPECT_EQ(length, 10u);
    } else {
      EXPECT_FALSE(QueryInfo(request, kQueryContentLength | kQueryFlagNumber, &length, &size));
      EXPECT_EQ(GetLastError(), kErrorHttpHeaderNotFound);
      EXPECT_EQ(length, 0xFFFFFFFFu);
    }
    char small[3];
    uint32_t small_size = sizeof(small);
    EXPECT_FALSE(QueryInfo(request, kQueryRawHeaders, small, &small_size));
    EXPECT_EQ(GetLastError(), kErrorInsufficientBuffer);
    // The failing call replaces the capacity of 3 with the size needed, even when a buffer was
    // given.
    EXPECT_GT(small_size, 3u);
    CloseHandle(request);
  }
  CloseHandle(connection);
}

TEST_F(InternetTest, CompressedBodiesAreDecoded) {
  std::string plain(5000, 'z');
  std::string packed(6000, '\0');
  z_stream stream{};
  // For zlib, 15 is the largest window and adding 16 selects the gzip wrapper, which matches the
  // Content-Encoding sent below.
  ASSERT_EQ(deflateInit2(&stream, 9, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  stream.next_in = reinterpret_cast<Bytef*>(plain.data());
  stream.avail_in = static_cast<uInt>(plain.size());
  stream.next_out = reinterpret_cast<Bytef*>(packed.data());
  stream.avail_out = static_cast<uInt>(packed.size());
  // The output buffer is larger than the input, and a run of one letter packs tightly, so one call
  // finishes the stream. total_out then gives the true length.
  ASSERT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  packed.resize(stream.total_out);
  deflateEnd(&stream);
  StartServer([packed](const collector::HttpRequest&) {
    collector::HttpReply reply = Ok(packed);
    reply.headers.emplace_back("Content-Encoding", "gzip");
    return reply;
  });
  const Exchange exchange = Perform(Session(), server_->port(), {});
  ASSERT_TRUE(exchange.sent);
  EXPECT_EQ(exchange.body, plain);
}

TEST_F(InternetTest, LargeBodiesStreamThroughSmallReads) {
  std::string big(3 << 20, '\0');
  // The value i * 7 alone repeats every 256 bytes, so a lost or swapped block could go unnoticed.
  // Adding i >> 12 shifts the pattern by one per 4096 bytes: byte 0 is 0, byte 4096 is 1.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + (i >> 12));
  StartServer([big](const collector::HttpRequest&) { return Ok(big); });
  RequestSpec spec;
  spec.body = big;
  spec.read_size = 2048;
  const Exchange exchange = Perform(Session(), server_->port(), spec);
  ASSERT_TRUE(exchange.sent);
  // Compared outside EXPECT_EQ, which would print both 3 MiB strings on a failure.
  EXPECT_TRUE(exchange.body == big);
  EXPECT_TRUE(Requests().at(0).body == big);
}

TEST_F(InternetTest, TlsFollowsTheSecureFlagNotThePort) {
  StartServer([](const collector::HttpRequest&) { return Ok("plain"); }, /*tls=*/false);
  RequestSpec spec;
  spec.secure = false;
  EXPECT_TRUE(Perform(Session(), server_->port(), spec).sent);
  spec.secure = true;  // TLS to a plain server fails; nothing goes out in the clear
  // Same session, host and port as the plain request before it, so a connection kept from that one
  // must not serve this one.
  const Exchange exchange = Perform(Session(), server_->port(), spec);
  EXPECT_FALSE(exchange.sent);
  EXPECT_EQ(exchange.error, kErrorInternetSecurityChannelError);
  EXPECT_EQ(Requests().size(), 1u);
  server_->Stop();
  // Plain HTTP to a TLS server fails as well.
  StartServer([](const collector::HttpRequest&) { return Ok("tls"); });
  spec.secure = false;
  EXPECT_EQ(Perform(Session(), server_->port(), spec).error, kErrorHttpInvalidServerResponse);
  // Still the one plain request from the first server: the log outlasts the restart, and neither
  // mismatched attempt reached a handler.
  EXPECT_EQ(Requests().size(), 1u);
}

// Each case breaks one part of verification. The first server's CA is not in the trust file; the
// second's is, but its certificate names another host; the third passes and shows that the
// certificate also covers localhost.
TEST_F(InternetTest, CertificatesAreAlwaysVerified) {
  struct Case {
    const char* name;
    const collector::CertificateFiles* files;
    std::string host;
    uint32_t error;
  };
  const Case cases[] = {
      {"untrusted CA", &untrusted_, "127.0.0.1", kErrorInternetInvalidCa},
      {"other host name", &elsewhere_, "127.0.0.1", kErrorInternetSecCertCnInvalid},
      {"trusted, by name", &trusted_, "localhost", 0},
  };
  for (const Case& c : cases) {
    StartServer([](const collector::HttpRequest&) { return Ok("x"); }, true, c.files);
    const Exchange exchange = Perform(Session(), server_->port(), {}, c.host);
    EXPECT_EQ(exchange.sent, c.error == 0) << c.name;
    EXPECT_EQ(exchange.error, c.error) << c.name;
    server_->Stop();
  }
  // Only the accepted case got as far as sending a request; the refused ones ended in the
  // handshake.
  EXPECT_EQ(Requests().size(), 1u);
}

// A CA file that cannot be read fails every TLS request of the session, at
// once and whatever it is: a FIFO (whose open or read would wait for a
// writer for ever), a device that never ends, a folder, a file too large to
// be a bundle. Each case runs in a child that a regression would hang or
// fill, so that it fails on the time-out instead.
TEST_F(InternetTest, AnUnreadableCaFileFailsTlsRequestsAtOnce) {
  StartServer([](const collector::HttpRequest&) { return Ok("x"); });
  const std::string large = folder_->Join("large.pem");
  ASSERT_TRUE(mv_testing::WriteFile(large, ""));
  // One byte over the limit: 4 << 20 is 4194304, the number in the expected text. truncate extends
  // the file without writing that much data.
  ASSERT_EQ(truncate(large.c_str(), (off_t{4} << 20) + 1), 0);
  const std::string fifo = folder_->Join("fifo.pem");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string problem;  // CaFileProblem's text
  };
  const Case cases[] = {
      {folder_->Join("missing.pem"), "cannot be read: No such file or directory"},
      {fifo, "cannot be read: it is a FIFO, not a regular file"},
      {"/dev/zero", "cannot be read: it is a character device, not a regular file"},
      {folder_->path(), "cannot be read: it is a folder, not a regular file"},
      {large, "cannot be read: it is larger than 4194304 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    mv_testing::ProcessOptions options;
    options.timeout = std::chrono::seconds(20);
    const mv_testing::ProcessResult result = mv_testing::RunInChildProcess(
        [&] {
          // Exit code 1 marks a wrong message. A hang appears as a time-out, so the two kinds of
          // failure can be told apart.
          if (CaFileProblem(c.path.c_str()) != c.problem) return 1;
          setenv("DRAVOLK_CA_FILE", c.path.c_str(), 1);
          CloseHandle(OpenSession("Yarl Network Agent", kOpenTypePreconfig));  // reads the file
          return 0;
        },
        options);
    EXPECT_FALSE(result.timed_out);
    ASSERT_EQ(result.exit_code, 0) << result.stderr_text;
    // Safe here, now that the child came back.
    setenv("DRAVOLK_CA_FILE", c.path.c_str(), 1);
    // A session of its own for each case, because Session() would keep the file it was opened
    // with.
    InternetHandle session = OpenSession("Yarl Network Agent", kOpenTypePreconfig);
    const Exchange exchange = Perform(session, server_->port(), {});
    CloseHandle(session);
    EXPECT_FALSE(exchange.sent);
    EXPECT_EQ(exchange.error, kErrorInternetSecurityChannelError);
  }
  // Without the setting the system store alone does not know the test CA.
  unsetenv("DRAVOLK_CA_FILE");
  // First use of Session() in this test, so it opens without the variable. The error differs from
  // the one above: an unknown CA is not the same as a CA file that cannot be used.
  EXPECT_EQ(Perform(Session(), server_->port(), {}).error, kErrorInternetInvalidCa);
  EXPECT_TRUE(Requests().empty());
}

// The trust store is made once per process and CA file and shared between
// sessions: each session still trusts exactly the system's CAs and its own
// file's, also while sessions with other files are open.
TEST_F(InternetTest, EachSessionTrustsItsOwnCaFileBesideTheSharedStore) {
  const std::string empty_file = folder_->Join("empty.pem");
  ASSERT_TRUE(mv_testing::WriteFile(empty_file, ""));
  struct Case {
    const char* name;
    std::string ca_file;
    const collector::CertificateFiles* server;
    uint32_t error;
  };
  // The cases switch between two CA files and come back to the first, so a store wrongly reused
  // for another file would accept or refuse the wrong server. An empty file gives the error of an
  // unusable file, not that of an unknown CA.
  const Case cases[] = {
      {"own CA", trusted_.ca_file, &trusted_, 0},
      {"another file's CA", untrusted_.ca_file, &trusted_, kErrorInternetInvalidCa},
      {"that file's own CA", untrusted_.ca_file, &untrusted_, 0},
      {"first file again", trusted_.ca_file, &untrusted_, kErrorInternetInvalidCa},
      {"a file with no certificate", empty_file, &trusted_, kErrorInternetSecurityChannelError},
  };
  // Every session stays open until the end, so that stores of different
  // files are in use at once.
  std::vector<InternetHandle> sessions;
  for (const Case& c : cases) {
    setenv("DRAVOLK_CA_FILE", c.ca_file.c_str(), 1);
    sessions.push_back(OpenSession("Yarl Network Agent", kOpenTypePreconfig));
    StartServer([](const collector::HttpRequest&) { return Ok("x"); }, true, c.server);
    const Exchange exchange = Perform(sessions.back(), server_->port(), {});
    EXPECT_EQ(exchange.error, c.error) << c.name;
    // An older session keeps its own trust after newer ones opened.
    EXPECT_EQ(Perform(sessions.front(), server_->port(), {}).error,
              c.server == &trusted_ ? 0u : kErrorInternetInvalidCa)
        << c.name;
    server_->Stop();
  }
  for (InternetHandle session : sessions) EXPECT_TRUE(CloseHandle(session));
}

// Every socket the layer makes is close-on-exec, also those the session
// keeps for the next request (a program the host starts inherits none);
// closing the session closes them.
TEST_F(InternetTest, SocketsAreCloseOnExecAndGoWithTheSession) {
  StartServer([](const collector::HttpRequest&) { return Ok("x"); });
  // The client's sockets: all but the server's own (listening and accepted
  // on its port).
  const auto client_sockets = [this] {
    std::vector<int> sockets;
    // Starts after the three standard descriptors. Numbers that are not open fail fstat and are
    // skipped.
    for (int fd = 3; fd < 1024; ++fd) {
      struct stat info;
      if (fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode)) continue;
      sockaddr_in local{};
      // Client and server share this process, so their sockets have to be told apart. The server's
      // sockets have its port as their local port; a client socket has it only as the remote one.
      socklen_t length = sizeof(local);
      if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
          local.sin_family == AF_INET && ntohs(local.sin_port) == server_->port()) {
        continue;
      }
      sockets.push_back(fd);
    }
    return sockets;
  };
  // Taken before the session exists. Sockets already open at this point do not count as the
  // layer's.
  const std::vector<int> before = client_sockets();
  ASSERT_EQ(Perform(Session(), server_->port(), {}).status, 200u);
  std::vector<int> made;
  for (int fd : client_sockets()) {
    if (std::find(before.begin(), before.end(), fd) == before.end()) made.push_back(fd);
  }
  EXPECT_EQ(made.size(), 3u);  // the connection and the transfer's wake-up pair
  for (int fd : made) EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "descriptor " << fd;
  CloseHandle(session_);
  session_ = nullptr;
  // Equal lists mean that the kept connection and the wake-up pair are both gone.
  EXPECT_EQ(client_sockets(), before);
}

TEST_F(InternetTest, TransferFailuresHaveTheirCodes) {
  // A port nobody listens on.
  const int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  socklen_t length = sizeof(address);
  getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  close(probe);
  EXPECT_EQ(Perform(Session(), ntohs(address.sin_port), {}).error, kErrorInternetCannotConnect);

  StartServer([](const collector::HttpRequest& request) {
    collector::HttpReply reply = Ok(std::string(1000, 'b'));
    if (request.target == "/nothing") reply.close_without_reply = true;
    // The headers promise 1000 bytes but the connection closes after 400, so SendRequest succeeds
    // and the failure comes from ReadFile.
    if (request.target == "/half") reply.body_bytes_before_close = 400;
    return reply;
  });
  RequestSpec nothing;
  nothing.object = "/nothing";
  EXPECT_EQ(Perform(Session(), server_->port(), nothing).error, kErrorHttpInvalidServerResponse);

  RequestSpec half;
  half.object = "/half";
  const Exchange exchange = Perform(Session(), server_->port(), half);
  ASSERT_TRUE(exchange.sent);
  EXPECT_EQ(exchange.status, 200u);
  EXPECT_FALSE(exchange.body_complete);
  EXPECT_NE(exchange.error, 0u);
  EXPECT_EQ(exchange.body.size(), 400u);  // what came, then the failure
}

// The limit has to work in both places a transfer can stall: in SendRequest while waiting for
// headers, and in ReadFile halfway through a body.
TEST_F(InternetTest, IdleLimitsEndStalledTransfers) {
  StartServer([this](const collector::HttpRequest& request) {
    collector::HttpReply reply = Ok(std::string(1000, 's'));
    // Holds the handler until the server is stopped, so the client's own limit has to end the
    // call.
    if (request.target == "/no-reply") server_->SleepUnlessStopped(-1);
    if (request.target == "/stall-body") {
      reply.stall_after_headers = true;
      reply.body_bytes_before_close = 100;
    }
    return reply;
  });
  RequestSpec no_reply;
  no_reply.object = "/no-reply";
  no_reply.receive_timeout = 1000;
  EXPECT_EQ(Perform(Session(), server_->port(), no_reply).error, kErrorInternetTimeout);

  RequestSpec stall;
  stall.object = "/stall-body";
  stall.receive_timeout = 1000;
  const Exchange exchange = Perform(Session(), server_->port(), stall);
  ASSERT_TRUE(exchange.sent);
  EXPECT_EQ(exchange.error, kErrorInternetTimeout);
  // The bytes that came before the stall are still delivered; the time-out is reported after them.
  EXPECT_EQ(exchange.body.size(), 100u);
}

TEST_F(InternetTest, ConnectTimeoutCoversTheTlsHandshake) {
  // A listener that never accepts: the kernel completes the TCP handshake,
  // nobody answers the TLS one.
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(listen(listener, 8), 0);
  socklen_t length = sizeof(address);
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  // Set on the session, from which Perform's request takes it. The expected error is a time-out,
  // not a refused connection, because TCP itself does connect.
  const uint32_t connect_timeout = 300;
  ASSERT_TRUE(SetOption(Session(), kOptionConnectTimeout, &connect_timeout, 4));
  EXPECT_EQ(Perform(Session(), ntohs(address.sin_port), {}).error, kErrorInternetTimeout);
  close(listener);
}

TEST_F(InternetTest, ACancelFlagEndsABlockedCallPromptly) {
  std::atomic<bool> cancel{false};
  StartServer([this](const collector::HttpRequest& request) {
    collector::HttpReply reply = Ok(std::string(1000, 'c'));
    if (request.target == "/hold") server_->SleepUnlessStopped(-1);
    reply.stall_after_headers = true;
    reply.body_bytes_before_close = 10;
    return reply;
  });
  // No time-outs at all: only the flag can end these calls.
  const uint32_t no_limit = 0xFFFFFFFF;
  ASSERT_TRUE(SetOption(Session(), kOptionReceiveTimeout, &no_limit, 4));
  // The first object blocks SendRequest and the second blocks ReadFile after 10 bytes, so both
  // waits are shown to watch the flag.
  for (const char* object : {"/hold", "/stall-in-body"}) {
    // Reset before the request is opened, or the second round would start out cancelled.
    cancel = false;
    std::thread canceller([&cancel] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      cancel = true;
    });
    RequestSpec spec;
    spec.object = object;
    spec.cancel = &cancel;
    const Exchange exchange = Perform(Session(), server_->port(), spec);
    // The thread writes to the flag by reference, so it must be finished before the next round
    // resets it.
    canceller.join();
    EXPECT_EQ(exchange.error, kErrorInternetOperationCancelled) << object;
  }
}

TEST_F(InternetTest, ProxiesComeFromTheEnvironmentAndTunnelsCarryNoRequestHeaders) {
  StartServer(
      [](const collector::HttpRequest& request) {
        collector::HttpReply reply = Ok("via proxy");
        // Refusing the tunnel is enough: the test looks at what the CONNECT request carries, not
        // at what would pass through it.
        if (request.method == "CONNECT") reply.status = 403;
        return reply;
      },
      /*tls=*/false);
  const std::string proxy = "http://127.0.0.1:" + std::to_string(server_->port());
  // Both variables are set before the first Session() call below.
  setenv("http_proxy", proxy.c_str(), 1);
  setenv("https_proxy", proxy.c_str(), 1);
  RequestSpec plain;
  plain.secure = false;
  plain.headers = "Authorization: Bearer plain";
  const Exchange via_proxy = Perform(Session(), 9, plain, "collector.example");
  EXPECT_TRUE(via_proxy.sent);
  EXPECT_EQ(via_proxy.body, "via proxy");
  RequestSpec secure;
  secure.headers = "Authorization: Bearer secret";
  EXPECT_FALSE(Perform(Session(), 443, secure, "collector.example").sent);

  const auto requests = Requests();
  ASSERT_EQ(requests.size(), 2u);
  // A proxy gets the absolute URL in the request line, which is also why the made-up host name
  // need not resolve.
  EXPECT_EQ(requests[0].target, "http://collector.example:9/log?hasfast=true");
  EXPECT_EQ(requests[1].method, "CONNECT");
  EXPECT_EQ(requests[1].target, "collector.example:443");
  // The header was meant for the server behind the tunnel; in the CONNECT request the proxy could
  // read it.
  EXPECT_EQ(requests[1].Header("Authorization"), nullptr);

  // A direct session ignores the environment.
  InternetHandle direct = OpenSession("agent", kOpenTypeDirect);
  // With the proxy this would have succeeded as above. Failing to connect to port 9 shows that the
  // session went to the host itself.
  EXPECT_EQ(Perform(direct, 9, plain, "127.0.0.1").error, kErrorInternetCannotConnect);
  CloseHandle(direct);
}

TEST_F(InternetTest, BadArgumentsAreRefused) {
  InternetHandle session = Session();
  struct HostCase {
    const char* host;
    uint16_t port;
    uint32_t error;
  };
  for (const HostCase& c :
       std::initializer_list<HostCase>{{"", 443, kErrorInternetInvalidUrl},
                                       {"evil.example/path", 443, kErrorInternetInvalidUrl},
                                       {"user@host", 443, kErrorInternetInvalidUrl},
                                       {"host\r\nX: y", 443, kErrorInternetInvalidUrl},
                                       {"[::1", 443, kErrorInternetInvalidUrl},
                                       {"host", 0, kErrorInvalidParameter}}) {
    EXPECT_EQ(Connect(session, c.host, c.port, kServiceHttp, 0), nullptr) << c.host;
    EXPECT_EQ(GetLastError(), c.error) << c.host;
  }
  // An IPv6 address is accepted in brackets. Connect succeeds although this test starts no server,
  // so it does not contact the host.
  InternetHandle connection = Connect(session, "[::1]", 8443, kServiceHttp, 0);
  ASSERT_NE(connection, nullptr);
  // An object has to start with a slash and contain no space or line break, either of which would
  // alter the request line or add a header.
  for (const char* object : {"", "relative", "/a b", "/a\r\nHost: x"}) {
    EXPECT_EQ(OpenRequest(connection, "GET", object, 0, nullptr), nullptr) << object;
    EXPECT_EQ(GetLastError(), kErrorInternetInvalidUrl);
  }
  // A bad verb is reported as a bad parameter, not as a bad URL.
  EXPECT_EQ(OpenRequest(connection, "GE T", "/", 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), kErrorInvalidParameter);

  InternetHandle request = OpenRequest(connection, "POST", "/", 0, nullptr);
  ASSERT_NE(request, nullptr);
  for (const char* headers :
       {"X-A: 1\nX-B: 2", "X-A: 1\r\nBad Name: 2", "NoColon", "X-A: a\rb", ": empty name"}) {
    // One bad line refuses the call, even when the line before it is valid. A lone CR or LF does
    // not count as a separator.
    EXPECT_FALSE(AddRequestHeaders(request, headers, kAddRequestFlagAdd)) << headers;
    EXPECT_EQ(GetLastError(), kErrorHttpInvalidHeader);
  }
  // The explicit length of 8 keeps the NUL and the "b" after it; a plain literal would stop at
  // "X-A: a" and be valid.
  EXPECT_FALSE(AddRequestHeaders(request, std::string("X-A: a\0b", 8), kAddRequestFlagAdd));
  uint32_t status = 0, size = 4;
  EXPECT_FALSE(QueryInfo(request, kQueryStatusCode | kQueryFlagNumber, &status, &size));
  // Nothing has been sent, so there is no response to query yet.
  EXPECT_EQ(GetLastError(), kErrorInternetIncorrectHandleState);
  EXPECT_FALSE(SetOption(request, 12345, &status, 4));
  EXPECT_EQ(GetLastError(), kErrorInternetInvalidOption);
  // The option is known, but it takes a four-byte value and only two are offered.
  EXPECT_FALSE(SetOption(request, kOptionReceiveTimeout, &status, 2));
  EXPECT_EQ(GetLastError(), kErrorInvalidParameter);
  EXPECT_EQ(Connect(request, "host", 1, kServiceHttp, 0), nullptr);
  EXPECT_EQ(GetLastError(), kErrorInternetIncorrectHandleType);
  EXPECT_FALSE(CloseHandle(nullptr));
  EXPECT_EQ(GetLastError(), kErrorInvalidHandle);
  EXPECT_EQ(OpenSession("agent", 7), nullptr);
  EXPECT_EQ(GetLastError(), kErrorInvalidParameter);

  // Handles may be closed in any order.
  EXPECT_TRUE(CloseHandle(session));
  session_ = nullptr;
  // A closed handle is refused, not used. The connection and request opened under it remain valid
  // handles and still close successfully.
  EXPECT_EQ(Connect(session, "host", 1, kServiceHttp, 0), nullptr);
  EXPECT_TRUE(CloseHandle(connection));
  EXPECT_TRUE(CloseHandle(request));
}

TEST_F(InternetTest, InjectedFaultsFailTheChosenCalls) {
  StartServer([](const collector::HttpRequest&) { return Ok("x"); });
  InjectFaultForTesting(FaultPoint::kOpenSession, 0);
  // A leftover value that shows the injected error is really stored: without that, the check below
  // would find 99 instead of 0.
  SetLastError(99);
  EXPECT_EQ(OpenSession("agent", kOpenTypePreconfig), nullptr);
  EXPECT_EQ(GetLastError(), 0u);
  EXPECT_NE(Session(), nullptr);  // one failure only

  // Skipping one call lets the first read deliver the whole one-byte body. The fault then hits the
  // second read, which would have reported the end.
  InjectFaultForTesting(FaultPoint::kReadFile, kErrorInternetConnectionReset, /*skip=*/1);
  RequestSpec spec;
  spec.read_size = 1;
  const Exchange exchange = Perform(Session(), server_->port(), spec);
  EXPECT_EQ(exchange.body, "x");
  EXPECT_EQ(exchange.error, kErrorInternetConnectionReset);
}

TEST_F(InternetTest, APeerClosingDuringTheUploadDoesNotRaiseSigpipe) {
  // The test runs in two roles. The parent starts itself again with this switch, and the child
  // takes this branch and leaves through exit, never reaching the listener code below.
  if (mv_testing::ChildSwitch() == "client") {
    // The default disposition: a write to the reset socket would end us.
    signal(SIGPIPE, SIG_DFL);
    // A direct session, so that a proxy set in the environment cannot take the peer's place.
    InternetHandle session = OpenSession("agent", kOpenTypeDirect);
    RequestSpec spec;
    spec.secure = false;
    // 32 MiB is far more than the socket buffers take, so the client is still writing when the
    // peer closes.
    spec.body = std::string(32 << 20, 'u');
    const Exchange exchange =
        Perform(session, static_cast<uint16_t>(std::atoi(std::getenv("MV_PEER_PORT"))), spec);
    // 7 means that sending failed with an error, as expected, and 1 that it wrongly succeeded.
    // Death by signal gives neither, which is what the parent checks first.
    std::exit(exchange.sent ? 1 : 7);
  }
  // A peer that reads a little and then closes the connection.
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(listen(listener, 8), 0);
  socklen_t length = sizeof(address);
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  std::thread closer([listener] {
    const int fd = accept(listener, nullptr, nullptr);
    char buffer[4096];
    // Reads at most 4096 bytes. Closing with more data unread makes the kernel reset the
    // connection, so the client's later writes fail.
    [[maybe_unused]] ssize_t n = read(fd, buffer, sizeof(buffer));
    close(fd);
  });
  mv_testing::ProcessOptions options;
  options.set_environment["MV_PEER_PORT"] = std::to_string(ntohs(address.sin_port));
  const auto result = mv_testing::RerunThisTest("client", options);
  // The listener may be closed only after the thread that accepts on it has finished.
  closer.join();
  close(listener);
  EXPECT_TRUE(result.exited) << "signal " << result.signal << "\n" << result.stderr_text;
  EXPECT_EQ(result.exit_code, 7);
}

}  // namespace
}  // namespace platform::http
