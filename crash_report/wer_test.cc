// The error-reporting callback, called by a program that plays the system's
// error-reporting process for a registered client that waits as if crashed.
#include <dirent.h>

#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/fresh_process.h"
#include "testing/temp_dir.h"
#include "tools/crashview/report_text.h"

namespace {

using ::testing::HasSubstr;

// Matches ".dmp" anywhere in an entry's name. A directory that cannot be opened counts as 0, so a
// case expecting no reports also passes when the database was never created.
int CountReports(const std::string& database) {
  DIR* dir = opendir((database + "/reports").c_str());
  if (dir == nullptr) return 0;
  int count = 0;
  while (const dirent* entry = readdir(dir))
    count += std::string(entry->d_name).find(".dmp") != std::string::npos;
  closedir(dir);
  return count;
}

TEST(ErrorReportingCallback, ClaimsOnlyAFatalCrashOfAConnectedProcess) {
  struct Case {
    std::string mode;
    std::string result;
    // True when the client died of a signal other than the SIGTERM the driver itself sends after
    // the callback returns.
    bool ended;
    int reports;
  };
  // The driver presets claimed to -1, so claimed=0 shows that the callback wrote its answer, even
  // with a null record.
  const Case cases[] = {
      {"claim", "result=0x80004005 claimed=1", true, 1},
      {"size-1416", "result=0x00000000 claimed=0", false, 0},
      {"not-fatal", "result=0x00000000 claimed=0", false, 0},
      {"no-record", "result=0x00000000 claimed=0", false, 0},
      {"version-2", "result=0x00000000 claimed=0", false, 0},
      {"zero-handles", "result=0x00000000 claimed=0", false, 0},
      {"invalid-handles", "result=0x00000000 claimed=0", false, 0},
      {"silent-handler", "result=0x00000000 claimed=0", false, 0},
      {"in-dump", "result=0x00000000 claimed=0", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // Fresh directories for each case keep an earlier case's report out of this count.
    mv_testing::ScopedTempDir data;
    mv_testing::ScopedTempDir runtime;
    mv_testing::ProcessOptions options;
    // The wait must not decide whether the report is in time: a loaded
    // machine writes it late. Only the silent handler waits out its time.
    options.set_environment = {
        {"XDG_DATA_HOME", data.path()},
        {"XDG_RUNTIME_DIR", runtime.path()},
        {"SENTREL_WER_REPORT_WAIT_MS", c.mode == "silent-handler" ? "300" : "600000"}};
    const auto run =
        mv_testing::RunProgram(SENTREL_WER_DRIVER, {SENTREL_WER_CLIENT, c.mode}, options);
    // The driver returns 2 when its setup fails. The assertion then leaves the whole test, so
    // later modes do not run.
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    EXPECT_THAT(run.stdout_text, HasSubstr("library=kept\n"));
    EXPECT_THAT(run.stdout_text, HasSubstr(c.result + "\n"));
    EXPECT_THAT(run.stdout_text, HasSubstr("signature=0x80004005 debugger=0x80004005\n"));
    EXPECT_THAT(run.stdout_text,
                HasSubstr(c.ended ? "client=ended signal=9\n" : "client=running\n"));
    // WerTest is the name wer_client registers with; the two must change together.
    const std::string database = data.path() + "/Vandrel/WerTest/Sentrel/Crashkit";
    EXPECT_EQ(CountReports(database), c.reports);
    // With exactly one match, the loop below cannot overwrite the report it has read.
    if (c.reports == 1) {
      DIR* dir = opendir((database + "/reports").c_str());
      ASSERT_NE(dir, nullptr);
      std::string report;
      while (const dirent* entry = readdir(dir))
        if (std::string(entry->d_name).find(".dmp") != std::string::npos)
          report = crashview::ReportTextOfFile(database + "/reports/" + entry->d_name);
      closedir(dir);
      // These values come from the driver's made-up exception record: the code at offset 0, the
      // address at offset 16.
      EXPECT_THAT(report, HasSubstr("exception code: 0xc0000005\n"));
      EXPECT_THAT(report, HasSubstr("exception address: 0x1234\n"));
      // The driver writes 0x1234 at context offset 0xF8; the trailing space rejects longer values
      // such as 0x12345.
      EXPECT_THAT(report, HasSubstr("context: rip=0x1234 "));
    }
  }
}

}  // namespace
