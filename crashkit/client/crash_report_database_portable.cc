/*
 * Keeps crash reports in a directory: a file for each report, a folder for its attachments, and
 * one metadata file whose records carry the state. A report starts as a bare file in
 * PrepareNewReport, gains a pending record in FinishNewReport, becomes uploading in StartUpload,
 * and then completed or pending again in RecordUploadAttempt. Operations on records first acquire
 * a Metadata object, which keeps the metadata locked until it is destroyed, and state changes are
 * written by its Commit. NewReport and UploadReport undo unfinished work in their destructors, so
 * the database must outlive them.
 */
#include "crashkit/client/crash_report_database_portable.h"

#include <utility>

#include "crashkit/util/directory_reader.h"
#include "crashkit/util/file_io.h"
#include "crashkit/util/filesystem.h"
#include "keel/time/clock.h"
#include "keel/time/time.h"
#include "minibase/base/logging.h"
#include "minibase/base/utf_conversions.h"
#include "platform/files/files.h"

namespace crashkit {
namespace {

// These names are the layout on disk. With one changed, that part of an existing database would no
// longer be found.
constexpr char16_t kMetadataFileName[] = u"metadata";
constexpr char16_t kSettingsFileName[] = u"settings.dat";
constexpr char16_t kReportsDirectory[] = u"reports";
constexpr char16_t kAttachmentsDirectory[] = u"attachments";

}  // namespace

// The base class's parts that need no store of their own.

base::FilePath CrashReportDatabase::AttachmentsRootPath() {
  return DatabasePath().Append(kAttachmentsDirectory);
}

base::FilePath CrashReportDatabase::AttachmentsPath(const UUID& uuid) {
  return AttachmentsRootPath().Append(uuid.ToWideText());
}

std::unique_ptr<CrashReportDatabase> CrashReportDatabase::OpenOrCreate(const base::FilePath& path) {
  return CrashReportDatabaseWin::Create(path, true);
}

std::unique_ptr<CrashReportDatabase> CrashReportDatabase::OpenExisting(const base::FilePath& path) {
  return CrashReportDatabaseWin::Create(path, false);
}

// The writer exists from the start but is opened only by PrepareNewReport.
CrashReportDatabase::NewReport::NewReport() : writer_(std::make_unique<FileWriter>()) {}

// Members are destroyed in reverse order of declaration, so without these explicit steps the
// removers would run while the writers were still open.
CrashReportDatabase::NewReport::~NewReport() {
  // Files are closed before the armed removers delete them.
  writer_.reset();
  attachment_writers_.clear();
}

FileWriter* CrashReportDatabase::NewReport::AddAttachment(const std::string& name) {
  // The name becomes part of a path, so it must be a single component, and it must convert to
  // UTF-16 for the conversion below to be dereferenced.
  if (!IsPlainFileName(name) || !TryUtf8ToWide(name).has_value()) {
    MB_LOG(ERROR) << "invalid attachment name " << name;
    return nullptr;
  }
  const base::FilePath directory = database_->AttachmentsPath(uuid_);
  if (!CreateDirectoryIfNecessary(directory)) return nullptr;
  const base::FilePath path = directory.Append(*TryUtf8ToWide(name));
  auto writer = std::make_unique<FileWriter>();
  if (!writer->Open(path, FileWriteMode::kCreateNew, FilePermissions::kOwnerOnly)) return nullptr;
  attachment_writers_.push_back(std::move(writer));
  // The remover is armed only after the open succeeded, so a failed creation, as for a name
  // already in use, does not delete the file that was there.
  attachment_removers_.push_back(std::make_unique<ScopedRemoveFile>(path));
  // The vector owns the writer through a pointer, so the returned address stays valid when later
  // attachments make the vector grow.
  return attachment_writers_.back().get();
}

CrashReportDatabase::UploadReport::UploadReport() = default;

// A database_ still set means that the attempt is unrecorded, so it is recorded here as failed.
// This takes the metadata lock: code that holds a Metadata object must clear database_ before it
// lets an upload report go.
CrashReportDatabase::UploadReport::~UploadReport() {
  if (database_ != nullptr) database_->RecordUploadAttempt(this, false, std::string());
}

// The Report fields must be filled in before this call, because OpenAttachments finds its folder
// by uuid. On failure database_ stays set, and the caller has to clear it or the destructor
// records an attempt.
bool CrashReportDatabase::UploadReport::Initialize(const base::FilePath& path,
                                                   CrashReportDatabase* database) {
  database_ = database;
  OpenAttachments();
  reader_ = std::make_unique<FileReader>();
  if (!reader_->Open(path)) return false;
  // Shared, so that reading the file stays open to everyone. Taken under the
  // metadata lock, as a recovery's exclusive try is: no process sees this
  // report uploading without the lock held.
  upload_lock_.reset(LoggingOpenFileForRead(path));
  // The lock sits on a handle of its own, so RecordUploadAttempt can drop it while the reader
  // stays open. It does not wait, since the caller holds the metadata lock meanwhile.
  return upload_lock_.is_valid() &&
         LoggingLockFile(upload_lock_.get(), FileLocking::kShared,
                         FileLockingBlocking::kNonBlocking) == FileLockingResult::kSuccess;
}

void CrashReportDatabase::UploadReport::OpenAttachments() {
  const base::FilePath directory = database_->AttachmentsPath(uuid);
  if (platform::files::GetFileAttributes(directory.value()) ==
      platform::files::kInvalidFileAttributes) {
    return;  // most reports have no attachments
  }
  DirectoryReader reader;
  if (!reader.Open(directory)) return;
  base::FilePath name;
  while (reader.NextFile(&name) == DirectoryReader::Result::kSuccess) {
    const base::FilePath path = directory.Append(name);
    if (IsDirectory(path, false)) continue;
    auto file_reader = std::make_unique<FileReader>();
    // An attachment that cannot be opened is left out, and the upload goes ahead without it.
    if (!file_reader->Open(path)) continue;
    // The map only borrows the readers that attachment_readers_ owns. If two names convert to the
    // same text, the map keeps the later one.
    attachment_map_[base::Utf16ToUtf8Lossy(name.value())] = file_reader.get();
    attachment_readers_.push_back(std::move(file_reader));
  }
}

// The database.

std::unique_ptr<CrashReportDatabaseWin> CrashReportDatabaseWin::Create(const base::FilePath& path,
                                                                       bool may_create) {
  std::unique_ptr<CrashReportDatabaseWin> database(new CrashReportDatabaseWin(path));
  if (!database->Initialize(may_create)) return nullptr;
  return database;
}

CrashReportDatabaseWin::CrashReportDatabaseWin(const base::FilePath& path) : base_dir_(path) {}

CrashReportDatabaseWin::~CrashReportDatabaseWin() = default;

bool CrashReportDatabaseWin::Initialize(bool may_create) {
  // Only the base directory depends on may_create. The two subdirectories are created in both
  // cases, so OpenExisting also turns an empty directory into a database.
  if (may_create ? !CreateDirectoryIfNecessary(base_dir_) : !EnsureDirectory(base_dir_))
    return false;
  return CreateDirectoryIfNecessary(base_dir_.Append(kReportsDirectory)) &&
         CreateDirectoryIfNecessary(AttachmentsRootPath());
}

std::unique_ptr<Metadata> CrashReportDatabaseWin::AcquireMetadata(Metadata::Access access) {
  return Metadata::Create(base_dir_.Append(kMetadataFileName), base_dir_.Append(kReportsDirectory),
                          AttachmentsRootPath(), access);
}

// CleanDatabase parses the uuid back out of this file name, so the two must agree on its form.
base::FilePath CrashReportDatabaseWin::ReportPath(const UUID& uuid) {
  return base_dir_.Append(kReportsDirectory)
      .Append(uuid.ToWideText() + u"." + Metadata::kReportExtension);
}

// Opening the database does not touch the settings file; the first call here does, also when it
// comes from RecordUploadAttempt. call_once lets several threads make that first call.
Settings* CrashReportDatabaseWin::GetSettings() {
  // A failure leaves the settings usable; each access repairs the file.
  keel::call_once(settings_initialized_,
                  [this] { settings_.Initialize(base_dir_.Append(kSettingsFileName)); });
  return &settings_;
}

// Takes no metadata lock and writes no record: until FinishNewReport only the NewReport object
// knows of the file. If the process dies in between, the file stays behind until CleanDatabase
// finds it old enough to remove.
CrashReportDatabase::OperationStatus CrashReportDatabaseWin::PrepareNewReport(
    std::unique_ptr<NewReport>* report) {
  auto new_report = std::make_unique<NewReport>();
  if (!new_report->uuid_.GenerateNew()) return kFileSystemError;
  new_report->database_ = this;
  const base::FilePath path = ReportPath(new_report->uuid_);
  if (!new_report->writer_->Open(path, FileWriteMode::kCreateNew, FilePermissions::kOwnerOnly)) {
    return kFileSystemError;
  }
  // Armed after the open, so that a failed creation does not delete a file this report did not
  // create.
  new_report->file_remover_.reset(path);
  *report = std::move(new_report);
  return kOk;
}

CrashReportDatabase::OperationStatus CrashReportDatabaseWin::FinishNewReport(
    std::unique_ptr<NewReport> report, UUID* uuid) {
  std::unique_ptr<Metadata> metadata = AcquireMetadata();
  if (!metadata) return kDatabaseError;
  StoredReport stored;
  stored.uuid = report->ReportID();
  // The path is taken from the remover, so it has to be read before release() below.
  stored.file_path = report->file_remover_.get();
  stored.creation_date = keel::ToUnixSeconds(keel::Now());
  stored.state = StoredReportState::kPending;
  metadata->AddNewRecord(stored);
  // Unrecorded, the report's files go with it.
  if (!metadata->Commit()) return kDatabaseError;
  // From here on the record vouches for the files. Releasing the removers before the commit would
  // leave files without a record if the commit failed.
  report->file_remover_.release();
  for (auto& writer : report->attachment_writers_) {
    if (writer->is_open()) writer->Close();
  }
  for (auto& remover : report->attachment_removers_) remover->release();
  *uuid = report->ReportID();
  return kOk;
}

CrashReportDatabase::OperationStatus CrashReportDatabaseWin::LookUpReport(const UUID& uuid,
                                                                          Report* report) {
  std::unique_ptr<Metadata> metadata = AcquireMetadata(Metadata::Access::kRead);
  if (!metadata) return kDatabaseError;
  // Points into the records held by metadata, hence the copy into *report before the lock goes.
  StoredReport* stored;
  OperationStatus status = metadata->FindSingleReport(uuid, &stored);
  if (status != kOk) return status;
  status = Metadata::VerifyReportAnyState(*stored);
  if (status != kOk) return status;
  *report = *stored;
  return kOk;
}

CrashReportDatabase::OperationStatus CrashReportDatabaseWin::GetPendingReports(
    std::vector<Report>* reports) {
  std::unique_ptr<Metadata> metadata = AcquireMetadata(Metadata::Access::kRead);
  if (!metadata) return kDatabaseError;
  metadata->FindReports(StoredReportState::kPending, reports);
  return kOk;
}

CrashReportDatabase::OperationStatus CrashReportDatabaseWin::GetCompletedReports(
    std::vector<Report>* reports) {
  std::unique_ptr<Metadata> metadata = AcquireMetadata(Metadata::Access::kRead);
  if (!metadata) return kDatabaseError;
  // Skipped reports are completed too; their uploaded flag tells them from those that were sent.
  metadata->FindReports(StoredReportState::kCompleted, reports);
  return kOk;
}

CrashReportDatabase::OperationStatus CrashReportDatabaseWin::StartUpload(
    const UUID& uuid, std::unique_ptr<UploadReport>* report, bool report_metrics) {
  // The caller's previous upload report records its attempt when destroyed,
  // which takes the metadata lock: it goes only after this call's lock is
  // released (locals are destroyed in reverse order).
  std::unique_ptr<UploadReport> previous;
  std::unique_ptr<Metadata> metadata = AcquireMetadata();
  if (!metadata) return kDatabaseError;
  StoredReport* stored;
  // Only a pending report is accepted, and the state changes under the same lock, so two callers
  // cannot both be given one report.
  OperationStatus status = metadata->FindVerifiedReport(uuid, StoredReportState::kPending, &stored);
  if (status != kOk) return status;
  metadata->SetDirty();
  stored->state = StoredReportState::kUploading;
  auto upload_report = std::make_unique<UploadReport>();
  // Copies just the Report part, which Initialize relies on for the uuid.
  static_cast<Report&>(*upload_report) = *stored;
  if (!upload_report->Initialize(stored->file_path, this)) {
    // Not handed out: the report stays available for a later upload, and
    // the failed upload report must not record an attempt under this lock.
    stored->state = StoredReportState::kPending;
    upload_report->database_ = nullptr;
    return kFileSystemError;
  }
  if (!metadata->Commit()) {
    // upload_report is destroyed before metadata, while the lock is still held, so its destructor
    // must not try to record an attempt.
    upload_report->database_ = nullptr;
    return kDatabaseError;
  }
  upload_report->report_metrics_ = report_metrics;
  previous = std::exchange(*report, std::move(upload_report));
  return kOk;
}

// An error before the commit leaves database_ set, so the destructor tries once more, as a failed
// attempt. If that fails too, the report stays in the uploading state until
// RecoverAbandonedUploads can lock its file.
CrashReportDatabase::OperationStatus CrashReportDatabaseWin::RecordUploadAttempt(
    UploadReport* report, bool successful, const std::string& id) {
  // Recorded before: the report may be another upload's by now.
  if (report->database_ == nullptr) return kReportNotFound;
  std::unique_ptr<Metadata> metadata = AcquireMetadata();
  if (!metadata) return kDatabaseError;
  StoredReport* stored;
  OperationStatus status =
      metadata->FindVerifiedReport(report->uuid, StoredReportState::kUploading, &stored);
  if (status != kOk) return status;
  const int64_t now = keel::ToUnixSeconds(keel::Now());
  metadata->SetDirty();
  stored->uploaded = successful;
  stored->id = id;
  stored->last_upload_attempt_time = now;
  stored->upload_attempts++;
  if (successful) {
    stored->state = StoredReportState::kCompleted;
    stored->upload_explicitly_requested = false;
  } else {
    stored->state = StoredReportState::kPending;
    // Restores the request from the copy taken in StartUpload, so a failed attempt does not lose
    // it.
    stored->upload_explicitly_requested = report->upload_explicitly_requested;
  }
  if (!metadata->Commit()) return kDatabaseError;
  // The upload is over: its lock goes while the metadata is still held.
  report->database_ = nullptr;
  report->upload_lock_.reset();
  // The attempt is already recorded at this point: kDatabaseError from here concerns the settings
  // alone, and calling again returns kReportNotFound.
  return GetSettings()->SetLastUploadAttemptTime(static_cast<time_t>(now)) ? kOk : kDatabaseError;
}

CrashReportDatabase::OperationStatus CrashReportDatabaseWin::RecoverAbandonedUploads(
    std::vector<UUID>* recovered) {
  std::unique_ptr<Metadata> metadata = AcquireMetadata();
  if (!metadata) return kDatabaseError;
  const int64_t now = keel::ToUnixSeconds(keel::Now());
  for (StoredReport& stored : metadata->reports()) {
    if (stored.state != StoredReportState::kUploading ||
        Metadata::VerifyReportAnyState(stored) != kOk) {
      continue;
    }
    // The uploader's shared lock lasts as long as its process: a lock
    // taken here means there is no uploader any more.
    ScopedFileHANDLE file(LoggingOpenFileForRead(stored.file_path));
    // A live uploader's shared lock makes the exclusive try fail at once. A file that cannot be
    // opened proves nothing, so its report is left uploading as well.
    if (!file.is_valid() ||
        LoggingLockFile(file.get(), FileLocking::kExclusive, FileLockingBlocking::kNonBlocking) !=
            FileLockingResult::kSuccess) {
      continue;
    }
    metadata->SetDirty();
    stored.state = StoredReportState::kPending;
    stored.uploaded = false;
    stored.id.clear();
    stored.last_upload_attempt_time = now;
    // The interrupted upload counts as an attempt: a report with 2 attempts comes back as pending
    // with 3.
    stored.upload_attempts++;
    // Filled before the commit, so the list is meaningful only when the call returns kOk.
    if (recovered != nullptr) recovered->push_back(stored.uuid);
  }
  return metadata->Commit() ? kOk : kDatabaseError;
}

CrashReportDatabase::OperationStatus CrashReportDatabaseWin::SkipUpload(const UUID& uuid,
                                                                        int reason) {
  static_cast<void>(reason);
  std::unique_ptr<Metadata> metadata = AcquireMetadata();
  if (!metadata) return kDatabaseError;
  StoredReport* stored;
  OperationStatus status = metadata->FindVerifiedReport(uuid, StoredReportState::kPending, &stored);
  if (status != kOk) return status;
  metadata->SetDirty();
  // Neither uploaded nor the attempt count changes, so RequestUpload can later make the skipped
  // report pending again.
  stored->state = StoredReportState::kCompleted;
  stored->upload_explicitly_requested = false;
  return metadata->Commit() ? kOk : kDatabaseError;
}

CrashReportDatabase::OperationStatus CrashReportDatabaseWin::DeleteReport(const UUID& uuid) {
  std::unique_ptr<Metadata> metadata = AcquireMetadata();
  if (!metadata) return kDatabaseError;
  StoredReport* stored;
  OperationStatus status = metadata->FindSingleReport(uuid, &stored);
  if (status != kOk) return status;
  // Copied because the erase below invalidates stored.
  const base::FilePath path = stored->file_path;
  std::vector<StoredReport>& reports = metadata->reports();
  // The distance from the start of the vector is the index: for the third record it is 2, and
  // begin() + 2 is erased.
  reports.erase(reports.begin() + (stored - reports.data()));
  metadata->SetDirty();
  // The file goes only once its record is gone for good.
  if (!metadata->Commit()) return kDatabaseError;
  // If this fails, the file is left without a record, which is what CleanDatabase looks for; the
  // attachments stay until the file is gone.
  if (!platform::files::DeleteFile(path.value())) {
    MB_PLOG(ERROR) << "DeleteFile " << path;
    return kFileSystemError;
  }
  RemoveAttachments(uuid);
  return kOk;
}

CrashReportDatabase::OperationStatus CrashReportDatabaseWin::RequestUpload(const UUID& uuid) {
  std::unique_ptr<Metadata> metadata = AcquireMetadata();
  if (!metadata) return kDatabaseError;
  StoredReport* stored;
  OperationStatus status = metadata->FindSingleReport(uuid, &stored);
  if (status != kOk) return status;
  status = Metadata::VerifyReport(*stored, StoredReportState::kCompleted);
  if (status == kBusy || status == kFileSystemError) return status;
  // Here kReportNotFound can just mean another state. A pending report fails the first check this
  // way, passes the second and is then marked as requested.
  if (status == kReportNotFound) {
    status = Metadata::VerifyReport(*stored, StoredReportState::kPending);
    if (status != kOk) return status;
  }
  if (stored->uploaded) return kAlreadyUploaded;
  stored->upload_explicitly_requested = true;
  stored->state = StoredReportState::kPending;
  metadata->SetDirty();
  return metadata->Commit() ? kOk : kDatabaseError;
}

int CrashReportDatabaseWin::CleanDatabase(time_t lockout) {
  const base::FilePath reports_dir = base_dir_.Append(kReportsDirectory);
  DirectoryReader reader;
  if (!reader.Open(reports_dir)) return 0;
  const int64_t now = keel::ToUnixSeconds(keel::Now());
  std::unique_ptr<Metadata> metadata = AcquireMetadata();
  // Without the records nothing can tell which files belong to reports.
  if (!metadata) return 0;
  int removed = 0;
  base::FilePath name;
  // A damaged index says nothing about which files are orphans.
  while (!metadata->damaged() && reader.NextFile(&name) == DirectoryReader::Result::kSuccess) {
    const base::FilePath path = reports_dir.Append(name);
    timespec modified{};
    // Spares young files, since a report still being written has a file but no record yet. With
    // now 10000 and lockout 3600, a file modified at 6400 is considered and one at 6401 is
    // skipped.
    if (!FileModificationTime(path, &modified) || modified.tv_sec > now - lockout) continue;
    UUID uuid;
    // Files not named by a uuid are not the database's own and are left alone.
    if (!uuid.ParseText(name.RemoveLastExtension().value())) continue;
    StoredReport* stored;
    if (metadata->FindSingleReport(uuid, &stored) == kOk &&
        platform::files::GetFileAttributes(stored->file_path.value()) !=
            platform::files::kInvalidFileAttributes) {
      continue;
    }
    if (LoggingRemoveFile(path)) {
      RemoveAttachments(uuid);
      ++removed;
    }
  }
  std::vector<StoredReport>& reports = metadata->reports();
  for (auto it = reports.begin(); it != reports.end();) {
    // Age plays no part here: a record is written only after its file was created, so a missing
    // file means that it has gone since. The count returned covers both files and records.
    if (!IsRegularFile(it->file_path)) {
      it = reports.erase(it);
      metadata->SetDirty();
      ++removed;
    } else {
      ++it;
    }
  }
  // Runs last, so that folders of report files removed above are caught, and while metadata is
  // still locked.
  CleanOrphanedAttachments();
  return removed;
}

void CrashReportDatabaseWin::CleanOrphanedAttachments() {
  const base::FilePath root = AttachmentsRootPath();
  DirectoryReader reader;
  if (!reader.Open(root)) return;
  base::FilePath name;
  while (reader.NextFile(&name) == DirectoryReader::Result::kSuccess) {
    if (!IsDirectory(root.Append(name), false)) continue;
    UUID uuid;
    if (!uuid.ParseText(name.value())) {
      MB_LOG(ERROR) << "unexpected attachment dir name " << name;
      continue;
    }
    // Tests for the report file, not for a record. PrepareNewReport creates that file before an
    // attachment can be added, so the folder of a report still being written is kept.
    if (!IsRegularFile(ReportPath(uuid))) RemoveAttachments(uuid);
  }
}

void CrashReportDatabaseWin::RemoveAttachments(const UUID& uuid) {
  const base::FilePath directory = AttachmentsPath(uuid);
  // Most reports have no attachments, hence no folder for them.
  if (!IsDirectoryIfPresent(directory, false)) return;
  DirectoryReader reader;
  if (!reader.Open(directory)) return;
  base::FilePath name;
  while (reader.NextFile(&name) == DirectoryReader::Result::kSuccess) {
    LoggingRemoveFile(directory.Append(name));
  }
  // A directory must be empty to be removed, so its files go first. Failures are not returned; a
  // folder left over is tried again by the next CleanDatabase.
  LoggingRemoveDirectory(directory);
}

}  // namespace crashkit
