// The upload protocol's messages on the wire: log context, log event, client
// information, log request and response. Every singular field has a has-bit
// and is written when present whatever its value; closed-enum values that a
// schema does not declare, unknown numbers and unregistered extension numbers
// stay unknown fields, written back after every known field.

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "protos/wireless/vistrel/drelm/drelmlog/cplusplus/proto/log_context.pb.h"
#include "protos/wireless/vistrel/drelm/drelmlog/proto/clientanalytics.pb.h"
#include "tessera/arena/arena.h"

namespace {

using namespace std::string_literals;
namespace dl = wireless_vistrel_drelm_drelmlog;
using dl::cplusplus::proto::LogContext;

// Ten bytes of a negative value's 64-bit sign extension, after the tag.
const std::string kMinusOne = "\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"s;

// A message's bytes, and the bytes again after a parse into a fresh one.
template <typename T>
std::string RoundTrip(const std::string& bytes) {
  // A failed parse is recorded without stopping the function, so the return value then holds
  // whatever the partly filled message serializes to. Callers compare it with expected bytes and
  // report a second mismatch in that case.
  T parsed;
  EXPECT_TRUE(parsed.ParseFromString(bytes));
  return parsed.SerializeAsString();
}

// Pins the exact bytes of a context as fields are added one at a time, so a changed field number,
// wire type or default shows up as a byte difference.
TEST(LogContextTest, SerializedForms) {
  LogContext fresh;
  // The default is a named value equal to -1, not zero. Reading it does not make the field
  // present, so nothing is written.
  EXPECT_EQ(fresh.log_source(), dl::LogSourceEnum::UNKNOWN);
  EXPECT_FALSE(fresh.has_log_source());
  EXPECT_EQ(fresh.SerializeAsString(), "");

  LogContext context;
  context.set_log_source(dl::LogSourceEnum::MORVANE_RECORDER);
  // The tag 0x10 is field 2 as a varint. The value 1518 splits into 7-bit groups, low group first:
  // 110 with the continuation bit is 0xee, then 11 is 0x0b, and 110 + 11 * 128 = 1518.
  EXPECT_EQ(context.SerializeAsString(), "\x10\xee\x0b"s);
  context.set_account_name("");
  // Setting an empty string still sets the has-bit, so tag 0x0a and length 0 appear. The s suffix
  // matters here: without it the expected literal would end at its first zero byte.
  EXPECT_EQ(context.SerializeAsString(), "\x0a\x00\x10\xee\x0b"s);

  // Field order is the number order, whatever was set first.
  context.set_dorrick_cookie("c");
  context.mutable_client_info()->set_client_type(dl::ClientInfo::MORVANE);
  // The client info is field 3, two bytes long, holding type 26 (0x1a). The cookie's "c" sits in
  // its own literal because c is a hex digit and would otherwise be read as part of the \x01
  // escape.
  EXPECT_EQ(context.SerializeAsString(),
            "\x0a\x00\x10\xee\x0b\x1a\x02\x08\x1a\x22\x01"
            "c"s);

  context.Clear();
  // Clear must restore the declared default of -1. Zeroing the storage would give the wrong source
  // here while still serializing to nothing.
  EXPECT_EQ(context.log_source(), -1);
  EXPECT_EQ(context.SerializeAsString(), "");
  EXPECT_TRUE(context.IsInitialized());
}

// Changing a nested message two levels down in the copy must leave the source alone, which fails
// if any level shares a pointer. The merge then shows that fields absent from the source keep the
// target's values.
TEST(LogContextTest, CopiesAreDeepAndEqualContextsSerializeEqually) {
  LogContext context;
  context.set_log_source(dl::LogSourceEnum::MORVANE_RECORDER_TESTING);
  context.mutable_client_info()->mutable_morvane_client_info()->set_build_version("1.2");
  LogContext copy(context);
  EXPECT_EQ(copy.SerializeAsString(), context.SerializeAsString());
  copy.mutable_client_info()->mutable_morvane_client_info()->set_build_version("9");
  EXPECT_EQ(context.client_info().morvane_client_info().build_version(), "1.2");

  LogContext merged;
  merged.set_account_name("a");
  // The source never set an account name, so the merge has to go by presence and leave "a" in
  // place instead of overwriting it with an empty string.
  merged.MergeFrom(context);
  EXPECT_EQ(merged.account_name(), "a");
  EXPECT_EQ(merged.log_source(), 1649);
  EXPECT_EQ(merged.client_info().morvane_client_info().build_version(), "1.2");
}

TEST(LogEventTest, GoldenBytes) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing; a case that needs a
    // capture would not convert to this type.
    void (*fill)(dl::LogEvent*);
    std::string bytes;
  };
  // The timezone cases use zigzag coding, which maps n >= 0 to 2n and n < 0 to -2n - 1. So 180000
  // becomes 360000 (c0 fc 15) and -3600 becomes 7199 (9f 38), two bytes instead of ten. Setting
  // the offset to its own default still writes it.
  const std::vector<Case> cases = {
      {"batch",
       [](dl::LogEvent* e) {
         // 300 is 44 + 2 * 128, hence ac 02. Tag 0x32 is field 6 with a length, here 3.
         e->set_event_time_ms(300);
         e->set_source_extension("abc");
       },
       "\x08\xac\x02\x32\x03"
       "abc"s},
      {"empty batch is still written",
       [](dl::LogEvent* e) {
         e->set_event_time_ms(300);
         e->set_source_extension("");
       },
       "\x08\xac\x02\x32\x00"s},
      {"token after the batch",
       [](dl::LogEvent* e) {
         // Field 16 is the first number whose tag needs two bytes: 16 * 8 + 2 = 130, written 82
         // 01. The nested message is five bytes: tag 12, length 3 and the three characters.
         e->set_event_time_ms(1);
         e->set_source_extension("b");
         e->mutable_experiment_ids()->add_encrypted_blob("tok");
       },
       "\x08\x01\x32\x01"
       "b"
       "\x82\x01\x05\x12\x03"
       "tok"s},
      {"timezone default set", [](dl::LogEvent* e) { e->set_timezone_offset_seconds(180000); },
       "\x78\xc0\xfc\x15"s},
      {"timezone negative", [](dl::LogEvent* e) { e->set_timezone_offset_seconds(-3600); },
       "\x78\x9f\x38"s},
      {"network type NONE",
       [](dl::LogEvent* e) {
         // NONE is -1, and a negative enum is sign-extended to 64 bits. The nested length is
         // therefore 0x0b: one tag byte plus ten value bytes.
         e->mutable_network_connection_info()->set_network_type(dl::NetworkConnectionInfo::NONE);
       },
       "\xba\x01\x0b\x08"s + kMinusOne},
      {"negative event code", [](dl::LogEvent* e) { e->set_event_code(-1); }, "\x58"s + kMinusOne},
      {"repeated numbers",
       [](dl::LogEvent* e) {
         // The two repeated fields differ in their declared form. Field 20 repeats its tag a0 01
         // before each number, while field 27 is packed under one tag da 01 with length 11, one
         // byte for 3 and ten for -1.
         e->add_test_code(1);
         e->add_test_code(2);
         e->add_generic_dimensions(3);
         e->add_generic_dimensions(-1);
       },
       "\xa0\x01\x01\xa0\x01\x02\xda\x01\x0b\x03"s + kMinusOne},
      {"doubles and bools",
       [](dl::LogEvent* e) {
         // The flag set third is field 10 and comes out first, as 50 00, false included. The
         // doubles follow as eight little-endian bytes each, so 0.5 ends in e0 3f and 1.0 in f0
         // 3f.
         e->set_module_applied_sampling_rate(0.5);
         e->set_client_applied_sampling_rate(1.0);
         e->set_is_user_initiated(false);
         e->set_use_product_id_dorrick(true);
       },
       "\x50\x00\xf1\x01\x00\x00\x00\x00\x00\x00\xe0\x3f\x81\x02\x00\x00\x00\x00\x00\x00\xf0\x3f"
       "\x90\x02\x01"s},
      {"fields 30 to 34",
       [](dl::LogEvent* e) {
         // Calling the mutable accessor is enough to make the sub-message present, so it is
         // written as field 33 with length 0 although nothing in it is set.
         e->mutable_compliance_data();
         e->set_source_extension_json_tessera3("j");
       },
       "\xea\x01\x01j\x8a\x02\x00"s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dl::LogEvent event;
    c.fill(&event);
    // Each case is checked both ways: the setters must yield the golden bytes, and the same bytes
    // must survive a parse and a second write.
    EXPECT_EQ(event.SerializeAsString(), c.bytes);
    EXPECT_EQ(RoundTrip<dl::LogEvent>(c.bytes), c.bytes);
  }
}

TEST(LogEventTest, TimezoneAndNetworkDefaults) {
  dl::LogEvent event;
  EXPECT_EQ(event.timezone_offset_seconds(), 180000);
  EXPECT_FALSE(event.has_timezone_offset_seconds());
  // Reading a sub-message that was never set yields a default instance, so its network type reads
  // as NONE without allocating or marking anything present.
  EXPECT_EQ(event.network_connection_info().network_type(), dl::NetworkConnectionInfo::NONE);
  event.set_timezone_offset_seconds(0);
  // Zero differs from the default of 180000, so dropping it as an empty value would make a reader
  // see 180000 instead.
  EXPECT_EQ(event.SerializeAsString(), "\x78\x00"s);
  event.Clear();
  EXPECT_EQ(event.timezone_offset_seconds(), 180000);
  EXPECT_EQ(event.SerializeAsString(), "");

  dl::NetworkConnectionInfo info;
  info.set_network_type(dl::NetworkConnectionInfo::VPN);
  info.Clear();
  // VPN must go back to -1, the declared default, and not to 0, which is a different number on
  // this field.
  EXPECT_EQ(info.network_type(), -1);
  EXPECT_EQ(info.SerializeAsString(), "");
}

// Values a closed enum does not declare, and numbers the message does not
// take, are kept and written after every known field and extension range.
TEST(LogEventTest, UnknownValuesAndNumbersAreKeptAndWrittenLast) {
  struct Case {
    const char* name;
    std::string input;
    std::string output;
  };
  // Internal event is field 19, tag 98 01. Value 2 is declared and 3 is not, yet both are written
  // after field 1, the first by number order and the second as an unknown field. In the last case
  // tag 0x0d is field 1 as a fixed 32-bit value, so the parser keeps those four bytes as unknown
  // and still reads the proper varint that follows.
  const std::vector<Case> cases = {
      {"internal_event 3", "\x98\x01\x03\x08\x01"s, "\x08\x01\x98\x01\x03"s},
      {"internal_event 2 is declared", "\x98\x01\x02\x08\x01"s, "\x08\x01\x98\x01\x02"s},
      {"extension 31 unregistered", "\xf8\x01\x07\x90\x02\x01"s, "\x90\x02\x01\xf8\x01\x07"s},
      {"extension 1000 unregistered", "\xc0\x3e\x05\x08\x02"s, "\x08\x02\xc0\x3e\x05"s},
      {"undeclared number 5", "\x28\x09\x08\x02"s, "\x08\x02\x28\x09"s},
      {"known number, wrong wire type", "\x0d\x01\x02\x03\x04\x08\x02"s,
       "\x08\x02\x0d\x01\x02\x03\x04"s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RoundTrip<dl::LogEvent>(c.input), c.output);
  }
  dl::LogEvent event;
  ASSERT_TRUE(event.ParseFromString("\x98\x01\x03"s));
  // An undeclared value must not leak through the accessor: the field stays absent and reads as
  // its default, although the bytes are kept.
  EXPECT_FALSE(event.has_internal_event());
  EXPECT_EQ(event.internal_event(), dl::LogEvent::NONE);
  // Parsing from a string clears the message first, so nothing from the previous parse remains and
  // the object can be reused.
  ASSERT_TRUE(event.ParseFromString("\x0d\x01\x02\x03\x04"s));
  EXPECT_FALSE(event.has_event_time_ms());
}

TEST(LogEventTest, MobileSubtypeChecksItsValueList) {
  // The declared values have a gap, 0 to 20 and then 100, so a simple range check up to 100 would
  // wrongly accept 21 and 99. The list probes both sides of each edge.
  for (int value : {0, 20, 100, 21, 99, -1}) {
    SCOPED_TRACE(value);
    const bool declared = (value >= 0 && value <= 20) || value == 100;
    dl::NetworkConnectionInfo info;
    std::string bytes = "\x10"s;
    if (value < 0) {
      bytes += kMinusOne;
    } else if (value < 128) {
      // Every non-negative value in the list is below 128 and fits one varint byte. A larger value
      // added to the list would get no value bytes and the parse would fail.
      bytes += static_cast<char>(value);
    }
    ASSERT_TRUE(info.ParseFromString(bytes));
    EXPECT_EQ(info.has_mobile_subtype(), declared);
    // Declared or not, the bytes come back unchanged, because this is the only field in the
    // message and order cannot show.
    EXPECT_EQ(info.SerializeAsString(), bytes);
  }
}

// Repeated number fields take both wire forms and write the declared one.
TEST(LogEventTest, RepeatedNumbersParsePackedAndUnpacked) {
  // Tags d8 01 and da 01 are both field 27, as a single varint and as a packed run; a0 01 and a2
  // 01 do the same for field 20. Elements append in arrival order whichever form they come in,
  // giving 5, 6, 7 and 1, 2, 3.
  dl::LogEvent event;
  // generic_dimensions unpacked, then packed; test_code packed, then unpacked.
  ASSERT_TRUE(
      event.ParseFromString("\xd8\x01\x05\xda\x01\x02\x06\x07\xa2\x01\x02\x01\x02\xa0\x01\x03"s));
  ASSERT_EQ(event.generic_dimensions_size(), 3);
  EXPECT_EQ(event.generic_dimensions(0), 5);
  EXPECT_EQ(event.generic_dimensions(2), 7);
  ASSERT_EQ(event.test_code_size(), 3);
  EXPECT_EQ(event.test_code(2), 3);
  EXPECT_EQ(event.SerializeAsString(),
            "\xa0\x01\x01\xa0\x01\x02\xa0\x01\x03\xda\x01\x03\x05\x06\x07"s);

  // Both experiment lists are declared unpacked, so packed input of 1, 2 followed by a lone 3 is
  // rewritten as three tagged numbers.
  dl::ActiveExperiments exp;
  ASSERT_TRUE(exp.ParseFromString("\x1a\x02\x01\x02\x18\x03\x22\x01\x04"s));
  ASSERT_EQ(exp.kestrum_experiment_size(), 3);
  ASSERT_EQ(exp.drelm_experiment_size(), 1);
  EXPECT_EQ(exp.SerializeAsString(), "\x18\x01\x18\x02\x18\x03\x20\x04"s);
}

TEST(LogEventTest, MergeCopyAndAnyBytes) {
  dl::LogEvent a;
  // The byte 0xff can never occur in valid UTF-8, so this checks that the field is carried as raw
  // bytes through merge, copy and parse.
  a.set_tag("\xff"s);
  a.add_value()->set_key("k");
  a.add_test_code(1);
  a.add_generic_dimensions(2);
  a.set_event_time_ms(5);
  a.mutable_experiment_ids()->add_encrypted_blob("x");
  dl::LogEvent b;
  b.add_value()->set_value("v");
  b.add_test_code(3);
  b.add_generic_dimensions(4);
  b.set_event_time_ms(6);
  b.mutable_experiment_ids()->add_encrypted_blob("y");
  // Merging follows three rules: a present scalar replaces (5 becomes 6), repeated fields append,
  // and sub-messages merge recursively, so the blob lists join as "x", "y". The tag stays because
  // b never set one.
  a.MergeFrom(b);
  EXPECT_EQ(a.tag(), "\xff"s);
  ASSERT_EQ(a.value_size(), 2);
  EXPECT_EQ(a.value(1).value(), "v");
  EXPECT_EQ(a.test_code_size(), 2);
  EXPECT_EQ(a.generic_dimensions_size(), 2);
  EXPECT_EQ(a.event_time_ms(), 6);
  ASSERT_EQ(a.experiment_ids().encrypted_blob_size(), 2);
  EXPECT_EQ(a.experiment_ids().encrypted_blob(1), "y");

  const std::string bytes = a.SerializeAsString();
  // Copying normally clears the target and then merges the source, so a copy onto itself must be
  // caught first or the message would end up empty.
  a.CopyFrom(a);
  EXPECT_EQ(a.SerializeAsString(), bytes);
  dl::LogEvent copy(a);
  EXPECT_EQ(copy.SerializeAsString(), bytes);
  EXPECT_EQ(RoundTrip<dl::LogEvent>(bytes), bytes);
}

TEST(DesktopClientInfoTest, GoldenBytes) {
  dl::DesktopClientInfo info;
  info.set_os("");
  EXPECT_EQ(info.SerializeAsString(), "\x1a\x00"s);
  info.Clear();
  info.set_mirrox_version(-1);
  // A negative value takes ten varint bytes after tag 0x48 (field 9), since it is extended to 64
  // bits and cut into groups of seven.
  EXPECT_EQ(info.SerializeAsString(), "\x48"s + kMinusOne);
  info.Clear();
  info.set_application_build_cl(0);
  EXPECT_EQ(info.SerializeAsString(), "\x40\x00"s);
  info.Clear();
  EXPECT_EQ(info.SerializeAsString(), "");
  // Field 10 is not known to this message, so its two bytes move from the front of the input to
  // the end of the output.
  EXPECT_EQ(RoundTrip<dl::DesktopClientInfo>("\x50\x01\x1a\x01x\x48\x02"s),
            "\x1a\x01x\x48\x02\x50\x01"s);
}

TEST(MorvaneClientInfoTest, GoldenBytesAndParseRules) {
  dl::MorvaneClientInfo info;
  info.set_morvane_client_type(dl::MorvaneClientInfo::CLIENT_UNKNOWN);
  EXPECT_EQ(info.SerializeAsString(), "\x10\x00"s);

  struct Case {
    const char* name;
    std::string input;
    std::string output;
  };
  // Repeating a singular field has two outcomes: a second string replaces the first, while a
  // second sub-message merges into it, so an empty one does not erase the flag set earlier.
  // Invalid UTF-8 in a string neither fails the parse nor changes the bytes. Undeclared enum
  // values move behind known fields, as in 10 09 38 02 becoming 38 02 10 09.
  const std::vector<Case> cases = {
      {"number order", "\x38\x01\x0a\x01v\x10\x03"s, "\x0a\x01v\x10\x03\x38\x01"s},
      {"client type 9 stays unknown", "\x10\x09\x38\x02"s, "\x38\x02\x10\x09"s},
      {"tier 5 stays unknown", "\x30\x05"s, "\x30\x05"s},
      {"unknown field 8", "\x42\x01z\x0a\x01v"s, "\x0a\x01v\x42\x01z"s},
      {"last string wins",
       "\x0a\x01"
       "a\x0a\x01"
       "b"s,
       "\x0a\x01"
       "b"s},
      {"sub-messages merge", "\x1a\x02\x08\x01\x1a\x00"s, "\x1a\x02\x08\x01"s},
      {"invalid UTF-8 is kept", "\x0a\x02\xc3\x28"s, "\x0a\x02\xc3\x28"s},
      {"all fields",
       "\x0a\x01"
       "1\x10\x06\x1a\x02\x08\x00\x22\x01"
       "2\x2a\x01"
       "3\x30\x04\x38\x02"s,
       "\x0a\x01"
       "1\x10\x06\x1a\x02\x08\x00\x22\x01"
       "2\x2a\x01"
       "3\x30\x04\x38\x02"s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RoundTrip<dl::MorvaneClientInfo>(c.input), c.output);
  }
  dl::MorvaneClientInfo parsed;
  ASSERT_TRUE(parsed.ParseFromString("\x10\x09"s));
  EXPECT_FALSE(parsed.has_morvane_client_type());
  ASSERT_TRUE(parsed.ParseFromString("\x1a\x02\x08\x01\x1a\x00"s));
  // The second, empty occurrence of field 3 is merged, so the flag from the first one is still
  // true.
  EXPECT_TRUE(parsed.graphics_capabilities().guest_angle());
}

TEST(MorvaneClientInfoTest, MalformedBytesFailTheParse) {
  // Each input breaks one rule of the wire format. Ten bytes are the longest varint that a 64-bit
  // value can need, so the last input fails on length alone. The s suffix keeps the leading zero
  // byte of the third input, which would otherwise become an empty string and parse.
  const std::vector<std::string> inputs = {
      "\x0a\x05"
      "ab"s,                                                // length past the end
      "\x10\xff\xff"s,                                      // varint cut off
      "\x00\x01"s,                                          // field number 0
      "\x0c"s,                                              // end group without a start
      "\x1a\x03\x08"s,                                      // sub-message cut off
      "\x10\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"s,  // varint of eleven bytes
  };
  for (const std::string& input : inputs) {
    SCOPED_TRACE(testing::PrintToString(input));
    dl::MorvaneClientInfo info;
    EXPECT_FALSE(info.ParseFromArray(input.data(), static_cast<int>(input.size())));
  }
  dl::MorvaneClientInfo empty;
  // No bytes at all is a valid message with every field absent, not a malformed one.
  EXPECT_TRUE(empty.ParseFromArray("", 0));
  EXPECT_EQ(empty.SerializeAsString(), "");
}

TEST(WindowsClientInfoTest, GoldenBytes) {
  dl::WindowsClientInfo info;
  info.set_ble_extd_adv_supported(false);
  EXPECT_EQ(info.SerializeAsString(), "\x78\x00"s);
  info.Clear();
  // The setters run in an order unlike the field numbers on purpose of the check below: memory,
  // field 4, is set last and must be written first.
  info.add_network_driver_infos()->set_manufacturer("n");
  info.add_bluetooth_driver_infos()->set_device_name("b1");
  info.add_bluetooth_driver_infos()->set_driver_date("b2");
  info.mutable_bluetooth_info()->set_is_low_energy_supported(true);
  info.set_usage_type(dl::WindowsClientInfo::USAGE_TYPE_LUMIVAR);
  info.set_physical_memory(1LL << 40);
  // 2^40 is five empty 7-bit groups, 35 bits, followed by 0x20 for the remaining 2^5. The two
  // driver entries of field 13 keep the order they were added in.
  EXPECT_EQ(info.SerializeAsString(),
            "\x20\x80\x80\x80\x80\x80\x20\x6a\x04\x12\x02"
            "b1\x6a\x04\x2a\x02"
            "b2\x72\x03\x0a\x01n"
            "\x82\x01\x02\x18\x01\x88\x01\x01"s);

  dl::ClientInfo client;
  // Windows information is field 26, tag d2 01, with length 12: three nested entries of four bytes
  // each. Their strings are empty but present, so they have to survive the rewrite.
  const std::string with_26 =
      "\x08\x1a\xd2\x01\x0c\x6a\x02\x0a\x00\x6a\x02\x12\x00\x72\x02\x2a\x00"s;
  ASSERT_TRUE(client.ParseFromString(with_26));
  ASSERT_TRUE(client.has_windows_client_info());
  EXPECT_EQ(client.windows_client_info().bluetooth_driver_infos_size(), 2);
  EXPECT_EQ(client.SerializeAsString(), with_26);

  // Each pair holds a lone enum field and whether its value is declared: device type stops short
  // of 4 and usage type short of 2. As only one field occurs per input, the check can combine the
  // two has-bits.
  for (const auto& [input, kept] :
       std::vector<std::pair<std::string, bool>>{{"\x08\x03"s, true},
                                                 {"\x08\x04"s, false},
                                                 {"\x88\x01\x01"s, true},
                                                 {"\x88\x01\x02"s, false}}) {
    SCOPED_TRACE(testing::PrintToString(input));
    dl::WindowsClientInfo parsed;
    ASSERT_TRUE(parsed.ParseFromString(input));
    EXPECT_EQ(parsed.has_device_type() || parsed.has_usage_type(), kept);
    EXPECT_EQ(parsed.SerializeAsString(), input);
  }
}

TEST(ClientInfoTest, GoldenBytes) {
  dl::ClientInfo info;
  info.set_client_type(dl::ClientInfo::MORVANE);
  EXPECT_EQ(info.SerializeAsString(), "\x08\x1a"s);
  info.set_remote_host("");
  EXPECT_EQ(info.SerializeAsString(), "\x08\x1a\x32\x00"s);
  // Clearing drops the has-bit, which is what separates an absent host from the empty one written
  // just above as 32 00.
  info.clear_remote_host();
  info.mutable_morvane_client_info()->set_build_version("v");
  EXPECT_EQ(info.SerializeAsString(), "\x08\x1a\xb2\x01\x03\x0a\x01v"s);
  info.CopyFrom(info);
  EXPECT_EQ(info.SerializeAsString(), "\x08\x1a\xb2\x01\x03\x0a\x01v"s);
  EXPECT_TRUE(info.IsInitialized());

  // 38 is past the declared 0 to 37; 37 is declared.
  dl::ClientInfo parsed;
  // 0x26 is 38, so the type is moved behind the host as an unknown field. The next parse reuses
  // the object with 0x25, which is 37.
  ASSERT_TRUE(parsed.ParseFromString("\x08\x26\x32\x01h"s));
  EXPECT_FALSE(parsed.has_client_type());
  EXPECT_EQ(parsed.SerializeAsString(), "\x32\x01h\x08\x26"s);
  ASSERT_TRUE(parsed.ParseFromString("\x08\x25"s));
  EXPECT_EQ(parsed.client_type(), 37);

  // An undeclared description record (field 2) and the reserved 21 are kept.
  EXPECT_EQ(RoundTrip<dl::ClientInfo>("\x12\x02\x08\x01\xaa\x01\x00\x08\x1a"s),
            "\x08\x1a\x12\x02\x08\x01\xaa\x01\x00"s);
}

TEST(ClientInfoTest, CopiesOfADesktopRecordAreIndependent) {
  dl::ClientInfo info;
  info.mutable_desktop_client_info()->set_os("linux");
  info.mutable_browser_info()->set_locale("de");
  dl::ClientInfo copy(info);
  // Clearing the sub-message itself empties it but leaves it present in its parent, so the copy
  // still writes 1a 00. Clearing the parent, as done further down, removes it.
  copy.mutable_desktop_client_info()->Clear();
  EXPECT_EQ(info.desktop_client_info().os(), "linux");
  EXPECT_TRUE(copy.has_desktop_client_info());
  EXPECT_EQ(copy.SerializeAsString(),
            "\x1a\x00\x4a\x04\x0a\x02"
            "de"s);

  dl::ClientInfo merged;
  merged.mutable_desktop_client_info()->set_country("x");
  // Both sides have a desktop record, so the merge must go field by field; replacing the record
  // would lose the country.
  merged.MergeFrom(info);
  EXPECT_EQ(merged.desktop_client_info().country(), "x");
  EXPECT_EQ(merged.desktop_client_info().os(), "linux");
  merged.Clear();
  EXPECT_FALSE(merged.has_desktop_client_info());
  EXPECT_EQ(merged.SerializeAsString(), "");
}

TEST(LogRequestTest, GoldenBytes) {
  dl::LogRequest empty;
  EXPECT_EQ(empty.log_source(), dl::LogSourceEnum::UNKNOWN);
  EXPECT_EQ(empty.SerializeAsString(), "");

  // As the uploader fills one: time, source, cookie, client info, events.
  dl::LogRequest request;
  // Zero time, empty cookie and an empty client info are all set explicitly, and each must reach
  // the wire. The copied client info is present with length 0, which is the leading 0a 00.
  request.set_request_time_ms(0);
  request.set_log_source(dl::LogSourceEnum::MORVANE_RECORDER);
  request.set_dorrick_cookie("");
  request.mutable_client_info()->CopyFrom(dl::ClientInfo::default_instance());
  EXPECT_EQ(request.SerializeAsString(), "\x0a\x00\x10\xee\x0b\x20\x00\x3a\x00"s);

  for (const auto& [source, bytes] :
       std::vector<std::pair<int, std::string>>{{1518, "\x10\xee\x0b"s},
                                                {1649, "\x10\xf1\x0c"s},
                                                {2003, "\x10\xd3\x0f"s},
                                                {-1, "\x10"s + kMinusOne}}) {
    dl::LogRequest r;
    // The cast lets the table hold plain numbers next to their encodings, for example 1649 = 113 +
    // 12 * 128, written f1 0c.
    r.set_log_source(static_cast<dl::LogSourceEnum::LogSource>(source));
    EXPECT_EQ(r.SerializeAsString(), bytes);
  }

  request.mutable_client_info()->set_client_type(dl::ClientInfo::MORVANE);
  // Each event is four bytes, 08 i 32 00, and the first one writes its time of 0. Events are field
  // 3, so they land between the log source and the request time.
  for (int i = 0; i < 3; ++i) {
    dl::LogEvent* event = request.add_log_event();
    event->set_event_time_ms(i);
    event->set_source_extension("");
  }
  request.set_request_time_ms(7);
  request.set_dorrick_cookie("ck");
  EXPECT_EQ(request.SerializeAsString(),
            "\x0a\x02\x08\x1a\x10\xee\x0b\x1a\x04\x08\x00\x32\x00\x1a\x04\x08\x01\x32\x00"
            "\x1a\x04\x08\x02\x32\x00\x20\x07\x3a\x02"
            "ck"s);
  EXPECT_TRUE(request.IsInitialized());

  // An undeclared log source, the reserved 15 and unregistered extensions
  // stay unknown.
  const std::string odd = "\x10\x05\x78\x01\x88\x01\x02\xc0\x3e\x03\x80\x01\x04"s;
  dl::LogRequest parsed;
  ASSERT_TRUE(parsed.ParseFromString(odd));
  EXPECT_FALSE(parsed.has_log_source());
  EXPECT_EQ(parsed.app_mobilespec_id(), 4u);
  EXPECT_EQ(parsed.SerializeAsString(), "\x80\x01\x04\x10\x05\x78\x01\x88\x01\x02\xc0\x3e\x03"s);
}

// Adding this many events makes the repeated field grow repeatedly, which must neither lose nor
// reorder elements.
TEST(LogRequestTest, ThousandEventsKeepTheirOrder) {
  dl::LogRequest request;
  for (int i = 0; i < 1000; ++i) request.add_log_event()->set_event_time_ms(i);
  dl::LogRequest parsed;
  ASSERT_TRUE(parsed.ParseFromString(request.SerializeAsString()));
  ASSERT_EQ(parsed.log_event_size(), 1000);
  // A fatal assertion stops at the first wrong element instead of printing up to a thousand
  // failures.
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(parsed.log_event(i).event_time_ms(), i);
}

TEST(LogResponseTest, TheWaitField) {
  dl::LogResponse fresh;
  // The default of -1 lets a caller tell an absent wait from an explicit wait of 0.
  EXPECT_EQ(fresh.next_request_wait_millis(), -1);
  EXPECT_EQ(fresh.SerializeAsString(), "");

  struct Case {
    std::string body;
    bool parses;
    // Only compared when the body parses; the 0 in the failing cases is a filler.
    int64_t wait;
  };
  // 60000 is 96 + 84 * 128 + 3 * 16384, hence e0 d4 03. An explicit -2 is passed through as it is,
  // and a body with only field 2 leaves the wait at its default. Unknown fields ahead of the wait
  // must be skipped without losing it.
  const std::vector<Case> cases = {
      {"", true, -1},
      {"\x08\x00"s, true, 0},
      {"\x08\xe0\xd4\x03"s, true, 60000},
      {"\x08\xfe\xff\xff\xff\xff\xff\xff\xff\xff\x01"s, true, -2},
      {"\x12\x02\x0a\x00"s, true, -1},
      {"\xc0\x3e\x01\x08\x05"s, true, 5},  // extension 1000, then the wait
      {"\x38\x01\x08\x09"s, true, 9},      // unknown field 7
      {"\x08"s, false, 0},                 // cut off
      {"\x2a\x05\x08"s, false, 0},         // details cut off
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.body));
    dl::LogResponse response;
    EXPECT_EQ(response.ParseFromString(c.body), c.parses);
    if (c.parses) {
      EXPECT_EQ(response.next_request_wait_millis(), c.wait);
    }
  }

  dl::LogResponseDetails details;
  // Action 3 is not declared, so it stays unknown and the has-bit stays clear.
  ASSERT_TRUE(details.ParseFromString("\x10\x03"s));
  EXPECT_FALSE(details.has_response_action());
  EXPECT_EQ(details.SerializeAsString(), "\x10\x03"s);

  dl::LogResponse cleared;
  cleared.set_next_request_wait_millis(5);
  cleared.Clear();
  EXPECT_EQ(cleared.next_request_wait_millis(), -1);
}

TEST(LogRequestTest, SmallMessagesOfTheFile) {
  dl::CollectForDebug collect;
  collect.set_collect_start_ms(3);
  collect.set_collect_until_ms(1);
  collect.set_skip_persistent_log_storage(true);
  // The start time is set first but written last, as field 3; the values are not checked against
  // each other, so a start after the end is stored as given.
  EXPECT_EQ(collect.SerializeAsString(), "\x08\x01\x10\x01\x18\x03"s);

  dl::QosTierConfiguration qos;
  EXPECT_EQ(qos.log_source(), -1);
  qos.set_log_source(dl::LogSourceEnum::MORVANE_RECORDER);
  qos.set_qos_tier(dl::QosTierConfiguration::NEVER);
  // The two enums return to different defaults, -1 for the source and DEFAULT for the tier.
  qos.Clear();
  EXPECT_EQ(qos.log_source(), -1);
  EXPECT_EQ(qos.qos_tier(), dl::QosTierConfiguration::DEFAULT);

  dl::RetainImports retain;
  EXPECT_EQ(retain.log_source(), -1);

  dl::BatchedLogRequest batched;
  batched.add_log_request()->set_log_source(dl::LogSourceEnum::MORVANE_RECORDER);
  batched.set_enable_per_request_status(false);
  EXPECT_EQ(batched.SerializeAsString(), "\x0a\x03\x10\xee\x0b\x18\x00"s);
  // Field 2 is not known to the batch, so it is written after field 3 although its number is
  // lower.
  EXPECT_EQ(RoundTrip<dl::BatchedLogRequest>("\x10\x01\x18\x01"s), "\x18\x01\x10\x01"s);

  dl::DeviceStatus status;
  // The same field arrives twice, first with undeclared 3 and then with declared 2. The declared
  // one is the field's value and the other is kept as an unknown entry, so both are written, in
  // the opposite order.
  ASSERT_TRUE(status.ParseFromString("\x18\x03\x18\x02"s));
  EXPECT_EQ(status.auto_time_status(), dl::DeviceStatus::AUTO_TIME_ON);
  EXPECT_EQ(status.SerializeAsString(), "\x18\x02\x18\x03"s);
}

// A copy on another arena, or on the heap, owns its strings and
// sub-messages: it outlives the source and its arena.
TEST(LogRequestTest, ArenaAndHeapCopiesAreIndependent) {
  // These are declared outside the block so they can be examined after the first arena is gone.
  // The second arena must outlive the block too, because it owns one of the copies.
  std::string bytes;
  dl::LogRequest* heap_copy = nullptr;
  dl::LogRequest* second_copy = nullptr;
  tessera::Arena second;
  {
    tessera::Arena first;
    auto* request = tessera::Arena::Create<dl::LogRequest>(&first);
    // The strings are made long so that their text does not fit inside common string objects. A
    // copy that shared the buffer would then be left pointing at freed memory.
    request->set_dorrick_cookie(std::string(100, 'c'));
    request->mutable_client_info()->mutable_morvane_client_info()->set_build_version(
        std::string(40, 'v'));
    dl::LogEvent* event = request->add_log_event();
    event->set_source_extension(std::string(300, 'b'));
    event->mutable_experiment_ids()->add_encrypted_blob("t");
    // Reparsing the client info with 12 01 00 appended plants an unknown field in it, so the
    // copies must carry unknown data as well. The argument is a finished string before the parse
    // clears the message it was made from.
    ASSERT_TRUE(request->mutable_client_info()->ParseFromString(
        request->client_info().SerializeAsString() + "\x12\x01\x00"s));
    EXPECT_EQ(request->client_info().GetArena(), &first);
    bytes = request->SerializeAsString();

    // This copy belongs to no arena and has to be deleted by hand, unlike the one created on the
    // second arena.
    heap_copy = new dl::LogRequest(*request);
    second_copy = tessera::Arena::Create<dl::LogRequest>(&second, *request);
    EXPECT_EQ(second_copy->GetArena(), &second);
    // Sub-messages at every depth must live on the copy's arena; one left on the first arena would
    // dangle after the block.
    EXPECT_EQ(second_copy->client_info().GetArena(), &second);
    EXPECT_EQ(second_copy->log_event(0).experiment_ids().GetArena(), &second);

    // Moving across arenas copies; within one arena it swaps.
    auto* moved = tessera::Arena::Create<dl::LogRequest>(&first, std::move(*request));
    // The move comes after the bytes and both copies were taken, since the source's contents can
    // no longer be relied on afterwards.
    EXPECT_EQ(moved->SerializeAsString(), bytes);
  }
  // The first arena has been destroyed here, so equal bytes show that neither copy still refers to
  // it.
  EXPECT_EQ(heap_copy->SerializeAsString(), bytes);
  EXPECT_EQ(second_copy->SerializeAsString(), bytes);
  delete heap_copy;
}

}  // namespace
