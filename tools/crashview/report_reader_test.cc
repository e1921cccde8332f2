// The report reader and crashview on files crafted to make a reader work or
// allocate far beyond their size, and the crash site crashview names.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "crashkit/minidump/crafted_reports_for_testing.h"
#include "crashkit/minidump/report_reader.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/fresh_process.h"
#include "testing/memory_limit.h"
#include "testing/temp_dir.h"
#include "tools/crashview/report_text.h"

namespace crashview {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace md = minidump;
using crashkit::minidump::Annotations;
using crashkit::minidump::CraftedReport;
using crashkit::minidump::CraftedReports;
using crashkit::minidump::kMaxProblems;
using crashkit::minidump::ReadReport;
using crashkit::minidump::ReadReportInfo;
using crashkit::minidump::ReportInfo;
using crashkit::minidump::ThreadStack;

// crashview with its memory and processor time bounded, generously: a
// reader that amplifies its input ends by a limit instead of after minutes
// and gigabytes.
mv_testing::ProcessResult RunCrashview(const std::vector<std::string>& args) {
  // The limits are set in the child, so they bind crashview and not the test itself.
  return mv_testing::RunInChildProcess([&] {
    std::vector<std::string> environment;
    mv_testing::LimitMemoryOfChild(512, &environment);
    // putenv keeps the pointer and not a copy, so environment must live until execv.
    for (std::string& entry : environment) putenv(entry.data());
    // Twenty seconds of processor time, as soft and hard limit alike. Going over it ends the child
    // by a signal, which the caller sees as result.exited being false.
    const struct rlimit cpu = {20, 20};
    setrlimit(RLIMIT_CPU, &cpu);
    std::vector<char*> argv = {const_cast<char*>(CRASHVIEW)};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    // execv finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    // execv returns only when it fails, so exit code 127 means that crashview did not start.
    execv(CRASHVIEW, argv.data());
    return 127;
  });
}

TEST(CraftedReports, AreReadOnceWithinBoundsAndSayWhatWasLeftOut) {
  // The text expected for each crafted report, by its name. Two of them begin after the number of
  // entries left out, so that number is not fixed here. The lookup uses at(), which throws for a
  // name without an entry, so a new crafted report needs one here too.
  const std::map<std::string, std::string> problems = {
      {"repeated-streams", "stream 3 is listed 100000 times; only the first is read"},
      {"shared-names", " of its 2000 entries are left out"},
      {"many-threads", " of its 200000 entries are left out"}};
  mv_testing::ScopedTempDir temp;
  for (const CraftedReport& crafted : CraftedReports()) {
    SCOPED_TRACE(crafted.name);
    // Between 1 MiB and 10 MiB: large enough for repeated work to show, yet small beside what a
    // reader could be made to allocate.
    EXPECT_GE(crafted.bytes.size(), 1u << 20);
    EXPECT_LE(crafted.bytes.size(), 10u << 20);
    const std::string& problem = problems.at(crafted.name);
    const std::string path = temp.Join(crafted.name + ".dmp");
    ASSERT_TRUE(mv_testing::WriteFile(path, crafted.bytes));
    // Each file goes through both output forms, since text and JSON are produced by different
    // functions.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{path}, std::vector<std::string>{"--json", path}}) {
      SCOPED_TRACE(args[0]);
      const mv_testing::ProcessResult result = RunCrashview(args);
      ASSERT_TRUE(result.exited) << "signal " << result.signal << result.stderr_text;
      // Entries left out do not count as a failed read, so the exit code stays 0 and the problem
      // is part of the normal output.
      EXPECT_EQ(result.exit_code, 0) << result.stderr_text;
      EXPECT_THAT(result.stdout_text, HasSubstr(problem));
      // What the report stream says still shows.
      EXPECT_THAT(result.stdout_text, HasSubstr(crafted.name));
    }
    // The same bytes again, read in this process, to check the Report itself rather than its
    // printed form.
    std::string error;
    const std::optional<Report> report = ReadReport(crafted.bytes, &error);
    ASSERT_TRUE(report.has_value()) << error;
    EXPECT_THAT(report->problems, ::testing::Contains(HasSubstr(problem)));
    const std::optional<ReportInfo> info = ReadReportInfo(crafted.bytes, &error);
    ASSERT_TRUE(info.has_value()) << error;
    // The whole list is compared, so an extra annotation would fail as well.
    EXPECT_EQ(info->annotations, (Annotations{{"crafted", crafted.name}}));
  }
}

// A directory of a thousand streams outside the file: the problems stop at
// kMaxProblems, and one line counts the rest.
TEST(CraftedReports, ProblemsAreCountedBeyondTheirBound) {
  constexpr uint32_t kStreams = 1000;
  md::Header header = {};
  header.signature = md::kSignature;
  header.version = md::kVersion;
  header.number_of_streams = kStreams;
  // The directory starts right after the header, where the loop below appends its entries.
  header.stream_directory_rva = sizeof(header);
  std::string bytes(reinterpret_cast<const char*>(&header), sizeof(header));
  for (uint32_t i = 0; i < kStreams; ++i) {
    // Each entry claims 16 bytes at an offset near 4 GiB, far beyond this small file. The types
    // 100 to 1099 are all different, so that no entry counts as a repeat of another.
    const md::Directory entry = {100 + i, {16, 0xFFFFFF00u}};
    bytes.append(reinterpret_cast<const char*>(&entry), sizeof(entry));
  }
  std::string error;
  const std::optional<Report> report = ReadReport(bytes, &error);
  ASSERT_TRUE(report.has_value()) << error;
  // The kept problems and the one line that counts the rest. With a bound of 100, for example,
  // that line would say "900 more problems".
  ASSERT_EQ(report->problems.size(), kMaxProblems + 1);
  EXPECT_EQ(report->problems[0], "stream 100 lies outside the file");
  EXPECT_EQ(report->problems.back(), std::to_string(kStreams - kMaxProblems) + " more problems");
  // The full reader returns a Report for this file, but ReadReportInfo needs the report stream and
  // fails without it.
  EXPECT_FALSE(ReadReportInfo(bytes, &error).has_value());
  EXPECT_EQ(error, "it has no report stream");
  // The signature alone is too short for a header and gives the same error as a wrong signature.
  EXPECT_FALSE(ReadReportInfo("MDMP", &error).has_value());
  EXPECT_EQ(error, "not a minidump (no MDMP header)");
}

// The crash site is the first frame of a crash; for an abort, whose stack
// starts in the client's abort hook, the caller of abort.
TEST(ReportText, NamesTheCrashSite) {
  struct Case {
    const char* name;
    bool crash;
    uint32_t exception_code;
    std::vector<std::string> functions;
    // An index into functions, where 0 is the innermost frame.
    int site;  // -1: none
  };
  // In the first case abort is frame 3, so its caller is frame 4. The wrapper case moves the site
  // to 5, and its outermost function my_abort checks that a name merely ending in "abort" is not
  // taken for abort itself. In the last case the stack never reaches abort, so no site is named
  // rather than the signal handler.
  const Case cases[] = {
      {"abort",
       true,
       0x40000015,
       {"crashkit::AbortSignalHandler(int)", "__restore_rt", "raise", "abort", "CrashByAbort",
        "main"},
       4},
      {"abort through a sanitizer's wrapper",
       true,
       0x40000015,
       {"crashkit::AbortSignalHandler(int)", "__restore_rt", "raise", "abort",
        "__interceptor_abort", "CrashByAbort", "my_abort"},
       5},
      {"fault", true, 0xC0000005, {"CrashByNullWrite", "main"}, 0},
      {"dump without crash", false, 0x0517A7ED, {"send_simulated_crash_report", "main"}, -1},
      {"abort of an unwind that stops early",
       true,
       0x40000015,
       {"crashkit::AbortSignalHandler(int)"},
       -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Report report;
    report.threads.resize(1);
    // The id 7 is the same in the thread, the report info and the stack, which ties the stack to
    // the crashing thread.
    report.threads[0].thread_id = 7;
    ReportInfo& info = report.info.emplace();
    info.crash = c.crash;
    info.thread_id = 7;
    info.exception_code = c.exception_code;
    ThreadStack& stack = info.stacks.emplace_back();
    stack.thread_id = 7;
    for (size_t i = 0; i < c.functions.size(); ++i)
      stack.frames.push_back({0x1000 + i, "/bin/app", 0x1000 + i, c.functions[i], 4, "", 0});
    const std::string text = ReportText(report);
    const std::string json = ReportJson(report);
    // The comma after the number keeps 4 from matching 40. Without a site the JSON still has the
    // field, as -1, while the text leaves the line out.
    EXPECT_THAT(json, HasSubstr("\"crash_site_frame\":" + std::to_string(c.site) + ","));
    if (c.site < 0) {
      EXPECT_THAT(text, Not(HasSubstr("crash site:")));
      continue;
    }
    // For site 4 this is "crash site: #4 0x0000000000001004 CrashByAbort+0x4 [/bin/app +0x1004]".
    // Appending the site as a digit works only for sites below 10.
    EXPECT_THAT(text,
                HasSubstr("crash site: #" + std::to_string(c.site) + " 0x" + std::string(12, '0') +
                          "100" + std::to_string(c.site) + " " + c.functions[c.site] +
                          "+0x4 [/bin/app +0x100" + std::to_string(c.site) + "]\n"));
  }
}

}  // namespace
}  // namespace crashview
