// A dump made by another writer (here one shaped as the system's dump
// writer leaves it: no named memory, no debug records) extended with
// memory, CodeView records and a new report stream, and read back; and the
// reader's view of a Windows dump.
#include "crashkit/handler/minidump_edit.h"

#include <cstring>
#include <string>

#include "crashkit/minidump/report_reader.h"
#include "crashkit/minidump/report_stream.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tools/crashview/report_text.h"

namespace crashkit_handler {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace md = crashkit::minidump;

// A crash on Windows 7 SP1 as the system's writer leaves it: the crashing
// thread listed where it waits in the handler, the exception's context
// elsewhere, modules without debug records, only the stack in the memory.
std::string SystemLikeDump(const std::string& report_stream) {
  MinidumpContent content;
  content.platform_id = md::kPlatformWin32Nt;
  content.major_version = 6;
  content.minor_version = 1;
  content.build_number = 7601;
  content.product_type = 1;
  content.system_version = "Service Pack 1";
  content.process_id = 40;
  MinidumpContent::Thread thread;
  thread.thread_id = 41;
  thread.context.Rip = 0x7bc00100;  // in the system's wait
  thread.context.Rsp = 0x21f000;
  thread.stack_start = 0x21f000;
  thread.stack = std::string(256, 's');
  content.threads = {thread};
  content.modules = {{0x140000000, 0x20000, "Z:\\bin\\app.exe", ""},
                     {0x7bc00000, 0x10000, "C:\\windows\\system32\\ntdll.dll", ""}};
  content.has_exception = true;
  content.exception_thread_id = 41;
  content.exception.exception_code = 0xC0000005;
  content.exception.number_parameters = 2;
  content.exception.exception_information[0] = 1;
  content.exception.exception_information[1] = 0x10;
  content.exception_context.Rip = 0x140001234;
  content.exception_context.Rsp = 0x21f080;
  content.report_stream = report_stream;
  return WriteMinidump(content);
}

std::string CodeViewRecord(char fill) {
  std::string record = "RSDS" + std::string(16, fill) + std::string("\x01\0\0\0", 4) + "app.pdb";
  record.push_back('\0');
  return record;
}

TEST(MinidumpEdit, AddsMemoryDebugRecordsAndAReportStream) {
  crashkit::minidump::ReportInfo interim;
  interim.thread_id = 41;
  interim.notes = {"not added yet"};
  std::string bytes = SystemLikeDump(crashkit::minidump::EncodeReportStream(interim));

  const auto view = ViewMinidump(bytes);
  ASSERT_TRUE(view.has_value());
  ASSERT_EQ(view->threads.size(), 1u);
  EXPECT_EQ(view->threads[0].stack_start, 0x21f000u);
  EXPECT_EQ(view->threads[0].stack, std::string(256, 's'));
  EXPECT_EQ(view->threads[0].context.Rip, 0x7bc00100u);
  ASSERT_TRUE(view->has_exception_context);
  EXPECT_EQ(view->exception_context.Rip, 0x140001234u);
  ASSERT_EQ(view->modules.size(), 2u);
  EXPECT_FALSE(view->modules[0].has_debug_record);

  crashkit::minidump::ReportInfo final_info = interim;
  final_info.notes = {"complete"};
  final_info.memory_ranges = {{0x5000, 11, 11}};
  MinidumpAdditions additions;
  additions.memory = {{0x5000, "RANGE-BYTES"}};
  additions.debug_records = {{0x140000000, CodeViewRecord('\xab')}};
  additions.report_stream = crashkit::minidump::EncodeReportStream(final_info);
  ASSERT_TRUE(ExtendMinidump(&bytes, additions));

  std::string error;
  const auto report = crashkit::minidump::ReadReport(bytes, &error);
  ASSERT_TRUE(report.has_value()) << error;
  EXPECT_TRUE(report->problems.empty()) << report->problems[0];
  ASSERT_EQ(report->memory.size(), 2u);  // the stack, then the named range
  ASSERT_NE(report->MemoryAt(0x5000), nullptr);
  EXPECT_EQ(report->MemoryAt(0x5000)->head, "RANGE-BYTES");
  ASSERT_EQ(report->modules.size(), 2u);
  std::string identity;  // the GUID's bytes and the age, as the record holds them
  for (int i = 0; i < 16; ++i) identity += "ab";
  EXPECT_EQ(report->modules[0].build_id, identity + "01000000");
  EXPECT_EQ(report->modules[1].build_id, "");
  EXPECT_EQ(report->modules[1].name, "C:\\windows\\system32\\ntdll.dll");
  ASSERT_TRUE(report->info.has_value());
  EXPECT_EQ(report->info->notes, final_info.notes);
  EXPECT_THAT(crashview::ReportText(*report),
              HasSubstr(" size 11 read 11: 52414e47452d4259544553\n"));

  // What was there is still read the same.
  const auto again = ViewMinidump(bytes);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->threads[0].stack, std::string(256, 's'));
  EXPECT_TRUE(again->modules[0].has_debug_record);
}

TEST(MinidumpEdit, RefusesWhatItCannotExtend) {
  MinidumpAdditions additions;
  additions.memory = {{0x5000, "RANGE"}};
  std::string text = "not a minidump at all, not even close";
  EXPECT_FALSE(ExtendMinidump(&text, additions));
  EXPECT_EQ(text, "not a minidump at all, not even close");
  EXPECT_FALSE(ViewMinidump(text).has_value());

  // A memory list that points past the end of the file.
  std::string bytes = SystemLikeDump("");
  md::Header header;
  memcpy(&header, bytes.data(), sizeof(header));
  for (uint32_t i = 0; i < header.number_of_streams; ++i) {
    md::Directory entry;
    const size_t at = header.stream_directory_rva + i * sizeof(entry);
    memcpy(&entry, bytes.data() + at, sizeof(entry));
    if (entry.stream_type != md::kMemoryListStream) continue;
    entry.location.rva = static_cast<uint32_t>(bytes.size());
    memcpy(bytes.data() + at, &entry, sizeof(entry));
  }
  const std::string damaged = bytes;
  EXPECT_FALSE(ExtendMinidump(&bytes, additions));
  EXPECT_EQ(bytes, damaged);
}

// The reader shows a Windows dump as a Windows user reads one: the system
// by name and version, the exception's own parameters, and for the
// crashing thread the registers the exception left, in both views.
TEST(MinidumpEdit, WindowsDumpsReadAsTheSystemWroteThem) {
  crashkit::minidump::ReportInfo info;
  info.thread_id = 41;
  info.exception_code = 0xC0000005;
  const std::string bytes = SystemLikeDump(crashkit::minidump::EncodeReportStream(info));
  std::string error;
  const auto report = crashkit::minidump::ReadReport(bytes, &error);
  ASSERT_TRUE(report.has_value()) << error;
  EXPECT_EQ(report->system_version, "Windows 7 6.1.7601 Service Pack 1");
  const std::string text = crashview::ReportText(*report);
  EXPECT_THAT(text, HasSubstr("system: Windows 7 6.1.7601 Service Pack 1\n"));
  EXPECT_THAT(text, HasSubstr("exception parameters: 0x1 0x10\nfault address: 0x10 (write)\n"));
  EXPECT_THAT(text, Not(HasSubstr("signal:")));
  EXPECT_THAT(text, HasSubstr("context: rip=0x140001234 rsp=0x21f080 "));
  const std::string json = crashview::ReportJson(*report);
  EXPECT_THAT(json, HasSubstr("\"exception_parameters\":[1,16]"));
  EXPECT_THAT(json, HasSubstr("\"crashing\":true,\"rip\":" + std::to_string(0x140001234) +
                              ",\"rsp\":" + std::to_string(0x21f080) + ","));
}

}  // namespace
}  // namespace crashkit_handler
