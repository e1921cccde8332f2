// The crash-report database over the file layer (the implementation behind
// CrashReportDatabase). See crash_report_database.h for the contract.
#ifndef CRASHKIT_CLIENT_CRASH_REPORT_DATABASE_PORTABLE_H_
#define CRASHKIT_CLIENT_CRASH_REPORT_DATABASE_PORTABLE_H_

#include <memory>
#include <string>
#include <vector>

#include "crashkit/client/crash_report_database.h"
#include "crashkit/client/metadata.h"
#include "crashkit/client/settings.h"
#include "keel/base/call_once.h"
#include "minibase/base/file_path.h"

namespace crashkit {

// Keeps crash dumps, their attachments and a record of each report's state under one folder,
// base_dir_. Create is the way in, since the constructor is private and cannot return a failure;
// Initialize can. A report goes from PrepareNewReport through FinishNewReport to pending, then
// through StartUpload and RecordUploadAttempt to completed, or back to pending if the attempt
// failed.
class CrashReportDatabaseWin : public CrashReportDatabase {
 public:
  // The database in path, its directories prepared; null after a logged
  // error. Without may_create, path must already be a directory.
  static std::unique_ptr<CrashReportDatabaseWin> Create(const base::FilePath& path,
                                                        bool may_create);

  CrashReportDatabaseWin(const CrashReportDatabaseWin&) = delete;
  CrashReportDatabaseWin& operator=(const CrashReportDatabaseWin&) = delete;
  ~CrashReportDatabaseWin() override;

  Settings* GetSettings() override;
  OperationStatus PrepareNewReport(std::unique_ptr<NewReport>* report) override;
  OperationStatus FinishNewReport(std::unique_ptr<NewReport> report, UUID* uuid) override;
  OperationStatus LookUpReport(const UUID& uuid, Report* report) override;
  OperationStatus GetPendingReports(std::vector<Report>* reports) override;
  OperationStatus GetCompletedReports(std::vector<Report>* reports) override;
  OperationStatus StartUpload(const UUID& uuid, std::unique_ptr<UploadReport>* report,
                              bool report_metrics) override;
  OperationStatus SkipUpload(const UUID& uuid, int reason) override;
  OperationStatus DeleteReport(const UUID& uuid) override;
  OperationStatus RequestUpload(const UUID& uuid) override;
  // The count covers dropped records and removed report files; an attachment folder removed on its
  // own is not counted. With a lockout of 0 even a file made this second is old enough to go.
  int CleanDatabase(time_t lockout) override;
  base::FilePath DatabasePath() override { return base_dir_; }
  OperationStatus RecordUploadAttempt(UploadReport* report, bool successful,
                                      const std::string& id) override;
  OperationStatus RecoverAbandonedUploads(std::vector<UUID>* recovered) override;

 private:
  explicit CrashReportDatabaseWin(const base::FilePath& path);

  bool Initialize(bool may_create);
  // The caller owns the result, and a live Metadata holds the database lock against other
  // processes, so keep its scope short.
  std::unique_ptr<Metadata> AcquireMetadata(Metadata::Access access = Metadata::Access::kReadWrite);
  base::FilePath ReportPath(const UUID& uuid);
  void CleanOrphanedAttachments();
  void RemoveAttachments(const UUID& uuid);

  // Fixed for the object's lifetime, which lets DatabasePath read it without the lock.
  const base::FilePath base_dir_;
  Settings settings_;
  keel::once_flag settings_initialized_;
};

}  // namespace crashkit

#endif  // CRASHKIT_CLIENT_CRASH_REPORT_DATABASE_PORTABLE_H_
