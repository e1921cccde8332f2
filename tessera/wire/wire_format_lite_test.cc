/*
 * Checks the bytes, sizes and log lines of the wire helpers against literal expected values. The
 * byte tests push fields through a coded stream into a string and compare the result, while the
 * framing test writes straight into a buffer. The UTF-8 log line is limited by state that lasts as
 * long as the process, so the tests that expect one run in a new process and hand their verdict
 * back through the exit code.
 */
#include "tessera/wire/wire_format_lite.h"

#include <climits>
#include <cstdlib>
#include <string>

#include "gtest/gtest.h"
#include "keel/cord/cord.h"
#include "tessera/io/coded_stream.h"
#include "tessera/io/zero_copy_stream_impl.h"
#include "tessera/wire/lite_fixture_for_testing.h"
#include "testing/fresh_process.h"
#include "testing/log_matchers.h"

namespace tessera {
namespace internal {
namespace {

using WFL = WireFormatLite;

template <typename Write>
std::string WriteThrough(Write write) {
  std::string out;
  {
    // The inner block destroys both streams, coded before raw, ahead of the return, so neither is
    // still attached to the string when it is handed out.
    io::StringOutputStream raw(&out);
    io::CodedOutputStream coded(&raw);
    write(&coded);
  }
  return out;
}

std::string Hex(const std::string& s) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type keeps c >> 4 between 0 and 15; a signed char holding 0xFF would give a
  // negative index.
  for (unsigned char c : s) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

TEST(WireFormatLiteTest, FieldWritersProduceTheWireBytes) {
  // Lambdas without captures convert to a plain function pointer, which lets a row carry its
  // writer call.
  struct Case {
    const char* name;
    std::string (*write)();
    const char* hex;
  };
  // Int32 -1 is sign-extended to 64 bits and so fills ten varint bytes, while zigzag turns sint32
  // -1 into 1. Field 16 is the lowest number whose tag needs two bytes: 16 << 3 is 128, written 80
  // 01.
  const Case cases[] = {
      {"int32 -1",
       [] { return WriteThrough([](io::CodedOutputStream* o) { WFL::WriteInt32(1, -1, o); }); },
       "08 FF FF FF FF FF FF FF FF FF 01"},
      {"sint32 -1",
       [] { return WriteThrough([](io::CodedOutputStream* o) { WFL::WriteSInt32(1, -1, o); }); },
       "08 01"},
      {"sint64 min",
       [] {
         // Zigzag maps INT64_MIN to 2^64 - 1, the largest varint value: nine FF bytes and 01.
         return WriteThrough([](io::CodedOutputStream* o) { WFL::WriteSInt64(2, INT64_MIN, o); });
       },
       "10 FF FF FF FF FF FF FF FF FF 01"},
      {"uint32 300",
       [] { return WriteThrough([](io::CodedOutputStream* o) { WFL::WriteUInt32(16, 300, o); }); },
       "80 01 AC 02"},
      {"int64",
       [] { return WriteThrough([](io::CodedOutputStream* o) { WFL::WriteInt64(1, 150, o); }); },
       "08 96 01"},
      {"fixed32",
       [] { return WriteThrough([](io::CodedOutputStream* o) { WFL::WriteFixed32(2, 1, o); }); },
       "15 01 00 00 00"},
      {"fixed64",
       [] {
         return WriteThrough(
             [](io::CodedOutputStream* o) { WFL::WriteFixed64(3, 0x0102030405060708ull, o); });
       },
       "19 08 07 06 05 04 03 02 01"},
      {"double",
       [] { return WriteThrough([](io::CodedOutputStream* o) { WFL::WriteDouble(1, 1.0, o); }); },
       "09 00 00 00 00 00 00 F0 3F"},
      {"bool",
       [] { return WriteThrough([](io::CodedOutputStream* o) { WFL::WriteBool(1, true, o); }); },
       "08 01"},
      {"string",
       [] { return WriteThrough([](io::CodedOutputStream* o) { WFL::WriteString(3, "abc", o); }); },
       "1A 03 61 62 63"},
  };
  for (const Case& c : cases) EXPECT_EQ(Hex(c.write()), c.hex) << c.name;

  // Long strings cross output chunks.
  const std::string big(100000, 'b');
  const std::string out = WriteThrough([&big](io::CodedOutputStream* o) {
    WFL::WriteString(1, big, o);
    // A second field shows that writing goes on at the right place after the long string.
    WFL::WriteInt32(2, 5, o);
  });
  // 100000 splits into the 7-bit groups 0x20, 0x0D and 6, lowest first, which gives the length
  // bytes A0 8D 06.
  EXPECT_EQ(out, "\x0a\xa0\x8d\x06" + big + "\x10\x05");
}

TEST(WireFormatLiteTest, RepeatedSizes) {
  RepeatedField<int32_t> ints;
  for (int32_t v : {-1, 0, 300}) ints.Add(v);
  // -1 takes 10 bytes, 0 takes 1 and 300 takes 2; tags are not part of the sum.
  EXPECT_EQ(WFL::Int32Size(ints), 13u);
  RepeatedField<uint64_t> longs;
  size_t expected = 0;
  // The values sit on both sides of the steps from one to two and from two to three bytes; the
  // last two need all ten.
  for (uint64_t v : {0ull, 127ull, 128ull, 16383ull, 16384ull, ~0ull, 1ull << 63}) {
    longs.Add(v);
    expected += io::CodedOutputStream::VarintSize64(v);
  }
  EXPECT_EQ(WFL::UInt64Size(longs), expected);
  RepeatedField<int32_t> zig;
  zig.Add(-1);
  zig.Add(INT32_MIN);
  EXPECT_EQ(WFL::SInt32Size(zig), 1u + 5u);
}

TEST(WireFormatLiteTest, SubMessagesAndGroupsUseTheCachedSize) {
  testing::UnknownOnlyMessage inner;
  ASSERT_TRUE(inner.ParseFromString("\x08\x01"));
  ASSERT_EQ(inner.ByteSizeLong(), 2u);
  uint8_t buf[64];
  io::EpsCopyOutputStream stream(buf, 6, false);
  // The length byte 02 is the size passed in, not a fresh count, so it has to match what inner
  // then writes.
  uint8_t* p = WFL::InternalWriteMessage(1, inner, inner.GetCachedSize(), buf, &stream);
  EXPECT_EQ(Hex(std::string(reinterpret_cast<char*>(buf), p - buf)), "0A 02 08 01");
  io::EpsCopyOutputStream stream2(buf, 4, false);
  // A group has no length: the tags 13 (2 << 3 | 3) and 14 (2 << 3 | 4) enclose the fields.
  p = WFL::InternalWriteGroup(2, inner, buf, &stream2);
  EXPECT_EQ(Hex(std::string(reinterpret_cast<char*>(buf), p - buf)), "13 08 01 14");
}

TEST(WireFormatLiteTest, InvalidUtf8IsReportedOncePerSecond) {
  // In a fresh process: the line is rate-limited process-wide.
  if (mv_testing::ChildSwitch() != "fresh") {
    const mv_testing::ProcessResult r = mv_testing::RerunThisTest("fresh");
    EXPECT_EQ(r.exit_code, 0) << r.stdout_text << r.stderr_text;
    return;
  }
  mv_testing::ScopedLogCapture capture;
  EXPECT_TRUE(WFL::VerifyUtf8String("ok \xc3\xa9", 5, WFL::PARSE, "name"));
  // C0 80 is an overlong form of U+0000, which UTF-8 forbids.
  EXPECT_FALSE(WFL::VerifyUtf8String("\xc0\x80", 2, WFL::PARSE, "name"));
  EXPECT_FALSE(WFL::VerifyUtf8String("\xc0\x80", 2, WFL::SERIALIZE, nullptr));
  EXPECT_FALSE(WFL::VerifyUtf8Cord(keel::Cord("\xff"), WFL::SERIALIZE, "f"));
  const auto lines = capture.sink().lines();
  // Three failures within the same second leave one line, with the text of the first.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].severity, keel::LogSeverity::kError);
  EXPECT_EQ(lines[0].basename, "wire_format_lite.cc");
  // The line number is pinned, so moving the log statement in that source file means updating it
  // here.
  EXPECT_EQ(lines[0].line, 651);
  EXPECT_EQ(lines[0].text,
            "String field 'name' contains invalid UTF-8 data when parsing a tessera message. "
            "Use the 'bytes' type if you intend to send raw bytes. ");
}

// The stack frames vary, so the text is compared as a prefix: rfind with position 0 can match at
// the start and nowhere else.
TEST(WireFormatLiteDeathTest, Utf8ErrorTextNamesMessageFieldAndStack) {
  // In a fresh process, so that no earlier line holds the rate limit.
  EXPECT_EXIT(
      {
        mv_testing::ScopedLogCapture capture;
        PrintUTF8ErrorLog("pkg.Msg", "field", "serializing", true);
        const auto lines = capture.sink().lines();
        const bool ok =
            lines.size() == 1 && lines[0].text.rfind(
                                     "String field 'pkg.Msg.field' contains invalid UTF-8 data "
                                     "when serializing a tessera message. Use the 'bytes' type "
                                     "if you intend to send raw bytes. Stack trace:\n    @ ",
                                     0) == 0;
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(WireFormatLiteDeathTest, StringsOverTwoGigabytesAreFatal) {
  // A view longer than INT_MAX over a small buffer: never read, since the
  // check comes first.
  static const char kByte = 'x';
  // The sum is done in size_t because INT_MAX + 1 would overflow an int.
  EXPECT_DEATH(WriteThrough([](io::CodedOutputStream* o) {
                 WFL::WriteString(1, std::string_view(&kByte, size_t{INT_MAX} + 1), o);
               }),
               "Check failed: value.size\\(\\) <= kInt32MaxSize");
}

}  // namespace
}  // namespace internal
}  // namespace tessera
