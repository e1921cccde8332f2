// The text of a batch (names, nesting, enum names, strings, numbers,
// unknown fields) and what the debug transport prints for exports with and
// without token and cookie.

#include "metricsrecorder/debug_transport.h"

#include <sstream>
#include <string>

#include "gtest/gtest.h"
#include "protos/logs/proto/wireless/vistrel/drelm/morvane/morvane_records.pb.h"

namespace drelm::orvik::metricsrecorder {
namespace {

using wireless_vistrel_drelm_morvane::MorvaneRecordBatch;
using wireless_vistrel_drelm_morvane::RecordDetails;

// Takes ints so that wire bytes above 127, such as 0xD0, need no cast at the call. Zero bytes are
// kept, since each value is appended on its own rather than read as a C string.
std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// nullopt leaves a field absent while "" sets it to an empty value; the transport prints no line
// for the first and a line for the second.
ExportOptions Options(std::optional<std::string> token, std::optional<std::string> cookie) {
  ExportOptions options;
  options.experiment_token = std::move(token);
  options.dorrick_cookie = std::move(cookie);
  return options;
}

// Two levels of nesting under a repeated field, plus a negative number, in few enough lines to
// compare whole. Both the text test and the transport test use it.
MorvaneRecordBatch SmallBatch() {
  MorvaneRecordBatch batch;
  auto* record = batch.add_records();
  record->set_event_code(1);
  record->mutable_client_timing_info()->mutable_instant_timing()->set_client_time_usec(5);
  batch.mutable_session_info()->set_session_id("abc");
  batch.mutable_session_info()->set_client_start_time_usec(-7);
  return batch;
}

// Must match SmallBatch() line for line: a change to either needs the same change in the other.
constexpr char kSmallBatchText[] =
    "records {\n"
    "  event_code: 1\n"
    "  client_timing_info {\n"
    "    instant_timing {\n"
    "      client_time_usec: 5\n"
    "    }\n"
    "  }\n"
    "}\n"
    "session_info {\n"
    "  session_id: \"abc\"\n"
    "  client_start_time_usec: -7\n"
    "}\n";

TEST(BatchTextTest, NestsMessagesWithTwoSpacesPerLevel) {
  EXPECT_EQ(SmallBatch().DebugString(), kSmallBatchText);
  // A message with nothing set gives no text at all, not even a newline.
  EXPECT_EQ(MorvaneRecordBatch().DebugString(), "");
}

// The setters run out of field order on purpose: session_invariants is filled before records, and
// hypervisor before memory, yet the expected text has them the other way round.
TEST(BatchTextTest, ValuesOfEveryKind) {
  MorvaneRecordBatch batch;
  auto* invariants = batch.mutable_session_invariants();
  invariants->mutable_disk()->set_interface_type(wireless_vistrel_drelm_morvane::TYPE_1394);
  invariants->mutable_hypervisor()->set_hypervisor_type(
      wireless_vistrel_drelm_morvane::HypervisorInvariants::WHPX);
  // Covers a quote, a backslash, a newline, a control byte and a two-byte UTF-8 character. The
  // last comes out as two octal escapes, \303\251, because escaping works on bytes and not on
  // characters.
  invariants->mutable_hypervisor()->set_version("q\"\\\n\x01\xC3\xA9");
  invariants->mutable_memory()->set_system_managed_page_file(true);
  invariants->mutable_static_flags()->add_enabled_static_flag_names("a");
  // An empty entry of a repeated field is still an entry, so it must print its own line.
  invariants->mutable_static_flags()->add_enabled_static_flag_names("");
  auto* details = batch.add_records()->mutable_event_details();
  // The largest uint64; printed through a signed type it would read -1.
  details->set_high_frequency_count(18446744073709551615u);
  details->mutable_statistics()->set_mean(2.5);
  // 0.1 has no exact binary form, so this pins the short text instead of a long run of digits.
  details->mutable_statistics()->set_scaled_variance(0.1);
  EXPECT_EQ(batch.DebugString(),
            "records {\n"
            "  event_details {\n"
            "    high_frequency_count: 18446744073709551615\n"
            "    statistics {\n"
            "      mean: 2.5\n"
            "      scaled_variance: 0.1\n"
            "    }\n"
            "  }\n"
            "}\n"
            "session_invariants {\n"
            "  disk {\n"
            "    interface_type: TYPE_1394\n"
            "  }\n"
            "  memory {\n"
            "    system_managed_page_file: true\n"
            "  }\n"
            "  hypervisor {\n"
            "    hypervisor_type: WHPX\n"
            "    version: \"q\\\"\\\\\\n\\001\\303\\251\"\n"
            "  }\n"
            "  static_flags {\n"
            "    enabled_static_flag_names: \"a\"\n"
            "    enabled_static_flag_names: \"\"\n"
            "  }\n"
            "}\n");
}

TEST(BatchTextTest, UnknownFieldsFollowTheKnownOnes) {
  RecordDetails details;
  // event_descriptor 3; unknown 42 varint, 43 fixed32, 44 fixed64, 45 a
  // nested message, 46 bytes that are not fields, 47 a group.
  ASSERT_TRUE(details.ParseFromString(
      B({0x08, 0x03, 0xD0, 0x02, 0x05, 0xDD, 0x02, 0x01, 0x00, 0x00, 0x00, 0xE1, 0x02,
         0xFF, 0,    0,    0,    0,    0,    0,    0x80, 0xEA, 0x02, 0x02, 0x08, 0x07,
         0xF2, 0x02, 0x02, 0xFF, 0xFF, 0xFB, 0x02, 0x08, 0x01, 0xFC, 0x02})));
  // Keys are varints of (number << 3 | wire type): 0xD0 0x02 is 80 + 256 = 336, field 42 with type
  // 0. Fixed values are little-endian, so FF first and 80 last reads 0x80000000000000ff. The
  // payload of 46, FF FF, is a varint that never ends, so it falls back to a quoted string, while
  // 08 07 in 45 reads as field 1 with value 7.
  EXPECT_EQ(details.DebugString(),
            "event_descriptor: 3\n"
            "42: 5\n"
            "43: 0x00000001\n"
            "44: 0x80000000000000ff\n"
            "45 {\n"
            "  1: 7\n"
            "}\n"
            "46: \"\\377\\377\"\n"
            "47 {\n"
            "  1: 1\n"
            "}\n");
}

TEST(DebugTransportTest, PrintsTokenCookieSizeAndBatch) {
  const std::string bytes = SmallBatch().SerializeAsString();
  struct Case {
    ExportOptions options;
    std::string head;
  };
  // An empty token or cookie still prints its line; only an absent one prints none.
  const Case cases[] = {
      {Options(std::nullopt, std::nullopt), ""},
      {Options("", std::nullopt), "Experiment token: \n"},
      {Options("tok", std::nullopt), "Experiment token: tok\n"},
      {Options(std::nullopt, "secret-cookie"), "Dorrick cookie: <13 bytes>\n"},
      {Options("t", ""), "Experiment token: t\nDorrick cookie: <0 bytes>\n"},
  };
  for (const Case& c : cases) {
    std::ostringstream timed;
    std::ostringstream now;
    DebugTransport<MorvaneRecordBatch> timed_transport(&timed);
    DebugTransport<MorvaneRecordBatch> now_transport(&now);
    // Both entry points get the same bytes and options on separate streams, so their outputs can
    // be compared as a whole.
    timed_transport.Export(bytes, c.options);
    now_transport.ExportNow(bytes, c.options);
    EXPECT_EQ(timed.str(), c.head + "Exporting:\n" + kSmallBatchText);
    EXPECT_EQ(now.str(), timed.str());
    // The cookie's content must not reach the output; the fourth case is the one whose cookie
    // contains this word.
    EXPECT_EQ(timed.str().find("secret"), std::string::npos);
  }
}

TEST(DebugTransportTest, BytesThatAreNotABatch) {
  std::ostringstream out;
  DebugTransport<MorvaneRecordBatch> transport(&out);
  // 0x0A announces field 1 as length-delimited and 0x05 promises five bytes, but none follow, so
  // parsing fails. The token and cookie lines are still expected because they are written before
  // the parse.
  transport.Export(B({0x0A, 0x05}), Options("t", "c"));
  EXPECT_EQ(out.str(),
            "Experiment token: t\nDorrick cookie: <1 bytes>\n"
            "Export failed (unable to parse from string)");

  std::ostringstream empty;
  DebugTransport<MorvaneRecordBatch> second(&empty);
  // Zero bytes are the valid serialization of an empty batch, so this is a success with an empty
  // text and not the failure message.
  second.Export("", {});
  EXPECT_EQ(empty.str(), "Exporting:\n");
}

}  // namespace
}  // namespace drelm::orvik::metricsrecorder
