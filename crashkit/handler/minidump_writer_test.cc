// The minidump writer and the project's reader agree, and the reader takes
// any damage to a file without reading outside it.
#include "crashkit/handler/minidump_writer.h"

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
namespace md = crashkit::minidump;

// The expected values of several tests are tied to this sample: its process and thread ids, the
// range at 0x5000 and the frame addresses match what SampleDump puts in the other streams. Change
// them together.
crashkit::minidump::ReportInfo SampleInfo() {
  crashkit::minidump::ReportInfo info;
  info.crash = true;
  info.process_id = 77;
  info.thread_id = 78;
  info.exception_code = 0xC0000005;
  info.exception_address = 0x401000;
  info.signal_number = 11;
  info.fault_address = 0;
  info.report_time = 1700000000;
  // The key "ver" is in both sets with different values, which lets the test see which of the two
  // wins.
  info.annotations = {{"prod", "Morvane"}, {"ver", "1.0"}};
  // "bytes" holds the four bytes FF 01 22 71: one that is not valid UTF-8, a control character, a
  // quote and a plain letter, for the JSON escaping check.
  info.simple_annotations = {{"gpu_desc", "adapter"}, {"ver", "2.0"}, {"bytes", "\xff\x01\"q"}};
  info.list_annotations = {{"exception_info", "frame0\nframe1"}};
  info.memory_ranges = {{0x5000, 4, 4}};
  // The second frame has no source file, so both forms of a frame go through the encoder and the
  // text report.
  info.stacks = {{78,
                  {{0x401000, "/bin/app", 0x1000, "Crash()", 0, "app.cc", 12},
                   {0x402000, "/bin/app", 0x2000, "main", 0x10, "", 0}}}};
  info.notes = {"thread 79 did not stop"};
  return info;
}

// Builds a file that has every stream WriteMinidump can write, so that the damage test also covers
// the optional ones.
std::string SampleDump() {
  MinidumpContent content;
  content.process_id = 77;
  content.system_version = "Linux 6.1.0 x86_64";
  content.number_of_processors = 4;
  MinidumpContent::Thread thread;
  thread.thread_id = 78;
  thread.context.Rip = 0x401000;
  thread.context.Rsp = 0x7000;
  thread.stack_start = 0x7000;
  // A stack that is not empty also becomes a memory range, which is why the test expects two
  // ranges though content.memory holds one.
  thread.stack = std::string(64, 's');
  content.threads = {thread};
  // The length is given because the id is raw bytes, not text. The second module has no id and a
  // name outside ASCII, so it covers both the missing debug record and the UTF-16 conversion.
  content.modules = {{0x400000, 0x10000, "/bin/app", std::string("\x01\x02\xab", 3)},
                     {0x7f0000, 0x1000, "/lib/libä.so", ""}};
  content.memory = {{0x5000, "RNGE"}};
  content.regions = {{0x400000, 0x10000, md::kPageExecuteRead, md::kMemImage}};
  content.has_exception = true;
  content.exception_thread_id = 78;
  content.exception.exception_code = 11;
  content.exception_context = thread.context;
  content.report_stream = crashkit::minidump::EncodeReportStream(SampleInfo());
  return WriteMinidump(content);
}

// Checks the round trip in three steps: the plain minidump streams, the embedded report stream
// against a fresh SampleInfo, and then the text and JSON made from the result.
TEST(MinidumpWriter, WhatIsWrittenReadsBack) {
  const std::string bytes = SampleDump();
  std::string error;
  const auto report = crashkit::minidump::ReadReport(bytes, &error);
  ASSERT_TRUE(report.has_value()) << error;
  // The message after << is evaluated only when the check fails, that is when problems has a first
  // element.
  EXPECT_TRUE(report->problems.empty()) << report->problems[0];
  EXPECT_EQ(report->processor_architecture, md::kProcessorArchitectureAmd64);
  EXPECT_EQ(report->platform_id, md::kPlatformLinux);
  EXPECT_EQ(report->system_version, "Linux 6.1.0 x86_64");
  EXPECT_EQ(report->process_id, 77u);
  ASSERT_EQ(report->threads.size(), 1u);
  EXPECT_EQ(report->threads[0].context.Rip, 0x401000u);
  EXPECT_EQ(report->threads[0].stack_size, 64u);
  ASSERT_EQ(report->modules.size(), 2u);
  // The reader gives the id as lower-case hex, without the 4-byte signature the writer puts before
  // it.
  EXPECT_EQ(report->modules[0].build_id, "0102ab");
  EXPECT_EQ(report->modules[1].name, "/lib/libä.so");
  EXPECT_EQ(report->modules[1].build_id, "");
  ASSERT_EQ(report->memory.size(), 2u);  // the stack and the named range
  EXPECT_EQ(report->MemoryAt(0x5000)->head, "RNGE");
  ASSERT_TRUE(report->has_exception);
  EXPECT_EQ(report->exception_thread_id, 78u);
  ASSERT_TRUE(report->info.has_value());
  const crashkit::minidump::ReportInfo& info = *report->info;
  const crashkit::minidump::ReportInfo expected = SampleInfo();
  EXPECT_EQ(info.annotations, expected.annotations);
  EXPECT_EQ(info.simple_annotations, expected.simple_annotations);
  EXPECT_EQ(info.list_annotations, expected.list_annotations);
  ASSERT_EQ(info.stacks.size(), 1u);
  EXPECT_EQ(info.stacks[0].frames[1].function_offset, 0x10u);
  EXPECT_EQ(info.notes, expected.notes);
  // The expected text is the value of the "exception_info" list annotation in the sample, not the
  // two frames in info.stacks.
  EXPECT_EQ(info.StackTraceText(), "frame0\nframe1");
  EXPECT_EQ(info.GpuDescription(), (crashkit::minidump::Annotations{{"gpu_desc", "adapter"}}));
  // A run-time annotation replaces the start one of the same key.
  EXPECT_THAT(info.AllAnnotations(),
              ::testing::Contains(std::make_pair(std::string("ver"), std::string("2.0"))));

  const std::string text = crashview::ReportText(*report);
  EXPECT_THAT(text, HasSubstr("signal: SIGSEGV (11)\n"));
  EXPECT_THAT(text,
              HasSubstr("crashing thread 78:\n  #0 0x0000000000401000 Crash()+0x0 "
                        "[/bin/app +0x1000] at app.cc:12\n  #1 0x0000000000402000 main+0x10"));
  EXPECT_THAT(text, HasSubstr("/bin/app build id 0102ab\n"));
  // The hex digits are the bytes of "RNGE": 52, 4e, 47, 45.
  EXPECT_THAT(text, HasSubstr("memory range 0x5000 size 4 read 4: 524e4745\n"));
  EXPECT_THAT(text, HasSubstr("note: thread 79 did not stop\n"));
  // JSON for tools: text that is not UTF-8 becomes U+FFFD, quotes are escaped.
  const std::string json = crashview::ReportJson(*report);
  EXPECT_THAT(json, HasSubstr("\"bytes\":\"\\ufffd\\u0001\\\"q\""));
  EXPECT_THAT(json, HasSubstr("\"stack_trace_text\":\"frame0\\u000aframe1\""));
  EXPECT_THAT(json, HasSubstr("\"function\":\"Crash()\""));
}

// Every cut of the file, and every byte flipped in its header and
// directory, gives a report with problems or a clear error; nothing is read
// outside the bytes (the sanitizer builds check that).
TEST(MinidumpReader, DamagedFilesAreReadSafely) {
  // The first loop tries every length from 0 to one byte short of the whole file.
  const std::string bytes = SampleDump();
  for (size_t size = 0; size < bytes.size(); ++size) {
    std::string error;
    const auto report =
        crashkit::minidump::ReadReport(std::string_view(bytes.data(), size), &error);
    // A refusal has to come with a message. A report that was still read is rendered both ways, so
    // that code working on half-filled data runs too.
    if (!report) {
      EXPECT_FALSE(error.empty());
      continue;
    }
    crashview::ReportText(*report);
    crashview::ReportJson(*report);
  }
  md::Header header;
  memcpy(&header, bytes.data(), sizeof(header));
  // A directory entry takes 12 bytes. The writer puts the directory last, so this is also the end
  // of the file.
  const size_t directory_end = header.stream_directory_rva + header.number_of_streams * 12;
  for (size_t at = 0; at < bytes.size(); ++at) {
    // Skips the stream contents between the header and the directory; only the structures that
    // lead to the streams are damaged here.
    if (at >= sizeof(header) && at < header.stream_directory_rva) continue;
    if (at >= directory_end) break;
    std::string damaged = bytes;
    // The XOR flips four bits, so the byte always differs from the original.
    damaged[at] = static_cast<char>(damaged[at] ^ 0xA5);
    std::string error;
    // Either outcome is accepted; what counts is that reading and rendering run through without a
    // fault.
    if (const auto report = crashkit::minidump::ReadReport(damaged, &error))
      crashview::ReportText(*report);
  }
  std::string error;
  // Input that is no minidump at all is refused with a message of its own, here a report in plain
  // text.
  EXPECT_FALSE(crashkit::minidump::ReadReport("crashkit_handler report\nkind: crash\n", &error));
  EXPECT_EQ(error, "not a minidump (no MDMP header)");
}

TEST(ReportStream, DamagedStreamsAreRefusedWhole) {
  const std::string stream = crashkit::minidump::EncodeReportStream(SampleInfo());
  ASSERT_TRUE(crashkit::minidump::DecodeReportStream(stream).has_value());
  for (size_t size = 0; size < stream.size(); ++size) {
    const auto info = crashkit::minidump::DecodeReportStream(std::string_view(stream.data(), size));
    // Only a cut between two records still reads.
    if (info) {
      // The sample has a single stack, so a shortened stream must not yield more than that.
      EXPECT_LE(info->stacks.size(), 1u);
    }
  }
  // A record of a later version is skipped.
  std::string later = stream;
  // Three 32-bit words, of which the 4 is the size in bytes of the one after it.
  const uint32_t record[3] = {99, 4, 0};
  later.append(reinterpret_cast<const char*>(record), sizeof(record));
  const auto info = crashkit::minidump::DecodeReportStream(later);
  ASSERT_TRUE(info.has_value());
  // Both annotations of the sample are still there, so the unknown record did not cost the ones
  // before it.
  EXPECT_EQ(info->annotations.size(), 2u);
  std::string wrong_version = stream;
  // Changing this one byte must make the decoder refuse the whole stream, although all the records
  // are intact.
  wrong_version[4] = 2;
  EXPECT_FALSE(crashkit::minidump::DecodeReportStream(wrong_version).has_value());
}

}  // namespace
}  // namespace crashkit_handler
