// The metadata file of a crash-report database, open and exclusively locked,
// with the records read from it. One exists for the span of one database
// operation: Create opens, locks and reads; the destructor writes the
// records back when they changed, unlocks and closes. The lock is what keeps
// several processes from changing the database at once. The layout is in
// doc/metadata_format.md. An object belongs to one thread.
#ifndef CRASHKIT_CLIENT_METADATA_H_
#define CRASHKIT_CLIENT_METADATA_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "crashkit/client/crash_report_database.h"
#include "crashkit/util/file_io.h"
#include "crashkit/util/uuid.h"
#include "minibase/base/file_path.h"

namespace crashkit {

enum class StoredReportState : int32_t {
  kPending = 0,    // written, waiting for upload
  kUploading = 1,  // handed out for upload
  kCompleted = 2,  // uploaded or skipped
};

struct ParsedMetadataRecord;

struct StoredReport : public CrashReportDatabase::Report {
  StoredReportState state = StoredReportState::kPending;
};

class Metadata {
 public:
  using OperationStatus = CrashReportDatabase::OperationStatus;

  static constexpr uint32_t kMetadataFileMagic = 0x43504144;  // "DAPC"
  static constexpr uint32_t kMetadataFileVersion = 1;
  static constexpr char16_t kBackupExtension[] = u"backup";
  static constexpr char16_t kReportExtension[] = u"dmp";

  // Opens (creating when missing) and locks metadata_file, waiting for the
  // lock as long as it takes, and reads it. A damaged file reads as the
  // records that can still be read (their strings intact, or their report
  // file present), each loss logged, and every report file in report_dir
  // without a record is listed again as a pending report; so is every
  // report file when the file is empty. When a rewrite stopped half-way the
  // content before it is restored from the backup beside the file. Null
  // when the file cannot be opened or locked, when a read fails for an I/O
  // reason, or when the file is of a newer version; nothing is written then.
  // kRead: the operation only reads. When the file cannot be opened for
  // writing (a read-only folder or file system) it is then opened for
  // reading under a shared lock, and nothing is ever written.
  enum class Access { kRead, kReadWrite };
  static std::unique_ptr<Metadata> Create(const base::FilePath& metadata_file,
                                          const base::FilePath& report_dir,
                                          const base::FilePath& attachments_dir,
                                          Access access = Access::kReadWrite);

  Metadata(const Metadata&) = delete;
  Metadata& operator=(const Metadata&) = delete;
  ~Metadata();

  // Callers set this whenever they change a stored report.
  void SetDirty() { dirty_ = true; }

  // The file was damaged or emptied and report files were listed again:
  // a report file without a record is then no orphan.
  bool damaged() const { return damaged_; }

  // Writes the records back when they changed. False, after ERROR lines,
  // when the file could not be rewritten: it then still holds, or its
  // backup restores at the next read, what it held before. The destructor
  // commits what is left uncommitted.
  bool Commit();

  std::vector<StoredReport>& reports() { return reports_; }

  // kOk with *report set, or kReportNotFound.
  OperationStatus FindSingleReport(const UUID& uuid, StoredReport** report);
  // kOk when the report's file exists and is not a directory;
  // kFileSystemError for a directory; kReportNotFound when unreadable.
  static OperationStatus VerifyReportAnyState(const StoredReport& report);
  // As VerifyReportAnyState when the state is desired; otherwise kBusy for a
  // report being uploaded and kReportNotFound in every other case.
  static OperationStatus VerifyReport(const StoredReport& report, StoredReportState desired);
  // FindSingleReport, then VerifyReport against desired.
  OperationStatus FindVerifiedReport(const UUID& uuid, StoredReportState desired,
                                     StoredReport** report);
  // Appends every report in state whose file exists and is not a directory.
  void FindReports(StoredReportState state, std::vector<CrashReportDatabase::Report>* reports);
  // Appends a pending report (replacing a record of the same report) and
  // sets the dirty flag.
  void AddNewRecord(const StoredReport& report);

 private:
  enum class ReadResult { kSuccess, kCorrupt, kFailed };

  Metadata(FileHandle handle, const base::FilePath& metadata_file, const base::FilePath& report_dir,
           const base::FilePath& attachments_dir);

  ReadResult Read();
  bool RestoreFromBackup();
  void UseRecords(const std::vector<ParsedMetadataRecord>& parsed, bool salvage);
  void ListUnindexedReportFiles();
  bool Write();
  bool WriteBackup();

  FileHandle handle_;
  // Beside the file: what it held before a rewrite, while the rewrite runs.
  const base::FilePath backup_file_;
  const base::FilePath report_dir_;
  const base::FilePath attachments_dir_;
  bool dirty_ = false;
  bool read_only_ = false;
  bool damaged_ = false;
  std::vector<StoredReport> reports_;
  // The file's bytes as last read or written.
  std::string raw_;
};

}  // namespace crashkit

#endif  // CRASHKIT_CLIENT_METADATA_H_
