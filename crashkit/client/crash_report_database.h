// The on-disk store of crash reports shared by this library and the handler
// program: a directory holding the report files (reports/<uuid>.dmp), their
// attachments (attachments/<uuid>/), the metadata file "metadata"
// (doc/metadata_format.md) and the settings file "settings.dat"
// (doc/settings_format.md). Every operation that touches reports holds the
// exclusive lock on the metadata file for its own span, which serialises
// threads and processes on one database; a database object may be used from
// several threads.
#ifndef CRASHKIT_CLIENT_CRASH_REPORT_DATABASE_H_
#define CRASHKIT_CLIENT_CRASH_REPORT_DATABASE_H_

#include <time.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "crashkit/client/settings.h"
#include "crashkit/util/file_reader.h"
#include "crashkit/util/file_writer.h"
#include "crashkit/util/scoped_handle.h"
#include "crashkit/util/scoped_remove_file.h"
#include "crashkit/util/uuid.h"
#include "minibase/base/file_path.h"

namespace crashkit {

class CrashReportDatabase {
 public:
  // One stored report.
  struct Report {
    UUID uuid;
    base::FilePath file_path;              // <database>\reports\<uuid>.dmp
    std::string id;                        // the upload server's id, empty until uploaded
    int64_t creation_date = 0;             // seconds since the Unix epoch
    bool uploaded = false;                 // the last upload attempt succeeded
    int64_t last_upload_attempt_time = 0;  // 0 for none
    int32_t upload_attempts = 0;
    bool upload_explicitly_requested = false;
    uint64_t total_size = 0;  // report file plus attachments, when read
  };

  // A report being written. Destroying it closes its writers and removes
  // every file it created unless FinishNewReport took it over.
  class NewReport {
   public:
    NewReport();
    NewReport(const NewReport&) = delete;
    NewReport& operator=(const NewReport&) = delete;
    ~NewReport();

    FileWriter* Writer() const { return writer_.get(); }
    const UUID& ReportID() const { return uuid_; }
    // A new attachment file of this report; null (after a logged error) when
    // name is not one plain file name or the file cannot be created. The
    // writer is owned by the report.
    FileWriter* AddAttachment(const std::string& name);

   private:
    friend class CrashReportDatabaseWin;

    std::unique_ptr<FileWriter> writer_;
    ScopedRemoveFile file_remover_;
    std::vector<std::unique_ptr<FileWriter>> attachment_writers_;
    std::vector<std::unique_ptr<ScopedRemoveFile>> attachment_removers_;
    UUID uuid_;
    CrashReportDatabase* database_ = nullptr;
  };

  // A report handed out for upload. Until its attempt is recorded it holds
  // a shared lock on its report file, by which other processes tell an
  // upload that runs from one whose process is gone. Destroying one whose
  // attempt was not recorded records a failed attempt, which makes the
  // report pending again.
  class UploadReport : public Report {
   public:
    UploadReport();
    UploadReport(const UploadReport&) = delete;
    UploadReport& operator=(const UploadReport&) = delete;
    virtual ~UploadReport();

    FileReader* Reader() const { return reader_.get(); }
    // Attachment readers by file name (UTF-8); owned by the report.
    std::map<std::string, FileReader*> GetAttachments() const { return attachment_map_; }
    bool report_metrics() const { return report_metrics_; }

   private:
    friend class CrashReportDatabase;
    friend class CrashReportDatabaseWin;

    bool Initialize(const base::FilePath& path, CrashReportDatabase* database);
    void OpenAttachments();

    std::unique_ptr<FileReader> reader_;
    // Null once the attempt is recorded.
    CrashReportDatabase* database_ = nullptr;
    ScopedFileHANDLE upload_lock_;
    std::vector<std::unique_ptr<FileReader>> attachment_readers_;
    std::map<std::string, FileReader*> attachment_map_;
    bool report_metrics_ = false;
  };

  enum OperationStatus : int {
    kOk = 0,
    kReportNotFound = 1,   // no such report, not in the required state, or its file is missing
    kFileSystemError = 2,  // the report path is a directory, or a file operation failed
    kDatabaseError = 3,    // the metadata could not be opened, locked or read
    kBusy = 4,             // the report is being uploaded
    kAlreadyUploaded = 5,  // an upload was requested for a report already uploaded
  };

  virtual ~CrashReportDatabase() = default;

  // Opens the database in path, creating the directory (not its parents)
  // when needed; null after a logged error.
  static std::unique_ptr<CrashReportDatabase> OpenOrCreate(const base::FilePath& path);
  // As OpenOrCreate, but path must already be a directory.
  static std::unique_ptr<CrashReportDatabase> OpenExisting(const base::FilePath& path);

  // The settings, initialised on the first call. Owned by the database.
  virtual Settings* GetSettings() = 0;
  // A new report file; *report takes it (destroying what it held before).
  virtual OperationStatus PrepareNewReport(std::unique_ptr<NewReport>* report) = 0;
  // Records the report as pending and keeps its files; *uuid receives its id.
  virtual OperationStatus FinishNewReport(std::unique_ptr<NewReport> report, UUID* uuid) = 0;
  virtual OperationStatus LookUpReport(const UUID& uuid, Report* report) = 0;
  // Append the reports in that state whose files exist.
  virtual OperationStatus GetPendingReports(std::vector<Report>* reports) = 0;
  virtual OperationStatus GetCompletedReports(std::vector<Report>* reports) = 0;
  // Hands a pending report out for upload; *report takes it.
  virtual OperationStatus StartUpload(const UUID& uuid, std::unique_ptr<UploadReport>* report,
                                      bool report_metrics) = 0;
  // Completes a pending report without uploading it. reason is not stored.
  virtual OperationStatus SkipUpload(const UUID& uuid, int reason) = 0;
  virtual OperationStatus DeleteReport(const UUID& uuid) = 0;
  // Marks a pending or skipped report for upload.
  virtual OperationStatus RequestUpload(const UUID& uuid) = 0;
  // Removes report files without a record older than lockout seconds,
  // records without a file and orphaned attachments; the number removed.
  virtual int CleanDatabase(time_t lockout) = 0;
  virtual base::FilePath DatabasePath() = 0;
  // Ends the upload of report: completed on success, pending otherwise.
  // kReportNotFound for a report whose attempt was recorded already.
  virtual OperationStatus RecordUploadAttempt(UploadReport* report, bool successful,
                                              const std::string& id) = 0;
  // Makes pending again, as after a failed attempt, every report left in
  // upload by a process that has gone (it was ended while uploading): one
  // whose report file no upload report holds locked. A report that a live
  // upload report holds, in this process or another, is left alone. The
  // uuids of those made pending are appended to *recovered when given.
  virtual OperationStatus RecoverAbandonedUploads(std::vector<UUID>* recovered) = 0;

  // <database>\attachments and <database>\attachments\<uuid>.
  base::FilePath AttachmentsRootPath();
  base::FilePath AttachmentsPath(const UUID& uuid);
};

}  // namespace crashkit

#endif  // CRASHKIT_CLIENT_CRASH_REPORT_DATABASE_H_
