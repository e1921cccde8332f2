/*
 * Exercises the collector end to end over loopback TLS, and the crash-report route directly in a
 * child process. The fixture makes certificates, starts a collector that prints into a string
 * stream, and builds a sample upload; Send then plays the client through the platform HTTP layer.
 * The tests compare the reply with what the collector recorded and printed. The crash-route test
 * needs no server: it hands crafted multipart requests to the route under a memory limit and
 * reports its result through the exit code.
 */
#include "tools/collector/collector.h"

#include <cstdlib>
#include <sstream>
#include <string>

#include "crashkit/minidump/crafted_reports_for_testing.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/http/internet.h"
#include "protos/logs/proto/wireless/vistrel/drelm/morvane/morvane_records.pb.h"
#include "testing/fresh_process.h"
#include "testing/memory_limit.h"
#include "testing/temp_dir.h"
#include "tools/collector/crash_route.h"
#include "tools/collector/test_certificates.h"

namespace collector {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace inet = platform::http;

// What the client saw of a reply. The status stays 0 when the request could not be sent, which
// matches no HTTP status and so fails the test's comparison.
struct Answer {
  uint32_t status = 0;
  std::string body;
};

// One request through the platform layer.
Answer Send(uint16_t port, const std::string& verb, const std::string& object,
            const std::string& body) {
  Answer answer;
  inet::InternetHandle session = inet::OpenSession("collector test", inet::kOpenTypeDirect);
  inet::InternetHandle connection =
      inet::Connect(session, "127.0.0.1", port, inet::kServiceHttp, 0);
  // The secure flag fits the fixture, whose collector keeps the default of serving TLS.
  inet::InternetHandle request =
      inet::OpenRequest(connection, verb, object, inet::kFlagSecure, nullptr);
  if (inet::SendRequest(request, body.data(), static_cast<uint32_t>(body.size()))) {
    // The size in bytes of the uint32_t that receives the numeric status.
    uint32_t size = 4;
    inet::QueryInfo(request, inet::kQueryStatusCode | inet::kQueryFlagNumber, &answer.status,
                    &size);
    char buffer[4096];
    uint32_t read = 0;
    // A successful read of zero bytes marks the end of the body, so both the result and the count
    // are tested; longer bodies arrive in pieces of up to 4096 bytes.
    while (inet::ReadFile(request, buffer, sizeof(buffer), &read) && read > 0) {
      answer.body.append(buffer, read);
    }
  }
  // Handles are closed from the innermost outwards, as the request was opened on the connection
  // and the connection on the session.
  inet::CloseHandle(request);
  inet::CloseHandle(connection);
  inet::CloseHandle(session);
  return answer;
}

// Gives each test its own certificates, collector and print stream, so request counts and printed
// text start from nothing.
class LogCollectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(MakeLoopbackCertificates(folder_.path(), "collector", &files_, &error)) << error;
    // The last argument overwrites an earlier value: a former test in this process left the path
    // of a CA in its own temporary folder.
    setenv("DRAVOLK_CA_FILE", files_.ca_file.c_str(), 1);
    LogCollector::Options options;
    options.certificates = files_;
    options.print = &printed_;
    collector_ = LogCollector::Start(options, &error);
    ASSERT_NE(collector_, nullptr) << error;
  }

  // Builds an upload of two events: the first holds a batch of two records and a session id, the
  // second holds bytes that are no batch. This covers both branches of Describe and of the record
  // count in SummaryLine.
  static std::string SampleRequest() {
    wireless_vistrel_drelm_morvane::MorvaneRecordBatch batch;
    batch.add_records()->set_event_code(10001);
    batch.mutable_session_info()->set_session_id("session-1");
    // A sketch state, which the runtime knows as an extension: the bytes of
    // field 113 of the aggregator state.
    auto* sketch =
        batch.add_records()->mutable_event_details()->mutable_statistics()->mutable_kll_sketch();
    sketch->set_type(dist_proc::aggregation::KLL_QUANTILES);
    sketch->set_num_values(1);
    // Written as an unknown field, so the test itself does not name the extension; it prints by
    // name only if the collector's parse knows it. In the bytes, 08 marks field 1 as a varint, and
    // 80 20 gives 0 + (0x20 << 7) = 4096.
    sketch->GetReflection()->MutableUnknownFields(sketch)->AddLengthDelimited(113)->assign(
        "\x08\x80\x20", 3);  // k: 4096
    wireless_vistrel_drelm_drelmlog::LogRequest request;
    request.set_request_time_ms(1700000000000);
    request.set_log_source(wireless_vistrel_drelm_drelmlog::LogSourceEnum::MORVANE_RECORDER);
    request.mutable_client_info()->set_client_type(
        wireless_vistrel_drelm_drelmlog::ClientInfo::MORVANE);
    auto* event = request.add_log_event();
    event->set_event_time_ms(1700000000001);
    event->set_source_extension(batch.SerializeAsString());
    // Twenty characters long, which is the size the printed text must show in place of the
    // content.
    request.set_dorrick_cookie("secret-device-cookie");
    // An event whose extension is not a batch still shows.
    request.add_log_event()->set_source_extension("\xff\x01");
    return request.SerializeAsString();
  }

  // Members are destroyed in reverse order, so the collector, declared last, stops before the
  // stream it prints to and the folder with its certificates go away.
  mv_testing::ScopedTempDir folder_;
  CertificateFiles files_;
  std::ostringstream printed_;
  std::unique_ptr<LogCollector> collector_;
};

TEST_F(LogCollectorTest, DecodesRecordsAndRepliesWithTheScriptedWait) {
  collector_->SetNextRequestWaitMillis(300000);
  const Answer answer = Send(collector_->port(), "POST", "/log?hasfast=true", SampleRequest());
  EXPECT_EQ(answer.status, 200u);
  wireless_vistrel_drelm_drelmlog::LogResponse response;
  ASSERT_TRUE(response.ParseFromString(answer.body));
  EXPECT_EQ(response.next_request_wait_millis(), 300000);

  const auto requests = collector_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  ASSERT_NE(requests[0].log_request, nullptr);
  EXPECT_EQ(requests[0].log_request->log_event_size(), 2);
  const std::string text = LogCollector::Describe(requests[0]);
  // Handle prints before it returns the reply, so once Send has its answer the text is complete
  // and no wait is needed.
  EXPECT_EQ(printed_.str(), text);
  EXPECT_THAT(text, HasSubstr("POST /log?hasfast=true ("));
  EXPECT_THAT(text, HasSubstr("  log_source: MORVANE_RECORDER\n"));
  EXPECT_THAT(text, HasSubstr("  client_info {\n    client_type: MORVANE\n  }\n"));
  // Six spaces before "records" come from the nested indents of Describe. The bracketed name shows
  // that the sketch state was parsed as an extension and not left as an unknown field.
  EXPECT_THAT(text, HasSubstr("    source_extension {\n"
                              "      records {\n"
                              "        event_code: 10001\n"
                              "      }\n"
                              "      records {\n"
                              "        event_details {\n"
                              "          statistics {\n"
                              "            kll_sketch {\n"
                              "              type: KLL_QUANTILES\n"
                              "              num_values: 1\n"
                              "              [dist_proc.aggregation.kll_quantiles_state] {\n"
                              "                k: 4096\n"
                              "              }\n"
                              "            }\n"
                              "          }\n"
                              "        }\n"
                              "      }\n"
                              "      session_info {\n"
                              "        session_id: \"session-1\"\n"
                              "      }\n"
                              "    }\n"));
  // The event that is no batch keeps its raw bytes, in octal escapes: 0xff is 377 and 0x01 is 001.
  EXPECT_THAT(text, HasSubstr("  log_event {\n    source_extension: \"\\377\\001\"\n  }\n"));
  EXPECT_THAT(text, HasSubstr("  dorrick_cookie: <20 bytes>\n"));
  EXPECT_THAT(text, Not(HasSubstr("secret")));
  // The second event counts as an event but adds no records, so the sum is 2 + 0. The body size is
  // matched by a pattern, as it depends on the serialized message.
  EXPECT_THAT(LogCollector::SummaryLine(requests[0], 1, 200, 0.25),
              ::testing::MatchesRegex("request 1: POST /log -> 200, [0-9]+ bytes, at 0.250 s, "
                                      "2 events, 2 records\n"));
}

TEST_F(LogCollectorTest, AnswersWhatIsNotALogRequest) {
  // The low three bits of the first byte, 0xff, give wire type 7, which protobuf does not define,
  // so parsing fails.
  EXPECT_EQ(Send(collector_->port(), "POST", "/log", "\xff\xff garbage").status, 400u);
  EXPECT_EQ(Send(collector_->port(), "GET", "/log", "").status, 405u);
  // The body is a valid LogRequest here, so the path alone causes the 404.
  EXPECT_EQ(Send(collector_->port(), "POST", "/other", SampleRequest()).status, 404u);
  collector_->SetStatus(503);
  EXPECT_EQ(Send(collector_->port(), "POST", "/log", SampleRequest()).status, 503u);
  // Refused requests are recorded too: the 400, 405, 404 and 503 make four.
  ASSERT_EQ(collector_->RequestCount(), 4u);
  EXPECT_THAT(LogCollector::Describe(collector_->Requests()[0]),
              HasSubstr("the body is not a LogRequest"));
}

TEST_F(LogCollectorTest, AScriptReplacesTheReply) {
  collector_->SetScript([](const LogCollector::Received& received) -> std::optional<HttpReply> {
    // The target is compared with its query, so a plain /log falls through to the default reply
    // with status 200.
    if (received.http.target != "/log?scripted") return std::nullopt;
    HttpReply reply;
    reply.status = 401;
    return reply;
  });
  EXPECT_EQ(Send(collector_->port(), "POST", "/log?scripted", SampleRequest()).status, 401u);
  EXPECT_EQ(Send(collector_->port(), "POST", "/log", SampleRequest()).status, 200u);
  // Both requests were counted before their replies came, so this returns without using the second
  // it is given.
  EXPECT_TRUE(collector_->WaitForRequests(2, std::chrono::seconds(1)));
}

// Received reports crafted to make a reader allocate gigabytes, or that are
// no report at all, are kept and printed with what could be read and its
// problems. In a child whose memory is bounded (beyond sanitizer builds).
TEST(CrashReportRouteTest, CraftedReportsAreKeptAndPrintedWithTheirProblems) {
  // The value the function returns comes back as the exit code: 1 to 4 tell which check failed, 0
  // that none did.
  const mv_testing::ProcessResult result = mv_testing::RunInChildProcess([] {
    mv_testing::LimitMemoryGrowth(512);
    std::ostringstream printed;
    // The empty string is also what the collector program passes when no --crash-dir is given.
    CrashReportRoute route({"", &printed});
    std::vector<crashkit::minidump::CraftedReport> reports = crashkit::minidump::CraftedReports();
    // A minidump's four signature bytes with no header behind them, added to the crafted list as
    // the case that cannot be read.
    reports.push_back({"not a report", "MDMP"});
    for (const crashkit::minidump::CraftedReport& report : reports) {
      HttpRequest request;
      request.method = "POST";
      request.target = "/cr/report";
      request.headers = {{"Content-Type", "multipart/form-data; boundary=crafted-boundary"}};
      request.body =
          "--crafted-boundary\r\nContent-Disposition: form-data; name=\"report\"; "
          "filename=\"r.dmp\"\r\n\r\n" +
          report.bytes + "\r\n--crafted-boundary--\r\n";
      // Emptied for each report, so a text found below cannot come from an earlier one.
      printed.str("");
      // Even a report with problems must be accepted with 200; the problems show in the printed
      // text.
      if (route.Handle(request).status != 200) return 1;
      const std::string text = printed.str();
      if (report.name == "not a report") {
        // This report has no annotation to look for, so its own message is expected in place of
        // the problem and annotation lines.
        if (text.find("the report is unreadable: not a minidump") == std::string::npos) return 2;
      } else if (text.find("\nproblem: ") == std::string::npos ||
                 text.find("annotation crafted=" + report.name + "\n") == std::string::npos) {
        return 3;
      }
    }
    // Compares the count after the loop, so a report that was answered with 200 but not kept is
    // noticed.
    return route.Reports().size() == reports.size() ? 0 : 4;
  });
  // Checked apart from the exit code, since a child killed by a signal returns none; the signal
  // and its error output are shown instead.
  EXPECT_TRUE(result.exited) << "signal " << result.signal << result.stderr_text;
  EXPECT_EQ(result.exit_code, 0) << result.stderr_text;
}

}  // namespace
}  // namespace collector
