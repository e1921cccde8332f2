/*
 * Exercises the crash-report database through its public interface on a real temporary folder,
 * checking both the returned status and what is left on disk. The early tests cover opening, file
 * errors and the life of a report: created, pending, uploading, completed, deleted or cleaned up.
 * Later ones fork child processes that hold the metadata lock or an upload, to show how two
 * processes share one folder. The last test runs a random sequence of operations against a small
 * in-memory model of the same states. An upload report that is destroyed unrecorded counts as a
 * failed attempt, and many tests depend on when that destruction happens.
 */
#include "crashkit/client/crash_report_database.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crashkit/client/metadata.h"
#include "minibase/base/test_helpers.h"
#include "minibase/base/utf_conversions.h"

namespace crashkit {
namespace {

using minibase_testing::FileExists;
using minibase_testing::ReadFileBytes;
using minibase_testing::StderrCapture;
using minibase_testing::WriteFileBytes;
using ::testing::HasSubstr;
using Status = CrashReportDatabase::OperationStatus;

// Gives each test an empty folder with a freshly opened database in it, and helpers that map a
// report's UUID to its files on disk.
class CrashReportDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    database_ = CrashReportDatabase::OpenOrCreate(temp_.path());
    // A fatal failure in SetUp makes gtest skip the test body, so tests can use database_ without
    // checking it.
    ASSERT_TRUE(database_);
  }

  // Writes contents as the dump and fills each attachment with its own name, so a test can work
  // out sizes and contents from the arguments alone. It checks with EXPECT because gtest's ASSERT
  // macros need a function that returns void.
  UUID CreateReport(const std::string& contents = "dump",
                    const std::vector<std::string>& attachments = {}) {
    std::unique_ptr<CrashReportDatabase::NewReport> new_report;
    EXPECT_EQ(database_->PrepareNewReport(&new_report), CrashReportDatabase::kOk);
    EXPECT_TRUE(new_report->Writer()->Write(contents.data(), contents.size()));
    for (const std::string& name : attachments) {
      FileWriter* writer = new_report->AddAttachment(name);
      EXPECT_NE(writer, nullptr);
      if (writer != nullptr) {
        EXPECT_TRUE(writer->Write(name.data(), name.size()));
      }
    }
    UUID uuid;
    // The new report is handed over here; without this call its destruction would remove the dump
    // again.
    EXPECT_EQ(database_->FinishNewReport(std::move(new_report), &uuid), CrashReportDatabase::kOk);
    return uuid;
  }
  std::string ReportNative(const UUID& uuid) const {
    return temp_.Native("reports/" + uuid.ToText() + ".dmp");
  }
  std::string AttachmentsNative(const UUID& uuid) const {
    return temp_.Native("attachments/" + uuid.ToText());
  }
  // Only for reports that must be found: any status but kOk fails the test. Tests that expect an
  // error call LookUpReport themselves.
  CrashReportDatabase::Report Lookup(const UUID& uuid) {
    CrashReportDatabase::Report report;
    EXPECT_EQ(database_->LookUpReport(uuid, &report), CrashReportDatabase::kOk);
    return report;
  }
  // The tests compare this list with at most one expected UUID, so they do not depend on the order
  // of reports. One that is being uploaded is in neither list.
  std::vector<UUID> Uuids(bool completed) {
    std::vector<CrashReportDatabase::Report> reports;
    Status status = completed ? database_->GetCompletedReports(&reports)
                              : database_->GetPendingReports(&reports);
    EXPECT_EQ(status, CrashReportDatabase::kOk);
    std::vector<UUID> uuids;
    for (const auto& report : reports) uuids.push_back(report.uuid);
    return uuids;
  }

  // Members are destroyed in reverse order, so database_ goes before the folder it works in.
  // Upload reports held in a test body go earlier still, and need that: their destructors may
  // record an attempt in the database.
  minibase_testing::ScopedTempDir temp_;
  minibase_testing::LogDestinationScope log_to_stderr_;
  std::unique_ptr<CrashReportDatabase> database_;
};

TEST_F(CrashReportDatabaseTest, OpeningCreatesOnlyTheLastComponent) {
  // The empty string checks the database folder itself, the other two the folders that opening
  // makes inside it.
  for (const char* folder : {"", "/reports", "/attachments"}) {
    struct stat st;
    ASSERT_EQ(stat((temp_.native() + folder).c_str(), &st), 0) << folder;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
  }
  EXPECT_EQ(database_->DatabasePath(), temp_.path());
  StderrCapture capture;
  EXPECT_EQ(CrashReportDatabase::OpenExisting(temp_.path().Append(u"missing")), nullptr);
  // Fails because the folder "no" does not exist either: one level is created, not a whole path.
  EXPECT_EQ(CrashReportDatabase::OpenOrCreate(temp_.path().Append(u"no/parent")), nullptr);
  ASSERT_TRUE(WriteFileBytes(temp_.Native("file"), ""));
  EXPECT_EQ(CrashReportDatabase::OpenOrCreate(temp_.path().Append(u"file")), nullptr);
  // The database folder is fine here, but a plain file occupies the name of one of its inner
  // folders, so opening must fail one level further down.
  ASSERT_EQ(mkdir(temp_.Native("db").c_str(), 0700), 0);
  ASSERT_TRUE(WriteFileBytes(temp_.Native("db/reports"), ""));
  EXPECT_EQ(CrashReportDatabase::OpenExisting(temp_.path().Append(u"db")), nullptr);
  const std::string log = capture.Stop();
  const std::string root = temp_.native();
  // The 2 is ENOENT. The function name in the message tells which step failed: looking for an
  // existing folder here, making a new one in the next check.
  EXPECT_THAT(
      log, HasSubstr("] GetFileAttributes " + root + "/missing: No such file or directory (2)\n"));
  EXPECT_THAT(
      log, HasSubstr("] CreateDirectory " + root + "/no/parent: No such file or directory (2)\n"));
  // These two messages have no error number: the path was found, and only its type is wrong.
  EXPECT_THAT(log, HasSubstr("] GetFileAttributes " + root + "/file: not a directory\n"));
  EXPECT_THAT(log, HasSubstr("] GetFileAttributes " + root + "/db/reports: not a directory\n"));
  // The failed attempts leave the good database usable, and it can be opened a second time while
  // database_ is still open.
  EXPECT_TRUE(CrashReportDatabase::OpenExisting(temp_.path()));
}

// A report gets by without attachments, and their absence must not be logged as an error by any of
// the operations below.
TEST_F(CrashReportDatabaseTest, ReportsWithoutAttachmentsLogNothing) {
  std::vector<UUID> uuids;
  for (int i = 0; i < 10; ++i) {
    std::unique_ptr<CrashReportDatabase::NewReport> report;
    // Nothing is written to the dump, so this also shows that an empty report can be finished and
    // listed.
    ASSERT_EQ(database_->PrepareNewReport(&report), CrashReportDatabase::kOk);
    UUID uuid;
    ASSERT_EQ(database_->FinishNewReport(std::move(report), &uuid), CrashReportDatabase::kOk);
    uuids.push_back(uuid);
  }
  StderrCapture capture;
  std::vector<CrashReportDatabase::Report> reports;
  EXPECT_EQ(database_->GetPendingReports(&reports), CrashReportDatabase::kOk);
  EXPECT_EQ(reports.size(), 10u);
  EXPECT_EQ(database_->GetCompletedReports(&reports), CrashReportDatabase::kOk);
  CrashReportDatabase::Report report;
  EXPECT_EQ(database_->LookUpReport(uuids[0], &report), CrashReportDatabase::kOk);
  EXPECT_EQ(database_->SkipUpload(uuids[1], 0), CrashReportDatabase::kOk);
  EXPECT_EQ(database_->DeleteReport(uuids[2]), CrashReportDatabase::kOk);
  // Nine reports remain, eight pending and one skipped, each with both its record and its file.
  // Even with no age limit there is nothing to clean.
  EXPECT_EQ(database_->CleanDatabase(0), 0);
  EXPECT_EQ(capture.Stop(), "");
}

TEST_F(CrashReportDatabaseTest, ABackslashInAFolderNameIsPartOfTheName) {
  // "\\" separates nothing here: the database is in the folder "data\\x".
  auto database = CrashReportDatabase::OpenOrCreate(temp_.path().Append(u"data\\x"));
  ASSERT_TRUE(database);
  std::unique_ptr<CrashReportDatabase::NewReport> report;
  ASSERT_EQ(database->PrepareNewReport(&report), CrashReportDatabase::kOk);
  UUID uuid;
  ASSERT_EQ(database->FinishNewReport(std::move(report), &uuid), CrashReportDatabase::kOk);
  EXPECT_TRUE(FileExists(temp_.Native("data\\x/reports/" + uuid.ToText() + ".dmp")));
  EXPECT_TRUE(FileExists(temp_.Native("data\\x/metadata")));
  // A path split at the backslash would have involved a folder called "data".
  EXPECT_FALSE(FileExists(temp_.Native("data")));
}

TEST_F(CrashReportDatabaseTest, ReadOnlyParentFolder) {
  if (geteuid() == 0) GTEST_SKIP() << "file modes do not bind root";
  // Mode 0500 lets the owner list and enter the folder but not add entries, so making "db" in it
  // fails. Root bypasses these modes, hence the skip above.
  ASSERT_EQ(mkdir(temp_.Native("ro").c_str(), 0500), 0);
  StderrCapture capture;
  EXPECT_EQ(CrashReportDatabase::OpenOrCreate(temp_.path().Append(u"ro/db")), nullptr);
  EXPECT_THAT(capture.Stop(),
              HasSubstr("CreateDirectory " + temp_.native() + "/ro/db: Permission denied"));
}

TEST_F(CrashReportDatabaseTest, ReportInAReadOnlyFolderCannotBeDeleted) {
  if (geteuid() == 0) GTEST_SKIP() << "file modes do not bind root";
  const UUID uuid = CreateReport();
  // Removing a file needs write permission on its folder, not on the file itself. Taking it from
  // "reports" makes the delete fail with EACCES, 13, while the metadata file in the parent folder
  // can still be changed.
  ASSERT_EQ(chmod(temp_.Native("reports").c_str(), 0500), 0);
  StderrCapture capture;
  EXPECT_EQ(database_->DeleteReport(uuid), CrashReportDatabase::kFileSystemError);
  EXPECT_THAT(capture.Stop(), HasSubstr("] DeleteFile " + temp_.native() + "/reports/" +
                                        uuid.ToText() + ".dmp: Permission denied (13)\n"));
  ASSERT_EQ(chmod(temp_.Native("reports").c_str(), 0700), 0);
  // The record is gone all the same; the file is left for the cleaning.
  CrashReportDatabase::Report report;
  EXPECT_EQ(database_->LookUpReport(uuid, &report), CrashReportDatabase::kReportNotFound);
  EXPECT_TRUE(FileExists(ReportNative(uuid)));
}

TEST_F(CrashReportDatabaseTest, NewReportsArePendingAndUnfinishedOnesLeaveNoFile) {
  // Taken before the report is made, and compared with "not less than", since creation may well
  // fall within the same second.
  const time_t before = time(nullptr);
  const UUID uuid = CreateReport("12345", {"log.txt", "trace"});
  const CrashReportDatabase::Report report = Lookup(uuid);
  EXPECT_EQ(report.uuid, uuid);
  EXPECT_EQ(report.file_path, temp_.path().Append(u"reports").Append(uuid.ToWideText() + u".dmp"));
  EXPECT_GE(report.creation_date, before);
  EXPECT_EQ(report.id, "");
  EXPECT_FALSE(report.uploaded);
  EXPECT_EQ(report.upload_attempts, 0);
  // The dump "12345" has 5 bytes, and the attachments hold their own names: "log.txt" 7 and
  // "trace" 5. The total of 17 shows that attachments count towards the size.
  EXPECT_EQ(report.total_size, 5u + 7u + 5u);
  EXPECT_EQ(ReadFileBytes(ReportNative(uuid)), "12345");
  EXPECT_EQ(ReadFileBytes(AttachmentsNative(uuid) + "/log.txt"), "log.txt");
  EXPECT_EQ(Uuids(false), std::vector<UUID>{uuid});

  std::string abandoned;
  {
    std::unique_ptr<CrashReportDatabase::NewReport> new_report;
    ASSERT_EQ(database_->PrepareNewReport(&new_report), CrashReportDatabase::kOk);
    // The UUID is settled at preparation, so the path can be noted before the report object is
    // gone.
    abandoned = ReportNative(new_report->ReportID());
    ASSERT_NE(new_report->AddAttachment("a"), nullptr);
    StderrCapture capture;
    // An attachment name becomes a file name in the report's own folder. One that would lead out
    // of that folder gives a null writer and a log line.
    EXPECT_EQ(new_report->AddAttachment("../escape"), nullptr);
    EXPECT_EQ(new_report->AddAttachment(".."), nullptr);
    EXPECT_THAT(capture.Stop(), HasSubstr("] invalid attachment name ../escape\n"));
    // The file exists from preparation on, so its absence after the block shows that destroying
    // the unfinished report removed it.
    EXPECT_TRUE(FileExists(abandoned));
  }
  EXPECT_FALSE(FileExists(abandoned));
  EXPECT_EQ(Uuids(false), std::vector<UUID>{uuid});
}

// Follows one report through a successful upload and checks at each stage what the other
// operations answer.
TEST_F(CrashReportDatabaseTest, UploadSucceeds) {
  const UUID uuid = CreateReport("dump", {"att"});
  std::unique_ptr<CrashReportDatabase::UploadReport> upload;
  ASSERT_EQ(database_->StartUpload(uuid, &upload, true), CrashReportDatabase::kOk);
  ASSERT_TRUE(upload);
  EXPECT_TRUE(upload->report_metrics());
  char buffer[4];
  ASSERT_TRUE(upload->Reader()->ReadExactly(buffer, 4));
  EXPECT_EQ(std::string(buffer, 4), "dump");
  ASSERT_EQ(upload->GetAttachments().size(), 1u);
  EXPECT_TRUE(upload->GetAttachments().count("att"));

  // Being uploaded: neither listed nor available.
  EXPECT_TRUE(Uuids(false).empty());
  EXPECT_TRUE(Uuids(true).empty());
  std::unique_ptr<CrashReportDatabase::UploadReport> second;
  // The running upload shuts out other callers in the same process too; kBusy sets this apart from
  // a report that does not exist.
  EXPECT_EQ(database_->StartUpload(uuid, &second, false), CrashReportDatabase::kBusy);
  EXPECT_EQ(database_->RequestUpload(uuid), CrashReportDatabase::kBusy);
  EXPECT_EQ(database_->SkipUpload(uuid, 3), CrashReportDatabase::kBusy);

  const time_t before = time(nullptr);
  ASSERT_EQ(database_->RecordUploadAttempt(upload.get(), true, "server-7"),
            CrashReportDatabase::kOk);
  upload.reset();  // a recorded attempt is not recorded again
  const CrashReportDatabase::Report report = Lookup(uuid);
  EXPECT_TRUE(report.uploaded);
  EXPECT_EQ(report.id, "server-7");
  EXPECT_EQ(report.upload_attempts, 1);
  EXPECT_GE(report.last_upload_attempt_time, before);
  EXPECT_EQ(Uuids(true), std::vector<UUID>{uuid});
  time_t settings_time = 0;
  // Recording an attempt also updates the settings, with the same time as in the report's record.
  ASSERT_TRUE(database_->GetSettings()->GetLastUploadAttemptTime(&settings_time));
  EXPECT_EQ(settings_time, report.last_upload_attempt_time);

  // Once uploaded, a request is refused with its own status. The next two calls want a pending
  // report, and answer for a completed one as if it did not exist.
  EXPECT_EQ(database_->RequestUpload(uuid), CrashReportDatabase::kAlreadyUploaded);
  EXPECT_EQ(database_->StartUpload(uuid, &second, false), CrashReportDatabase::kReportNotFound);
  EXPECT_EQ(database_->SkipUpload(uuid, 0), CrashReportDatabase::kReportNotFound);
}

TEST_F(CrashReportDatabaseTest, DroppedUploadGoesBackToPending) {
  const UUID uuid = CreateReport();
  {
    // Nothing is recorded in this block, so the destructor does it as a failure: attempts go from
    // 0 to 1 and the report is pending again.
    std::unique_ptr<CrashReportDatabase::UploadReport> upload;
    ASSERT_EQ(database_->StartUpload(uuid, &upload, false), CrashReportDatabase::kOk);
  }
  CrashReportDatabase::Report report = Lookup(uuid);
  EXPECT_FALSE(report.uploaded);
  EXPECT_EQ(report.upload_attempts, 1);
  EXPECT_EQ(Uuids(false), std::vector<UUID>{uuid});
  std::unique_ptr<CrashReportDatabase::UploadReport> upload;
  ASSERT_EQ(database_->StartUpload(uuid, &upload, false), CrashReportDatabase::kOk);
  // An explicit failure has the same effect as a drop and brings the count to 2.
  ASSERT_EQ(database_->RecordUploadAttempt(upload.get(), false, ""), CrashReportDatabase::kOk);
  EXPECT_EQ(Lookup(uuid).upload_attempts, 2);
  // The upload object is still alive but its attempt is over, so recording it once more is refused
  // and changes nothing.
  EXPECT_EQ(database_->RecordUploadAttempt(upload.get(), false, ""),
            CrashReportDatabase::kReportNotFound);
}

// Skipping completes a report without marking it uploaded. That difference is what lets
// RequestUpload bring it back to pending, where an uploaded one would be refused.
TEST_F(CrashReportDatabaseTest, SkippedReportCanBeRequestedAgain) {
  const UUID uuid = CreateReport();
  ASSERT_EQ(database_->SkipUpload(uuid, 1), CrashReportDatabase::kOk);
  EXPECT_FALSE(Lookup(uuid).uploaded);
  EXPECT_EQ(Uuids(true), std::vector<UUID>{uuid});
  ASSERT_EQ(database_->RequestUpload(uuid), CrashReportDatabase::kOk);
  EXPECT_TRUE(Lookup(uuid).upload_explicitly_requested);
  EXPECT_EQ(Uuids(false), std::vector<UUID>{uuid});
  ASSERT_EQ(database_->RequestUpload(uuid),
            CrashReportDatabase::kOk);  // pending stays pending
  {
    // A failed attempt keeps the request.
    std::unique_ptr<CrashReportDatabase::UploadReport> upload;
    ASSERT_EQ(database_->StartUpload(uuid, &upload, false), CrashReportDatabase::kOk);
  }
  EXPECT_TRUE(Lookup(uuid).upload_explicitly_requested);
  std::unique_ptr<CrashReportDatabase::UploadReport> upload;
  ASSERT_EQ(database_->StartUpload(uuid, &upload, false), CrashReportDatabase::kOk);
  ASSERT_EQ(database_->RecordUploadAttempt(upload.get(), true, "id"), CrashReportDatabase::kOk);
  // Only success uses up the request; the dropped attempt above left it set.
  EXPECT_FALSE(Lookup(uuid).upload_explicitly_requested);
}

// Covers three kinds of damage: no record at all, a record whose dump is gone, and a record whose
// dump path is now a folder. The first two read as not found, the third as a file system error.
TEST_F(CrashReportDatabaseTest, UnknownAndDamagedReports) {
  UUID unknown;
  unknown.GenerateNew();
  CrashReportDatabase::Report report;
  std::unique_ptr<CrashReportDatabase::UploadReport> upload;
  EXPECT_EQ(database_->LookUpReport(unknown, &report), CrashReportDatabase::kReportNotFound);
  EXPECT_EQ(database_->StartUpload(unknown, &upload, false), CrashReportDatabase::kReportNotFound);
  EXPECT_EQ(database_->SkipUpload(unknown, 0), CrashReportDatabase::kReportNotFound);
  EXPECT_EQ(database_->RequestUpload(unknown), CrashReportDatabase::kReportNotFound);
  EXPECT_EQ(database_->DeleteReport(unknown), CrashReportDatabase::kReportNotFound);

  const UUID missing = CreateReport();
  // Removes the dump behind the database's back; the record stays in the metadata, yet the report
  // is neither found nor listed.
  ASSERT_EQ(unlink(ReportNative(missing).c_str()), 0);
  EXPECT_EQ(database_->LookUpReport(missing, &report), CrashReportDatabase::kReportNotFound);
  EXPECT_EQ(database_->StartUpload(missing, &upload, false), CrashReportDatabase::kReportNotFound);
  EXPECT_TRUE(Uuids(false).empty());

  const UUID folder = CreateReport();
  ASSERT_EQ(unlink(ReportNative(folder).c_str()), 0);
  // Something exists at the dump's path but it is not a file, which must be told apart from a
  // missing dump.
  ASSERT_EQ(mkdir(ReportNative(folder).c_str(), 0700), 0);
  EXPECT_EQ(database_->LookUpReport(folder, &report), CrashReportDatabase::kFileSystemError);
  EXPECT_EQ(database_->StartUpload(folder, &upload, false), CrashReportDatabase::kFileSystemError);
  EXPECT_EQ(database_->RequestUpload(folder), CrashReportDatabase::kFileSystemError);
  EXPECT_TRUE(Uuids(false).empty());
  StderrCapture capture;
  // The delete reports an error because unlinking a folder fails with EISDIR, 21 on Linux. The
  // record is dropped all the same, as the lookup below shows.
  EXPECT_EQ(database_->DeleteReport(folder), CrashReportDatabase::kFileSystemError);
  EXPECT_THAT(capture.Stop(), HasSubstr("] DeleteFile " + temp_.native() + "/reports/" +
                                        folder.ToText() + ".dmp: Is a directory (21)\n"));
  EXPECT_EQ(database_->LookUpReport(folder, &report), CrashReportDatabase::kReportNotFound);
}

TEST_F(CrashReportDatabaseTest, UploadThatCannotStartLeavesTheReportPending) {
  const UUID uuid = CreateReport();
  // The name stays but the file behind it cannot be opened.
  ASSERT_EQ(unlink(ReportNative(uuid).c_str()), 0);
  // A dangling link separates the two steps of starting an upload: the name is still found, so the
  // report counts as present, but opening follows the link and fails.
  ASSERT_EQ(symlink(temp_.Native("nowhere").c_str(), ReportNative(uuid).c_str()), 0);
  std::unique_ptr<CrashReportDatabase::UploadReport> upload;
  StderrCapture capture;
  EXPECT_EQ(database_->StartUpload(uuid, &upload, false), CrashReportDatabase::kFileSystemError);
  EXPECT_FALSE(upload);
  EXPECT_EQ(Uuids(false), std::vector<UUID>{uuid});
  // A start that failed is not an attempt, so the count stays at 0.
  EXPECT_EQ(Lookup(uuid).upload_attempts, 0);
  // The answer would be kBusy if the failed start had left the report marked as uploading.
  EXPECT_EQ(database_->RequestUpload(uuid), CrashReportDatabase::kOk);
}

TEST_F(CrashReportDatabaseTest, StartingAnotherUploadRecordsThePreviousOne) {
  const UUID first = CreateReport();
  const UUID second = CreateReport();
  std::unique_ptr<CrashReportDatabase::UploadReport> upload;
  ASSERT_EQ(database_->StartUpload(first, &upload, false), CrashReportDatabase::kOk);
  // The same pointer is passed while it still owns the first upload. Replacing that object inside
  // this call runs its destructor, which records a failed attempt for the first report, so the
  // database must be able to take that record in the middle of starting another.
  ASSERT_EQ(database_->StartUpload(second, &upload, false), CrashReportDatabase::kOk);
  EXPECT_EQ(upload->uuid, second);
  EXPECT_EQ(Uuids(false), std::vector<UUID>{first});
  EXPECT_EQ(Lookup(first).upload_attempts, 1);
}

TEST_F(CrashReportDatabaseTest, DeleteRemovesFileRecordAndAttachments) {
  const UUID uuid = CreateReport("x", {"a", "b"});
  const UUID other = CreateReport();
  ASSERT_EQ(database_->DeleteReport(uuid), CrashReportDatabase::kOk);
  EXPECT_FALSE(FileExists(ReportNative(uuid)));
  EXPECT_FALSE(FileExists(AttachmentsNative(uuid)));
  // A second delete finds no record, so deleting is not silently repeatable.
  EXPECT_EQ(database_->DeleteReport(uuid), CrashReportDatabase::kReportNotFound);
  EXPECT_EQ(Uuids(false), std::vector<UUID>{other});
}

// Sets up one case of each kind: kept is whole, vanished has only a record, orphan has a dump and
// attachments but no record, and lonely has only attachments. The last two entries have names that
// do not belong to any report.
TEST_F(CrashReportDatabaseTest, CleanDatabase) {
  const UUID kept = CreateReport("kept", {"k"});
  const UUID vanished = CreateReport();
  ASSERT_EQ(unlink(ReportNative(vanished).c_str()), 0);
  UUID orphan;
  orphan.GenerateNew();
  ASSERT_TRUE(WriteFileBytes(ReportNative(orphan), "no record"));
  ASSERT_EQ(mkdir(AttachmentsNative(orphan).c_str(), 0700), 0);
  ASSERT_TRUE(WriteFileBytes(AttachmentsNative(orphan) + "/a", "x"));
  UUID lonely;
  lonely.GenerateNew();
  ASSERT_EQ(mkdir(AttachmentsNative(lonely).c_str(), 0700), 0);
  ASSERT_TRUE(WriteFileBytes(AttachmentsNative(lonely) + "/a", "x"));
  ASSERT_EQ(mkdir(temp_.Native("attachments/not-a-uuid").c_str(), 0700), 0);
  ASSERT_TRUE(WriteFileBytes(temp_.Native("reports/stray.txt"), "not a report"));

  // A large age limit keeps every recent file but still drops records
  // whose file is gone.
  EXPECT_EQ(database_->CleanDatabase(3600), 1);
  EXPECT_TRUE(FileExists(ReportNative(orphan)));
  EXPECT_FALSE(FileExists(AttachmentsNative(lonely)));

  StderrCapture capture;
  // With no age limit the dump of orphan goes too and is the 1 counted here; its attachments
  // follow it, uncounted.
  EXPECT_EQ(database_->CleanDatabase(0), 1);
  EXPECT_THAT(capture.Stop(), HasSubstr("] unexpected attachment dir name not-a-uuid\n"));
  EXPECT_FALSE(FileExists(ReportNative(orphan)));
  EXPECT_FALSE(FileExists(AttachmentsNative(orphan)));
  // Cleaning leaves alone what it does not recognise: a file without the dump extension, and a
  // folder whose name is not a UUID, which is only logged.
  EXPECT_TRUE(FileExists(temp_.Native("reports/stray.txt")));
  EXPECT_TRUE(FileExists(temp_.Native("attachments/not-a-uuid")));
  EXPECT_TRUE(FileExists(AttachmentsNative(kept) + "/k"));
  EXPECT_EQ(Uuids(false), std::vector<UUID>{kept});
}

TEST_F(CrashReportDatabaseTest, SettingsLiveInTheDatabaseFolder) {
  Settings* settings = database_->GetSettings();
  ASSERT_EQ(settings, database_->GetSettings());
  ASSERT_TRUE(settings->SetUploadsEnabled(true));
  EXPECT_EQ(ReadFileBytes(temp_.Native("settings.dat")).size(), 40u);
  UUID client_id;
  ASSERT_TRUE(settings->GetClientId(&client_id));
  // A default UUID would mean that no client id had been made.
  EXPECT_NE(client_id, UUID());
}

// Holds the metadata lock in a child process until told to let go.
class LockHolder {
 public:
  // Returns once the child has reported that it holds the lock, so the caller may rely on that
  // straight away. One pipe carries the child's answer, the other the parent's order to let go.
  explicit LockHolder(const base::FilePath& database) {
    EXPECT_EQ(pipe(ready_), 0);
    EXPECT_EQ(pipe(release_), 0);
    pid_ = fork();
    if (pid_ == 0) {
      // Opened after the fork, so the lock belongs to the child and not to a state shared with the
      // parent.
      auto metadata = Metadata::Create(database.Append(u"metadata"), database.Append(u"reports"),
                                       database.Append(u"attachments"));
      char c = metadata ? 'y' : 'n';
      if (write(ready_[1], &c, 1) != 1) _exit(2);
      // Blocks until Release writes its byte; the lock is held all this time.
      if (read(release_[0], &c, 1) != 1) _exit(3);
      // The lock has to be dropped by hand, as _exit runs no destructors. That is also why _exit
      // is used: the child must not run the cleanup of the fixture and of gtest that it inherited
      // by the fork.
      metadata.reset();
      _exit(0);
    }
    char c = 0;
    EXPECT_EQ(read(ready_[0], &c, 1), 1);
    EXPECT_EQ(c, 'y');
  }
  void Release() {
    // Setting pid_ to -1 below makes a second call do nothing, so the destructor can call this
    // after a test already has.
    if (pid_ <= 0) return;
    char c = 'x';
    EXPECT_EQ(write(release_[1], &c, 1), 1);
    int status = 0;
    EXPECT_EQ(waitpid(pid_, &status, 0), pid_);
    // Exit codes 2 and 3 stand for a failed write or read in the child, and a child that died from
    // a signal has not exited normally; both fail here.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    pid_ = -1;
  }
  ~LockHolder() {
    Release();
    for (int fd : {ready_[0], ready_[1], release_[0], release_[1]}) close(fd);
  }

 private:
  int ready_[2];
  int release_[2];
  pid_t pid_ = -1;
};

TEST_F(CrashReportDatabaseTest, OperationsWaitForAnotherProcessHoldingTheLock) {
  const UUID uuid = CreateReport();
  // The report has to be made first, because creating it needs the lock as well.
  LockHolder holder(temp_.path());
  std::atomic<bool> done{false};
  // Starts as an error, so kOk at the end can only have come from the call. It need not be atomic:
  // it is read after join, which orders it behind the thread's write.
  Status status = CrashReportDatabase::kDatabaseError;
  std::thread skipper([&] {
    status = database_->SkipUpload(uuid, 0);
    done = true;
  });
  // The wait can only end early if the lock is broken.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Not an ASSERT, which would return with the thread still joinable and so end the whole process.
  EXPECT_FALSE(done.load());
  holder.Release();
  skipper.join();
  EXPECT_EQ(status, CrashReportDatabase::kOk);
  EXPECT_EQ(Uuids(true), std::vector<UUID>{uuid});
}

// Starts the upload of a report in a child process, which holds it until
// it is killed.
class UploadHolder {
 public:
  // Returns once the child's upload is running. The child opens a database of its own instead of
  // using the one inherited from the parent, as a separate handler would.
  UploadHolder(const base::FilePath& database, const UUID& uuid) {
    int ready[2];
    EXPECT_EQ(pipe(ready), 0);
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      auto own = CrashReportDatabase::OpenExisting(database);
      std::unique_ptr<CrashReportDatabase::UploadReport> upload;
      const char c =
          own && own->StartUpload(uuid, &upload, false) == CrashReportDatabase::kOk ? 'y' : 'n';
      if (write(ready[1], &c, 1) != 1) _exit(2);
      // Never returns, so the destructor of upload never runs. A normal end could record the
      // attempt, and the report would then not be abandoned.
      for (;;) pause();
    }
    // With the parent's copy of the write end closed, the read below ends with 0 bytes if the
    // child dies early, instead of waiting for ever.
    close(ready[1]);
    char c = 0;
    EXPECT_EQ(read(ready[0], &c, 1), 1);
    EXPECT_EQ(c, 'y');
    close(ready[0]);
  }
  // Ends the child as a kill would, with its upload still running.
  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    // Waits until the child is really gone, so that a recovery run right after this cannot still
    // find it alive.
    EXPECT_EQ(waitpid(pid_, nullptr, 0), pid_);
    pid_ = -1;
  }
  ~UploadHolder() { Kill(); }

 private:
  pid_t pid_ = -1;
};

// A report whose uploading process has gone is pending again, as after a
// failed attempt; one that a live upload report holds, in another process
// or this one, is never touched.
TEST_F(CrashReportDatabaseTest, AbandonedUploadsArePendingAgainAndLiveOnesAreLeftAlone) {
  const UUID elsewhere = CreateReport();
  const UUID here = CreateReport();
  // Two uploads run from here on, one in the child and one in this process, and the first recovery
  // must take neither.
  UploadHolder holder(temp_.path(), elsewhere);
  std::unique_ptr<CrashReportDatabase::UploadReport> upload;
  ASSERT_EQ(database_->StartUpload(here, &upload, false), CrashReportDatabase::kOk);
  std::vector<UUID> recovered;
  ASSERT_EQ(database_->RecoverAbandonedUploads(&recovered), CrashReportDatabase::kOk);
  EXPECT_TRUE(recovered.empty());
  std::unique_ptr<CrashReportDatabase::UploadReport> other;
  // The upload in the other process is visible here through the shared metadata, not through
  // anything in database_ itself.
  EXPECT_EQ(database_->StartUpload(elsewhere, &other, false), CrashReportDatabase::kBusy);
  EXPECT_TRUE(Uuids(false).empty());

  holder.Kill();
  const time_t before = time(nullptr);
  ASSERT_EQ(database_->RecoverAbandonedUploads(&recovered), CrashReportDatabase::kOk);
  EXPECT_EQ(recovered, std::vector<UUID>{elsewhere});
  const CrashReportDatabase::Report report = Lookup(elsewhere);
  EXPECT_FALSE(report.uploaded);
  // The lost upload counts as one failed attempt, just like a dropped one, and its time is that of
  // the recovery, not of the start.
  EXPECT_EQ(report.upload_attempts, 1);
  EXPECT_GE(report.last_upload_attempt_time, before);
  EXPECT_EQ(Uuids(false), std::vector<UUID>{elsewhere});
  recovered.clear();
  // The report is pending by now, so a second run finds nothing to recover and does not count
  // another attempt.
  ASSERT_EQ(database_->RecoverAbandonedUploads(&recovered), CrashReportDatabase::kOk);
  EXPECT_TRUE(recovered.empty());

  // The one held here still completes.
  ASSERT_EQ(database_->RecordUploadAttempt(upload.get(), true, "id-1"), CrashReportDatabase::kOk);
  EXPECT_EQ(Uuids(true), std::vector<UUID>{here});
}

// An upload report whose attempt was recorded leaves alone the next upload
// of its report (another handler's), also when it is destroyed: otherwise
// that report would look pending during its upload, and be sent twice.
TEST_F(CrashReportDatabaseTest, ARecordedUploadLeavesTheNextUploadOfItsReportAlone) {
  const UUID uuid = CreateReport();
  // A second database object on the same folder stands for another handler; the two share state
  // only through the files.
  auto other_handler = CrashReportDatabase::OpenExisting(temp_.path());
  ASSERT_TRUE(other_handler);
  std::unique_ptr<CrashReportDatabase::UploadReport> first, second;
  ASSERT_EQ(database_->StartUpload(uuid, &first, false), CrashReportDatabase::kOk);
  ASSERT_EQ(database_->RecordUploadAttempt(first.get(), false, ""), CrashReportDatabase::kOk);
  ASSERT_EQ(other_handler->StartUpload(uuid, &second, false), CrashReportDatabase::kOk);
  // The report is being uploaded again, but not by this object. Looking at the report's state
  // alone would wrongly accept this call and end the other handler's upload.
  EXPECT_EQ(database_->RecordUploadAttempt(first.get(), false, ""),
            CrashReportDatabase::kReportNotFound);
  // Checks the destructor as well: having been recorded, it must leave the running upload as it
  // is. The recovery and the third start below would show it if the report had become pending.
  first.reset();
  std::vector<UUID> recovered;
  ASSERT_EQ(database_->RecoverAbandonedUploads(&recovered), CrashReportDatabase::kOk);
  EXPECT_TRUE(recovered.empty());
  std::unique_ptr<CrashReportDatabase::UploadReport> third;
  EXPECT_EQ(database_->StartUpload(uuid, &third, false), CrashReportDatabase::kBusy);
  EXPECT_TRUE(Uuids(false).empty());
  ASSERT_EQ(other_handler->RecordUploadAttempt(second.get(), true, "id-2"),
            CrashReportDatabase::kOk);
  // One failure through first and one success through second. The refused call and the destruction
  // of first add nothing.
  EXPECT_EQ(Lookup(uuid).upload_attempts, 2);
  EXPECT_EQ(Uuids(true), std::vector<UUID>{uuid});
}

}  // namespace
}  // namespace crashkit

namespace crashkit {
namespace {

// The database against a model of the state table, over a seeded random
// sequence of operations.
TEST_F(CrashReportDatabaseTest, FollowsTheStateTableOfAModel) {
  enum class State { kPending, kUploading, kCompleted };
  // What the database should hold for one report. The member order matters, as the brace
  // initialisers below rely on it.
  struct Model {
    State state = State::kPending;
    bool uploaded = false;
    bool requested = false;
    int attempts = 0;
    std::string id;
  };
  std::vector<UUID> uuids;
  std::map<std::string, Model> model;  // by UUID text; deleted ones are gone
  // Holds running uploads by UUID text, including those whose report has since been deleted.
  // Uploads left at the end are destroyed before database_, which their destructors still need.
  std::map<std::string, std::unique_ptr<CrashReportDatabase::UploadReport>> uploads;
  // A fixed seed makes every run take the same choices, so a failing step number can be reproduced
  // even though the UUIDs differ.
  std::mt19937 random(20261227);
  // One pick in eight is a UUID the database has never seen. Deleted reports stay in uuids, so the
  // rest also covers operations on reports that are gone.
  const auto pick = [&]() -> UUID {
    if (uuids.empty() || random() % 8 == 0) {
      UUID unknown;
      unknown.GenerateNew();
      return unknown;
    }
    return uuids[random() % uuids.size()];
  };
  for (int step = 0; step < 400; ++step) {
    SCOPED_TRACE(step);
    const int operation = static_cast<int>(random() % 7);
    // Until there is a first report every step creates one, so the other operations have something
    // to pick from.
    if (operation == 0 || uuids.empty()) {
      const UUID uuid = CreateReport();
      uuids.push_back(uuid);
      model[uuid.ToText()] = Model();
      continue;
    }
    const UUID uuid = pick();
    const std::string key = uuid.ToText();
    const auto found = model.find(key);
    // Null stands for an unknown or deleted report. Otherwise it points into the map, and stays
    // valid until that entry is erased.
    Model* m = found == model.end() ? nullptr : &found->second;
    switch (operation) {
      case 1: {  // start an upload
        std::unique_ptr<CrashReportDatabase::UploadReport> upload;
        Status expected = !m                              ? CrashReportDatabase::kReportNotFound
                          : m->state == State::kPending   ? CrashReportDatabase::kOk
                          : m->state == State::kUploading ? CrashReportDatabase::kBusy
                                                          : CrashReportDatabase::kReportNotFound;
        ASSERT_EQ(database_->StartUpload(uuid, &upload, false), expected);
        if (expected == CrashReportDatabase::kOk) {
          m->state = State::kUploading;
          // The slot is free here: a pending report has no running upload, since ending one erases
          // its entry.
          uploads[key] = std::move(upload);
        }
        break;
      }
      case 2: {  // end an upload: success, failure or dropped
        auto held = uploads.find(key);
        // Most picks have no running upload, and then the step does nothing.
        if (held == uploads.end()) break;
        const int how = static_cast<int>(random() % 3);
        if (how == 0) {
          // The step number makes each id different, so an id stored for the wrong report would
          // show in the comparison.
          const std::string id = "id-" + std::to_string(step);
          ASSERT_EQ(database_->RecordUploadAttempt(held->second.get(), true, id),
                    m ? CrashReportDatabase::kOk : CrashReportDatabase::kReportNotFound);
          if (m) {
            *m = Model{State::kCompleted, true, false, m->attempts + 1, id};
          }
        } else if (how == 1) {
          ASSERT_EQ(database_->RecordUploadAttempt(held->second.get(), false, ""),
                    m ? CrashReportDatabase::kOk : CrashReportDatabase::kReportNotFound);
          // A failure keeps the request and counts the attempt; the next branch expects the very
          // same of a dropped upload.
          if (m) *m = Model{State::kPending, false, m->requested, m->attempts + 1, ""};
        } else if (m) {
          *m = Model{State::kPending, false, m->requested, m->attempts + 1, ""};
        }
        // In the dropped case this is the step that acts on the database: destroying the upload
        // records the failure that the model already has. After a recorded attempt it must change
        // nothing.
        uploads.erase(held);
        break;
      }
      case 3: {  // skip
        Status expected = !m                              ? CrashReportDatabase::kReportNotFound
                          : m->state == State::kPending   ? CrashReportDatabase::kOk
                          : m->state == State::kUploading ? CrashReportDatabase::kBusy
                                                          : CrashReportDatabase::kReportNotFound;
        ASSERT_EQ(database_->SkipUpload(uuid, 0), expected);
        if (expected == CrashReportDatabase::kOk) {
          // Attempts from earlier failures stay, and uploaded is already false for a pending
          // report, so only the state and the request change.
          m->state = State::kCompleted;
          m->requested = false;
        }
        break;
      }
      case 4: {  // request
        // The order of the cases counts: uploading is tested first, then uploaded, and what is
        // left is pending or skipped, both of which may be requested.
        Status expected = !m                              ? CrashReportDatabase::kReportNotFound
                          : m->state == State::kUploading ? CrashReportDatabase::kBusy
                          : m->uploaded                   ? CrashReportDatabase::kAlreadyUploaded
                                                          : CrashReportDatabase::kOk;
        ASSERT_EQ(database_->RequestUpload(uuid), expected);
        if (expected == CrashReportDatabase::kOk) {
          m->state = State::kPending;
          m->requested = true;
        }
        break;
      }
      case 5: {  // delete
        // Deletion works in every state, also during an upload. The upload then stays in uploads,
        // and ending it later must give kReportNotFound, the case where m is null above.
        ASSERT_EQ(database_->DeleteReport(uuid),
                  m ? CrashReportDatabase::kOk : CrashReportDatabase::kReportNotFound);
        // This leaves both found and m dangling, so nothing may use them after it.
        if (m) model.erase(found);
        break;
      }
      default: {  // compare everything
        // Every upload in the model runs here: none is taken for abandoned.
        std::vector<UUID> recovered;
        ASSERT_EQ(database_->RecoverAbandonedUploads(&recovered), CrashReportDatabase::kOk);
        EXPECT_TRUE(recovered.empty());
        std::vector<CrashReportDatabase::Report> pending, completed;
        ASSERT_EQ(database_->GetPendingReports(&pending), CrashReportDatabase::kOk);
        ASSERT_EQ(database_->GetCompletedReports(&completed), CrashReportDatabase::kOk);
        size_t expected_pending = 0, expected_completed = 0;
        for (const auto& [text, entry] : model) {
          // Adds 1 for each match. Reports being uploaded count in neither sum, as the database
          // lists them in neither list.
          expected_pending += entry.state == State::kPending;
          expected_completed += entry.state == State::kCompleted;
        }
        EXPECT_EQ(pending.size(), expected_pending);
        EXPECT_EQ(completed.size(), expected_completed);
        for (const auto* list : {&pending, &completed}) {
          for (const CrashReportDatabase::Report& report : *list) {
            // Throws for a UUID the model does not have, so a deleted report that turned up again
            // would fail the test here.
            const Model& entry = model.at(report.uuid.ToText());
            EXPECT_EQ(report.uploaded, entry.uploaded);
            EXPECT_EQ(report.upload_explicitly_requested, entry.requested);
            EXPECT_EQ(report.upload_attempts, entry.attempts);
            EXPECT_EQ(report.id, entry.id);
          }
        }
        break;
      }
    }
  }
}

}  // namespace
}  // namespace crashkit
