/*
 * Pins down the byte layout of the metadata file and how damaged, misdirected or newer content is
 * handled, going through CrashReportDatabase instead of calling Metadata directly. The usual
 * pattern is to write bytes built with MetadataHeader and MetadataRecord, run a database
 * operation, and compare its results, its log lines and the bytes left on disk. The fixture keeps
 * one database open in a temporary folder, and an operation reads the metadata file anew, so a
 * test may replace that file between calls. The layout is a 16-byte header, 56-byte records, then
 * NUL-terminated strings which the records address by byte offset.
 */
#include "crashkit/client/metadata.h"

#include <sys/stat.h>
#include <utime.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crashkit/client/crash_report_database.h"
#include "crashkit/client/database_test_util.h"
#include "minibase/base/test_helpers.h"
#include "minibase/base/utf_conversions.h"

namespace crashkit {
namespace {

using minibase_testing::FileExists;
using minibase_testing::ReadFileBytes;
using minibase_testing::StderrCapture;
using minibase_testing::WriteFileBytes;
using ::testing::HasSubstr;
using namespace crashkit::testing_util;

class MetadataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    database_ = CrashReportDatabase::OpenOrCreate(temp_.path());
    ASSERT_TRUE(database_);
  }
  std::string metadata_native() const { return temp_.Native("metadata"); }
  // The 36 characters of the UUID text plus ".dmp" make 40 bytes, a length the size check on the
  // rebuilt file relies on.
  std::string ReportName(const UUID& uuid) const { return uuid.ToText() + ".dmp"; }
  // A stored report with a file of its own.
  UUID AddReportFile() {
    UUID uuid;
    uuid.GenerateNew();
    // Only the 4-byte report file is written, without a metadata record. A test either writes the
    // record itself or expects the file to be listed again.
    WriteFileBytes(temp_.Native("reports/" + ReportName(uuid)), "dump");
    return uuid;
  }
  std::vector<CrashReportDatabase::Report> Pending() {
    std::vector<CrashReportDatabase::Report> reports;
    EXPECT_EQ(database_->GetPendingReports(&reports), CrashReportDatabase::kOk);
    return reports;
  }

  minibase_testing::ScopedTempDir temp_;
  minibase_testing::LogDestinationScope log_to_stderr_;
  // Declared last so that it is destroyed first, while the temporary folder and the log scope
  // still exist.
  std::unique_ptr<CrashReportDatabase> database_;
};

TEST_F(MetadataTest, OneReportWithAnEmptyIdIsWrittenByteForByte) {
  std::unique_ptr<CrashReportDatabase::NewReport> new_report;
  ASSERT_EQ(database_->PrepareNewReport(&new_report), CrashReportDatabase::kOk);
  ASSERT_TRUE(new_report->Writer()->Write("MDMP", 4));
  UUID uuid;
  const time_t before = time(nullptr);
  ASSERT_EQ(database_->FinishNewReport(std::move(new_report), &uuid), CrashReportDatabase::kOk);
  const std::string bytes = ReadFileBytes(metadata_native());
  const std::string name = ReportName(uuid);
  // Appending the character '\0' adds a real NUL byte, which appending the literal "\0" would not.
  // The first NUL ends the name and the second is the whole of the empty id, so the table has 42
  // bytes.
  const std::string table = name + '\0' + '\0';
  ASSERT_EQ(bytes.size(), 16u + 56u + table.size());
  EXPECT_EQ(bytes.substr(0, 16), MetadataHeader(1));
  EXPECT_EQ(bytes.substr(0, 4), "DAPC");
  int64_t creation = 0;
  // The creation time sits 24 bytes into the record that follows the 16-byte header. It is taken
  // from the file because the clock may tick between the two calls, so the test can only bound it
  // from below.
  std::memcpy(&creation, bytes.data() + 16 + 24, 8);
  EXPECT_GE(creation, before);
  RecordFields fields;
  fields.uuid = uuid;
  fields.file_name_index = 0;
  // For a 40-byte name this is 41, the offset of the last NUL, where the empty id starts.
  fields.id_index = static_cast<uint32_t>(name.size() + 1);
  fields.creation_time = creation;
  EXPECT_EQ(bytes.substr(16, 56), MetadataRecord(fields));
  EXPECT_EQ(bytes.substr(72), table);
}

TEST_F(MetadataTest, RecordsRoundTripThroughTheFile) {
  const UUID a = AddReportFile();
  const UUID b = AddReportFile();
  const std::string a_name = ReportName(a), b_name = ReportName(b);
  const std::string table = a_name + '\0' + "server-1" + '\0' + b_name + '\0' + '\0';
  // The last three numbers are 3 attempts, state 2 (completed) and attributes 1, which must come
  // back as uploaded but not explicitly requested.
  RecordFields ra{a, 0, static_cast<uint32_t>(a_name.size() + 1), 100, 200, 3, 2, 1};
  // The first name and its NUL take 41 bytes and "server-1" with its NUL takes 9, so this name
  // starts at 50. The empty id is the last byte of the 92-byte table, offset 91. Attributes 2 must
  // read back as an explicitly requested upload.
  RecordFields rb{b,
                  static_cast<uint32_t>(a_name.size() + 10),
                  static_cast<uint32_t>(table.size() - 1),
                  300,
                  0,
                  0,
                  0,
                  2};
  const std::string file = MetadataHeader(2) + MetadataRecord(ra) + MetadataRecord(rb) + table;
  ASSERT_TRUE(WriteFileBytes(metadata_native(), file));
  ASSERT_EQ(mkdir(temp_.Native("attachments/" + b.ToText()).c_str(), 0700), 0);
  ASSERT_TRUE(WriteFileBytes(temp_.Native("attachments/" + b.ToText() + "/log"), "123456"));

  std::vector<CrashReportDatabase::Report> completed;
  ASSERT_EQ(database_->GetCompletedReports(&completed), CrashReportDatabase::kOk);
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0].uuid, a);
  EXPECT_EQ(completed[0].id, "server-1");
  EXPECT_TRUE(completed[0].uploaded);
  EXPECT_FALSE(completed[0].upload_explicitly_requested);
  EXPECT_EQ(completed[0].creation_date, 100);
  EXPECT_EQ(completed[0].last_upload_attempt_time, 200);
  EXPECT_EQ(completed[0].upload_attempts, 3);
  EXPECT_EQ(completed[0].total_size, 4u);
  EXPECT_EQ(completed[0].file_path,
            temp_.path().Append(u"reports").Append(base::Utf8ToWideLossy(a_name)));
  const auto pending = Pending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].uuid, b);
  EXPECT_TRUE(pending[0].upload_explicitly_requested);
  // The total size counts the attachment too: 4 bytes of dump plus 6 bytes of log.
  EXPECT_EQ(pending[0].total_size, 4u + 6u);
  EXPECT_EQ(ReadFileBytes(metadata_native()), file);  // reading writes nothing

  // A change rewrites every record; equal strings are not shared.
  ASSERT_EQ(database_->SkipUpload(b, 0), CrashReportDatabase::kOk);
  // Skipping moves the report to the completed state and clears the upload request, without
  // setting the uploaded bit. The strings keep their places, so the table is unchanged.
  rb.state = 2;
  rb.attributes = 0;
  EXPECT_EQ(ReadFileBytes(metadata_native()),
            MetadataHeader(2) + MetadataRecord(ra) + MetadataRecord(rb) + table);
}

TEST_F(MetadataTest, EmptyFileIsNotWrittenBack) {
  // With no records and no change there is nothing to commit, so the file stays at zero bytes and
  // does not even gain a header.
  EXPECT_TRUE(Pending().empty());
  EXPECT_TRUE(FileExists(metadata_native()));
  EXPECT_EQ(ReadFileBytes(metadata_native()), "");
}

TEST_F(MetadataTest, DamagedFilesKeepTheRecordsThatCanBeReadAndAreRebuiltByTheNextChange) {
  const UUID uuid = AddReportFile();
  const std::string name = ReportName(uuid);
  // Sets the modification time to now. The record below says 1 instead, so the creation date
  // reported later shows whether it came from the record or from the report file.
  ASSERT_EQ(utime(temp_.Native("reports/" + name).c_str(), nullptr), 0);
  struct stat report_file;
  ASSERT_EQ(stat(temp_.Native("reports/" + name).c_str(), &report_file), 0);
  const std::string table = name + '\0' + '\0';
  RecordFields fields{uuid, 0, static_cast<uint32_t>(name.size() + 1), 1, 0, 0, 0, 0};
  const std::string record = MetadataRecord(fields);
  RecordFields bad_index = fields;
  // Offset 42 is one past the last byte of the 42-byte table, the smallest index that is out of
  // range.
  bad_index.id_index = static_cast<uint32_t>(table.size());
  RecordFields shifted = fields;
  // Used with an extra "x" before the table, so the name is found intact at offset 1 but not where
  // a packed table would have it. The unchanged id index 41 now hits the NUL that ends the name,
  // so the id still reads as empty.
  shifted.file_name_index = 1;
  // A record whose strings are gone is kept while its report file is there;
  // where the records are lost, the report file is listed again, pending,
  // created when the file was last written.
  struct Case {
    const char* name;
    std::string contents;
    const char* message;
    // True when the record itself survives with its creation time of 1; false when only the report
    // file brings the report back.
    bool record_kept;
  } cases[] = {
      {"short header", MetadataHeader(1).substr(0, 10), "failed to read header", false},
      {"wrong magic", MetadataHeader(1, 0x11111111) + record + table, "unexpected header", false},
      {"version 0", MetadataHeader(1, 0x43504144, 0) + record + table, "unexpected header", false},
      {"records overflow", MetadataHeader(0x04924925) + record + table, "record size out of range",
       false},
      {"records missing", MetadataHeader(2) + record, "failed to read records", true},
      {"count past the file", MetadataHeader(0x04000001) + record + table, "failed to read records",
       true},
      {"no records counted", MetadataHeader(0) + record + table, "unexpected string table layout",
       false},
      {"no string table", MetadataHeader(1) + record, "bad string table", true},
      {"unterminated table", MetadataHeader(1) + record + name, "bad string table", true},
      {"index past the table", MetadataHeader(1) + MetadataRecord(bad_index) + table,
       "invalid string table index", true},
      {"strings out of place", MetadataHeader(1) + MetadataRecord(shifted) + "x" + table,
       "unexpected string table layout", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WriteFileBytes(metadata_native(), c.contents));
    {
      StderrCapture capture;
      const auto pending = Pending();
      ASSERT_EQ(pending.size(), 1u);
      EXPECT_EQ(pending[0].uuid, uuid);
      EXPECT_EQ(pending[0].file_path,
                temp_.path().Append(u"reports").Append(base::Utf8ToWideLossy(name)));
      EXPECT_EQ(pending[0].creation_date, c.record_kept ? 1 : report_file.st_mtime);
      EXPECT_EQ(pending[0].total_size, 4u);
      const std::string log = capture.Stop();
      EXPECT_THAT(log, HasSubstr(std::string("] ") + c.message + "\n"));
      if (!c.record_kept) {
        EXPECT_THAT(log, HasSubstr("] metadata damaged; listed 1 report files again\n"));
      }
    }
    // Listing pending reports repairs the view in memory only; the damaged bytes stay until an
    // operation changes a record.
    EXPECT_EQ(ReadFileBytes(metadata_native()), c.contents);
    std::unique_ptr<CrashReportDatabase::NewReport> new_report;
    ASSERT_EQ(database_->PrepareNewReport(&new_report), CrashReportDatabase::kOk);
    UUID added;
    StderrCapture capture;
    ASSERT_EQ(database_->FinishNewReport(std::move(new_report), &added), CrashReportDatabase::kOk);
    const std::string rebuilt = ReadFileBytes(metadata_native());
    // The header is followed by two records of 56 bytes, each with a 40-byte name and two NULs for
    // the name and the empty id: 16 + 2 * 98 = 212 bytes.
    ASSERT_EQ(rebuilt.size(), 16u + 2 * (56u + 40u + 2u));
    EXPECT_EQ(rebuilt.substr(0, 16), MetadataHeader(2));
    // The new report's file may have been listed again before its commit.
    EXPECT_THAT((std::vector<std::string>{rebuilt.substr(16, 16), rebuilt.substr(16 + 56, 16)}),
                ::testing::UnorderedElementsAre(UuidBytes(uuid), UuidBytes(added)));
    // Takes the added report's file away again. Otherwise the next case would list two report
    // files and fail its check for one pending report.
    ASSERT_EQ(database_->DeleteReport(added), CrashReportDatabase::kOk);
  }
}

TEST_F(MetadataTest, FileNamesThatLeaveTheReportsFolderAreRejected) {
  ASSERT_TRUE(WriteFileBytes(temp_.Native("victim"), "keep me"));
  UUID uuid;
  uuid.GenerateNew();
  // From the reports folder "../victim" reaches the file written above. The other names cover the
  // folder entries themselves, backslashes as separators, an absolute path and an empty name.
  for (const std::string& name :
       {std::string("../victim"), std::string(".."), std::string("."),
        std::string("a\\..\\..\\victim"), std::string("/tmp/x"), std::string("")}) {
    SCOPED_TRACE(name);
    const std::string table = name + '\0' + '\0';
    RecordFields fields{uuid, 0, static_cast<uint32_t>(name.size() + 1), 1, 0, 0, 0, 0};
    ASSERT_TRUE(
        WriteFileBytes(metadata_native(), MetadataHeader(1) + MetadataRecord(fields) + table));
    StderrCapture capture;
    // No report file exists for this UUID, so the record is the only way to find it. Not found
    // therefore means that the record was dropped before its name could be used for a deletion.
    EXPECT_EQ(database_->DeleteReport(uuid), CrashReportDatabase::kReportNotFound);
    EXPECT_THAT(capture.Stop(), HasSubstr("] invalid report file name\n"));
    EXPECT_EQ(ReadFileBytes(temp_.Native("victim")), "keep me");
    // Cleaning deletes files as well, so it must not follow the rejected name either.
    EXPECT_EQ(database_->CleanDatabase(0), 0);
    EXPECT_EQ(ReadFileBytes(temp_.Native("victim")), "keep me");
  }
}

TEST_F(MetadataTest, NewerVersionOrUnreadableFileIsADatabaseErrorAndStaysUntouched) {
  // Version 2 is logged with the same message as version 0 in the damaged cases, but the outcome
  // differs: the operation fails and nothing is rebuilt, so records this code cannot read are not
  // overwritten.
  const std::string newer = MetadataHeader(1, 0x43504144, 2) + "future layout";
  ASSERT_TRUE(WriteFileBytes(metadata_native(), newer));
  std::vector<CrashReportDatabase::Report> reports;
  StderrCapture capture;
  EXPECT_EQ(database_->GetPendingReports(&reports), CrashReportDatabase::kDatabaseError);
  std::unique_ptr<CrashReportDatabase::NewReport> new_report;
  ASSERT_EQ(database_->PrepareNewReport(&new_report), CrashReportDatabase::kOk);
  // The path has to be built now, because FinishNewReport takes ownership of new_report.
  const std::string report_file = temp_.Native("reports/" + ReportName(new_report->ReportID()));
  UUID uuid;
  EXPECT_EQ(database_->FinishNewReport(std::move(new_report), &uuid),
            CrashReportDatabase::kDatabaseError);
  EXPECT_FALSE(FileExists(report_file));  // the unrecorded report is removed
  EXPECT_EQ(database_->CleanDatabase(0), 0);
  EXPECT_THAT(capture.Stop(), HasSubstr("] unexpected header\n"));
  EXPECT_EQ(ReadFileBytes(metadata_native()), newer);

  // A folder where the file should be cannot even be opened.
  ASSERT_EQ(unlink(metadata_native().c_str()), 0);
  ASSERT_EQ(mkdir(metadata_native().c_str(), 0700), 0);
  EXPECT_EQ(database_->GetPendingReports(&reports), CrashReportDatabase::kDatabaseError);
}

}  // namespace
}  // namespace crashkit
