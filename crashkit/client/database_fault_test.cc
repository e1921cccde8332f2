// Failures of the file system under the database, injected at the platform
// seam: what each one logs, what the operation reports and what the files
// hold afterwards.
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crashkit/client/crash_report_database.h"
#include "crashkit/client/database_test_util.h"
#include "crashkit/client/settings.h"
#include "minibase/base/test_helpers.h"
#include "platform/files/files.h"

namespace crashkit {
namespace {

using minibase_testing::ReadFileBytes;
using minibase_testing::StderrCapture;
using minibase_testing::WriteFileBytes;
using platform::files::FaultPoint;
using platform::files::InjectFaultForTesting;
using ::testing::HasSubstr;
using namespace crashkit::testing_util;

using Status = CrashReportDatabase::OperationStatus;

// Runs each test against a fresh database in a temporary directory that already holds one empty
// report. A test injects a fault, calls Finish() to add a second report, and then compares the
// returned status, the captured log and the index bytes with what SetUp recorded. The faults are
// set through free functions rather than on the database object, so they have to be cleared before
// any step that should run undisturbed.
class DatabaseFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    database_ = CrashReportDatabase::OpenOrCreate(temp_.path());
    ASSERT_TRUE(database_);
    std::unique_ptr<CrashReportDatabase::NewReport> report;
    ASSERT_EQ(database_->PrepareNewReport(&report), CrashReportDatabase::kOk);
    ASSERT_EQ(database_->FinishNewReport(std::move(report), &first_), CrashReportDatabase::kOk);
    original_ = ReadFileBytes(metadata());
    // The skip counts and sizes in the tests assume exactly this layout: a 16-byte header, one
    // 56-byte record and 42 bytes of strings, 114 in all.
    ASSERT_EQ(original_.size(), 16u + 56u + 42u);
  }
  // Runs even when an ASSERT ends a test early, so an armed fault doesn't outlive its test.
  void TearDown() override { platform::files::ClearFaultsForTesting(); }

  std::string metadata() const { return temp_.Native("metadata"); }
  // Tests arm their fault before calling this, so calls made while preparing the report count
  // toward the skip as well. Preparing must still succeed; only the status of FinishNewReport is
  // returned. The report gets no payload, which keeps payload writes out of the write count.
  Status Finish() {
    std::unique_ptr<CrashReportDatabase::NewReport> report;
    EXPECT_EQ(database_->PrepareNewReport(&report), CrashReportDatabase::kOk);
    UUID uuid;
    return database_->FinishNewReport(std::move(report), &uuid);
  }

  // Declared before database_ and so destroyed after it: the directory outlives the database that
  // uses it.
  minibase_testing::ScopedTempDir temp_;
  minibase_testing::LogDestinationScope log_to_stderr_;
  std::unique_ptr<CrashReportDatabase> database_;
  UUID first_;
  // Index bytes holding only first_, the state a failed operation has to keep or return to.
  std::string original_;
};

TEST_F(DatabaseFaultTest, ReadFailuresAreDatabaseErrorsAndWriteNothing) {
  // Reads of a one-record file: header, records, string table; seeks: to
  // the end, back to the start.
  struct Case {
    FaultPoint point;
    // Number of matching calls let through before the failure: with kRead, 1 lets the header be
    // read and fails on the records.
    int skip;
    // Both texts must appear in the log; a case with one line to check repeats it or gives a part
    // of it.
    const char* messages[2];
  } cases[] = {
      {FaultPoint::kRead, 0, {"] ReadFile: Input/output error (5)\n", "] failed to read header\n"}},
      {FaultPoint::kRead,
       1,
       {"] ReadFile: Input/output error (5)\n", "] failed to read records\n"}},
      {FaultPoint::kRead, 2, {"] bad string table\n", "] bad string table\n"}},
      {FaultPoint::kSeek, 0, {"] SetFilePointerEx: Input/output error (5)\n", "SetFilePointerEx"}},
      {FaultPoint::kSeek,
       1,
       {"] SetFilePointerEx: Input/output error (5)\n", "] failed to rewind to read\n"}},
      // The first lock is the new report file's own, the second the index's.
      {FaultPoint::kLock, 1, {"] LockFileEx: Input/output error (5)\n", "LockFileEx"}},
  };
  for (const Case& c : cases) {
    // Skips stay below 10, so the last digit of the trace is the skip and the rest is the fault
    // point.
    SCOPED_TRACE(static_cast<int>(c.point) * 10 + c.skip);
    InjectFaultForTesting(c.point, EIO, c.skip);
    StderrCapture capture;
    EXPECT_EQ(Finish(), CrashReportDatabase::kDatabaseError);
    const std::string log = capture.Stop();
    for (const char* message : c.messages) EXPECT_THAT(log, HasSubstr(message));
    EXPECT_EQ(ReadFileBytes(metadata()), original_);
    platform::files::ClearFaultsForTesting();
  }
  // With the faults cleared, only the report from SetUp is listed: none of the failed attempts
  // left a record.
  std::vector<CrashReportDatabase::Report> reports;
  ASSERT_EQ(database_->GetPendingReports(&reports), CrashReportDatabase::kOk);
  EXPECT_EQ(reports.size(), 1u);
}

TEST_F(DatabaseFaultTest, WriteFailuresAreReportedAndLoseNoStoredReport) {
  // Seeks of a read of a one-record file: 5; the write's rewind is the 6th.
  // Writes: the backup of the file's content, then header, records, table.
  struct Case {
    FaultPoint point;
    int skip;
    const char* message;
    // At skip 3 the header and both records are already written, 16 + 2 * 56 = 128 bytes. At skip
    // 0 the backup fails before the index is truncated, so all 114 bytes remain.
    size_t size_after;  // of the file right after the failure
  } cases[] = {
      {FaultPoint::kSeek, 5, "] failed to rewind to write\n", 16 + 56 + 42},
      {FaultPoint::kSetEndOfFile, 0, "] failed to truncate: Input/output error (5)\n",
       16 + 56 + 42},
      {FaultPoint::kWrite, 0, "metadata.backup\n", 16 + 56 + 42},
      {FaultPoint::kWrite, 1, "] failed to write header\n", 0},
      {FaultPoint::kWrite, 2, "] failed to write records\n", 16},
      {FaultPoint::kWrite, 3, "] failed to write string table\n", 16 + 2 * 56},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Puts every case back on a one-record index, which the skip counts depend on, even if an
    // earlier case failed its expectations.
    ASSERT_TRUE(WriteFileBytes(metadata(), original_));
    InjectFaultForTesting(c.point, EIO, c.skip);
    StderrCapture capture;
    EXPECT_EQ(Finish(), CrashReportDatabase::kDatabaseError);
    EXPECT_THAT(capture.Stop(), HasSubstr(c.message));
    platform::files::ClearFaultsForTesting();
    // Has to be measured before GetPendingReports, which already puts the damaged index back.
    EXPECT_EQ(ReadFileBytes(metadata()).size(), c.size_after);
    // The next operation finds the report stored before, and only it.
    std::vector<CrashReportDatabase::Report> reports;
    ASSERT_EQ(database_->GetPendingReports(&reports), CrashReportDatabase::kOk);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].uuid, first_);
    // A read is enough to recover: the index matches its old bytes again and the backup is gone.
    EXPECT_EQ(ReadFileBytes(metadata()), original_);
    EXPECT_FALSE(minibase_testing::FileExists(temp_.Native("metadata.backup")));
  }
}

TEST_F(DatabaseFaultTest, UnlockFailureIsLoggedAndTheFileClosedAnyway) {
  InjectFaultForTesting(FaultPoint::kUnlock, EIO);
  StderrCapture capture;
  EXPECT_EQ(Finish(), CrashReportDatabase::kOk);
  EXPECT_THAT(capture.Stop(), HasSubstr("] UnlockFileEx: Input/output error (5)\n"));
  std::vector<CrashReportDatabase::Report> reports;
  // Succeeds only if the index can be opened and locked again after the failed unlock; the two
  // reports are the one from SetUp and the one just finished.
  ASSERT_EQ(database_->GetPendingReports(&reports), CrashReportDatabase::kOk);
  EXPECT_EQ(reports.size(), 2u);
}

TEST_F(DatabaseFaultTest, SettingsWriteFailure) {
  Settings* settings = database_->GetSettings();
  const std::string before = ReadFileBytes(temp_.Native("settings.dat"));
  ASSERT_EQ(before.size(), 40u);
  InjectFaultForTesting(FaultPoint::kWrite, EIO);
  StderrCapture capture;
  EXPECT_FALSE(settings->SetUploadsEnabled(true));
  EXPECT_THAT(capture.Stop(), HasSubstr("] WriteFile: Input/output error (5)\n"));
  platform::files::ClearFaultsForTesting();
  // The record was cut before the write: the next reader repairs it.
  UUID client_id;
  EXPECT_TRUE(settings->GetClientId(&client_id));
  // Only the size is compared, so this shows a complete record again, not that the earlier values
  // survived.
  EXPECT_EQ(ReadFileBytes(temp_.Native("settings.dat")).size(), 40u);

  // The record is whole again by now, so the failure below comes from the lock alone.
  InjectFaultForTesting(FaultPoint::kLock, EIO);
  StderrCapture lock_capture;
  EXPECT_FALSE(settings->GetClientId(&client_id));
  EXPECT_THAT(lock_capture.Stop(), HasSubstr("] LockFileEx: Input/output error (5)\n"));
}

}  // namespace
}  // namespace crashkit
