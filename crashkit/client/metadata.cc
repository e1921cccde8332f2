#include "crashkit/client/metadata.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "crashkit/util/directory_reader.h"
#include "crashkit/util/filesystem.h"
#include "minibase/base/logging.h"
#include "minibase/base/utf_conversions.h"
#include "platform/files/files.h"
#include "platform/last_error.h"

namespace crashkit {
namespace {

namespace files = platform::files;

static_assert(std::endian::native == std::endian::little,
              "the metadata file is written in the processor's byte order");

struct MetadataHeader {
  uint32_t magic;
  uint32_t version;
  uint32_t num_records;
  uint32_t padding;
};
static_assert(sizeof(MetadataHeader) == 16, "the header is 16 bytes");

struct MetadataRecord {
  UUID uuid;
  uint32_t file_path_index;
  uint32_t id_index;
  int64_t creation_time;
  int64_t last_upload_attempt_time;
  int32_t upload_attempts;
  int32_t state;
  uint8_t attributes;
  uint8_t padding[7];
};
static_assert(sizeof(MetadataRecord) == 56, "a record is 56 bytes");

constexpr uint8_t kAttributeUploaded = 1;
constexpr uint8_t kAttributeUploadExplicitlyRequested = 2;

void AppendStringToTable(const std::string& text, std::string* table) {
  table->append(text);
  table->push_back('\0');
}

}  // namespace

// One record of a metadata file as read; strings_intact is false when its
// strings could not be read.
struct ParsedMetadataRecord {
  MetadataRecord record;
  bool strings_intact = false;
  std::string file_name;
  std::string id;
};

namespace {

enum class ParseResult { kComplete, kDamaged, kNewerVersion };

// Parses bytes as a metadata file, logging each kind of damage once.
ParseResult ParseMetadata(std::string_view bytes, std::vector<ParsedMetadataRecord>* records) {
  records->clear();
  if (bytes.empty()) return ParseResult::kComplete;
  MetadataHeader header;
  if (bytes.size() < sizeof(header)) {
    MB_LOG(ERROR) << "failed to read header";
    return ParseResult::kDamaged;
  }
  std::memcpy(&header, bytes.data(), sizeof(header));
  if (header.magic != Metadata::kMetadataFileMagic ||
      header.version != Metadata::kMetadataFileVersion) {
    MB_LOG(ERROR) << "unexpected header";
    return header.magic == Metadata::kMetadataFileMagic &&
                   header.version > Metadata::kMetadataFileVersion
               ? ParseResult::kNewerVersion
               : ParseResult::kDamaged;
  }
  const uint64_t records_size = uint64_t{header.num_records} * sizeof(MetadataRecord);
  if (records_size > std::numeric_limits<uint32_t>::max()) {
    MB_LOG(ERROR) << "record size out of range";
    return ParseResult::kDamaged;
  }
  if (header.num_records == 0) {
    // A file without records ends after its header.
    if (bytes.size() == sizeof(header)) return ParseResult::kComplete;
    MB_LOG(ERROR) << "unexpected string table layout";
    return ParseResult::kDamaged;
  }
  bool complete = true;
  const size_t body = bytes.size() - sizeof(header);
  const size_t available = std::min<uint64_t>(header.num_records, body / sizeof(MetadataRecord));
  if (available < header.num_records) {
    MB_LOG(ERROR) << "failed to read records";
    complete = false;
  }
  std::string_view table;
  if (bytes.size() > sizeof(header) + records_size)
    table = bytes.substr(sizeof(header) + records_size);
  if (table.empty() || table.back() != '\0') {
    MB_LOG(ERROR) << "bad string table";
    complete = false;
  }
  // A string is intact when it starts inside the table and its NUL is there.
  const auto string_at = [&table](uint32_t index, std::string* out) {
    if (index >= table.size()) return false;
    const size_t end = table.find('\0', index);
    if (end == std::string_view::npos) return false;
    out->assign(table.substr(index, end - index));
    return true;
  };
  bool logged_index = false;
  bool logged_name = false;
  records->resize(available);
  for (size_t i = 0; i < available; ++i) {
    ParsedMetadataRecord& parsed = (*records)[i];
    std::memcpy(&parsed.record, bytes.data() + sizeof(header) + i * sizeof(MetadataRecord),
                sizeof(MetadataRecord));
    if (!string_at(parsed.record.file_path_index, &parsed.file_name) ||
        !string_at(parsed.record.id_index, &parsed.id)) {
      if (!logged_index) MB_LOG(ERROR) << "invalid string table index";
      logged_index = true;
      complete = false;
      continue;
    }
    // The name must stay inside the reports folder: a crafted file could
    // otherwise make the database delete any file the user can.
    if (!IsPlainFileName(parsed.file_name)) {
      if (!logged_name) MB_LOG(ERROR) << "invalid report file name";
      logged_name = true;
      complete = false;
      continue;
    }
    parsed.strings_intact = true;
  }
  // Every writer lays the table out as each record's file name and id in
  // record order: anything else means the record count or the records are
  // not what was written (a smaller count still finds a NUL at the end).
  if (complete) {
    size_t expected = 0;
    for (const ParsedMetadataRecord& parsed : *records) {
      if (parsed.record.file_path_index != expected ||
          parsed.record.id_index != expected + parsed.file_name.size() + 1) {
        complete = false;
        break;
      }
      expected = parsed.record.id_index + parsed.id.size() + 1;
    }
    if (complete && expected != table.size()) complete = false;
    if (!complete) {
      MB_LOG(ERROR) << "unexpected string table layout";
      // Strings read from the wrong place may name another report's file.
      for (ParsedMetadataRecord& parsed : *records) parsed.strings_intact = false;
    }
  }
  return complete ? ParseResult::kComplete : ParseResult::kDamaged;
}

}  // namespace

std::unique_ptr<Metadata> Metadata::Create(const base::FilePath& metadata_file,
                                           const base::FilePath& report_dir,
                                           const base::FilePath& attachments_dir, Access access) {
  FileHandle file = files::CreateFile(
      metadata_file.value(), files::kGenericRead | files::kGenericWrite, files::kOpenAlways, 0);
  bool read_only = false;
  if (file == kInvalidFileHandle && access == Access::kRead) {
    // A database the user may read but not change (a read-only folder or
    // file system) can still be listed, under a shared lock.
    const uint32_t error = platform::GetLastError();
    if (error == EACCES || error == EROFS || error == EPERM) {
      file = files::CreateFile(metadata_file.value(), files::kGenericRead, files::kOpenExisting, 0);
      read_only = file != kInvalidFileHandle;
    }
  }
  if (file == kInvalidFileHandle) return nullptr;
  if (!files::LockFileEx(file, !read_only, false)) {
    MB_PLOG(ERROR) << "LockFileEx";
    files::CloseHandle(file);
    return nullptr;
  }
  std::unique_ptr<Metadata> metadata(
      new Metadata(file, metadata_file, report_dir, attachments_dir));
  metadata->read_only_ = read_only;
  if (metadata->Read() == ReadResult::kFailed) {
    // Nothing in memory may replace records that could not be read.
    metadata->dirty_ = false;
    return nullptr;
  }
  return metadata;
}

Metadata::Metadata(FileHandle handle, const base::FilePath& metadata_file,
                   const base::FilePath& report_dir, const base::FilePath& attachments_dir)
    : handle_(handle),
      backup_file_(metadata_file.value() + u"." + kBackupExtension),
      report_dir_(report_dir),
      attachments_dir_(attachments_dir) {}

Metadata::~Metadata() {
  Commit();
  if (!files::UnlockFileEx(handle_)) MB_PLOG(ERROR) << "UnlockFileEx";
  files::CloseHandle(handle_);
}

bool Metadata::Commit() {
  if (read_only_) return !dirty_;
  if (!dirty_) return true;
  dirty_ = false;
  return Write();
}

Metadata::ReadResult Metadata::Read() {
  const FileOffset file_size = LoggingSeekFile(handle_, 0, SEEK_END);
  if (file_size < 0) return ReadResult::kFailed;
  std::string bytes;
  if (file_size > 0) {
    if (LoggingSeekFile(handle_, 0, SEEK_SET) != 0) {
      MB_LOG(ERROR) << "failed to rewind to read";
      return ReadResult::kFailed;
    }
    // Header, records and string table are read apart. A short read of
    // bytes that the file's size says are there is an I/O failure; bytes
    // that are not there are damage, which the parse below reports.
    const uint64_t size = static_cast<uint64_t>(file_size);
    MetadataHeader header{};
    if (size >= sizeof(header)) {
      if (!LoggingReadFileExactly(handle_, &header, sizeof(header))) {
        MB_LOG(ERROR) << "failed to read header";
        return ReadResult::kFailed;
      }
      bytes.assign(reinterpret_cast<const char*>(&header), sizeof(header));
      const uint64_t records_size = uint64_t{header.num_records} * sizeof(MetadataRecord);
      const bool known = header.magic == kMetadataFileMagic && header.version == 1 &&
                         records_size <= std::numeric_limits<uint32_t>::max();
      if (known && header.num_records > 0) {
        const uint64_t readable =
            std::min<uint64_t>(records_size, (size - sizeof(header)) / sizeof(MetadataRecord) *
                                                 sizeof(MetadataRecord));
        std::string records(readable, '\0');
        if (readable > 0 && !LoggingReadFileExactly(handle_, records.data(), readable)) {
          MB_LOG(ERROR) << "failed to read records";
          return ReadResult::kFailed;
        }
        bytes += records;
        if (readable == records_size) {
          const std::string table = ReadRestOfFileAsString(handle_);
          if (table.size() != size - sizeof(header) - records_size) {
            MB_LOG(ERROR) << "bad string table";
            return ReadResult::kFailed;
          }
          bytes += table;
        }
      } else if (known && size > sizeof(header)) {
        // No records, yet more bytes: the count is wrong.
        bytes += ReadRestOfFileAsString(handle_);
      }
    } else {
      bytes = ReadRestOfFileAsString(handle_);
    }
  }
  std::vector<ParsedMetadataRecord> parsed;
  const ParseResult result = ParseMetadata(bytes, &parsed);
  if (result == ParseResult::kNewerVersion) return ReadResult::kFailed;
  // An empty file next to a backup is a rewrite that stopped at its start.
  if (result == ParseResult::kComplete && bytes.empty() && RestoreFromBackup())
    return ReadResult::kSuccess;
  if (result == ParseResult::kComplete && bytes.empty()) {
    // No index, yet report files: the index was emptied or deleted.
    UseRecords(parsed, false);
    ListUnindexedReportFiles();
    return ReadResult::kSuccess;
  }
  if (result == ParseResult::kComplete) {
    raw_ = std::move(bytes);
    // A backup is left only by a rewrite that did not finish; this file is
    // whole, so the backup is stale.
    if (!read_only_ &&
        files::GetFileAttributes(backup_file_.value()) != files::kInvalidFileAttributes)
      files::DeleteFile(backup_file_.value());
    UseRecords(parsed, false);
    return ReadResult::kSuccess;
  }
  // A rewrite that failed half-way left its previous content in the backup.
  if (RestoreFromBackup()) return ReadResult::kSuccess;
  raw_ = std::move(bytes);
  UseRecords(parsed, true);
  damaged_ = true;
  ListUnindexedReportFiles();
  return ReadResult::kCorrupt;
}

namespace {

// A new report's writer locks its file before the first byte and keeps the
// lock until it closes: an empty file or one locked elsewhere is a report
// being written, whose record comes when it is finished.
bool IsBeingWritten(const base::FilePath& path) {
  if (GetFileSize(path) == 0) return true;
  const FileHandle file =
      files::CreateFile(path.value(), files::kGenericRead, files::kOpenExisting, 0);
  if (file == kInvalidFileHandle) return false;
  const bool locked = files::LockFileEx(file, false, true);
  const bool locked_elsewhere = !locked && platform::GetLastError() == files::kErrorLockViolation;
  if (locked) files::UnlockFileEx(file);
  files::CloseHandle(file);
  return locked_elsewhere;
}

}  // namespace

void Metadata::ListUnindexedReportFiles() {
  DirectoryReader reader;
  if (!reader.Open(report_dir_)) return;
  std::vector<StoredReport> found;
  base::FilePath name;
  while (reader.NextFile(&name) == DirectoryReader::Result::kSuccess) {
    if (name.LastExtension() != std::u16string(u".") + kReportExtension) continue;
    UUID uuid;
    if (!uuid.ParseText(name.RemoveLastExtension().value())) continue;
    const base::FilePath path = report_dir_.Append(name.value());
    StoredReport* existing;
    if (FindSingleReport(uuid, &existing) == CrashReportDatabase::kOk) {
      // A record that names a file that is not there keeps its report.
      if (files::GetFileAttributes(existing->file_path.value()) == files::kInvalidFileAttributes &&
          IsRegularFile(path)) {
        existing->file_path = path;
      }
      continue;
    }
    timespec modified{};
    if (!IsRegularFile(path) || !FileModificationTime(path, &modified) || IsBeingWritten(path))
      continue;
    // What the file and its name tell: a report waiting for upload.
    StoredReport report;
    report.uuid = uuid;
    report.file_path = path;
    report.creation_date = modified.tv_sec;
    report.state = StoredReportState::kPending;
    report.total_size =
        GetFileSize(path) + GetDirectorySize(attachments_dir_.Append(uuid.ToWideText()));
    found.push_back(std::move(report));
  }
  if (found.empty()) return;
  std::sort(found.begin(), found.end(), [](const StoredReport& a, const StoredReport& b) {
    return a.creation_date != b.creation_date ? a.creation_date < b.creation_date
                                              : a.file_path.value() < b.file_path.value();
  });
  MB_LOG(ERROR) << "metadata damaged; listed " << found.size() << " report files again";
  damaged_ = true;
  for (StoredReport& report : found) reports_.push_back(std::move(report));
}

bool Metadata::RestoreFromBackup() {
  FileHandle backup =
      files::CreateFile(backup_file_.value(), files::kGenericRead, files::kOpenExisting, 0);
  if (backup == kInvalidFileHandle) return false;
  std::string bytes = ReadRestOfFileAsString(backup);
  files::CloseHandle(backup);
  std::vector<ParsedMetadataRecord> parsed;
  if (bytes.empty() || ParseMetadata(bytes, &parsed) != ParseResult::kComplete) return false;
  MB_LOG(ERROR) << "metadata damaged; restored " << parsed.size() << " records from "
                << backup_file_;
  raw_ = std::move(bytes);
  UseRecords(parsed, false);
  // The file itself is rewritten by this operation, whatever it changes.
  dirty_ = true;
  return true;
}

void Metadata::UseRecords(const std::vector<ParsedMetadataRecord>& parsed, bool salvage) {
  std::vector<StoredReport> reports;
  reports.reserve(parsed.size());
  size_t dropped = 0;
  for (const ParsedMetadataRecord& record : parsed) {
    base::FilePath file_path;
    std::string id;
    if (record.strings_intact) {
      file_path = report_dir_.Append(base::Utf8ToWideLossy(record.file_name));
      id = record.id;
    } else {
      // The strings are gone, but a report's file is always named after its
      // UUID: a record whose file is there is kept, without its server id.
      file_path = report_dir_.Append(record.record.uuid.ToWideText() + u".dmp");
      if (!IsRegularFile(file_path)) {
        ++dropped;
        continue;
      }
      MB_LOG(ERROR) << "metadata record " << base::Utf16ToUtf8Lossy(record.record.uuid.ToWideText())
                    << " kept without its id";
    }
    StoredReport report;
    report.uuid = record.record.uuid;
    report.file_path = file_path;
    report.id = id;
    report.creation_date = record.record.creation_time;
    report.uploaded = (record.record.attributes & kAttributeUploaded) != 0;
    report.last_upload_attempt_time = record.record.last_upload_attempt_time;
    report.upload_attempts = record.record.upload_attempts;
    report.upload_explicitly_requested =
        (record.record.attributes & kAttributeUploadExplicitlyRequested) != 0;
    report.state = static_cast<StoredReportState>(record.record.state);
    report.total_size = GetFileSize(report.file_path) +
                        GetDirectorySize(attachments_dir_.Append(record.record.uuid.ToWideText()));
    reports.push_back(std::move(report));
  }
  if (salvage) {
    MB_LOG(ERROR) << "metadata damaged; kept " << reports.size() << " records, dropped " << dropped;
  }
  reports_ = std::move(reports);
}

bool Metadata::Write() {
  std::vector<MetadataRecord> records;
  records.reserve(reports_.size());
  std::string string_table;
  for (const StoredReport& report : reports_) {
    if (report.file_path.ParentPath() != report_dir_) {
      MB_LOG(ERROR) << report.file_path << " expected to start with " << report_dir_;
      return false;
    }
    MetadataRecord record{};
    record.uuid = report.uuid;
    MB_CHECK_LE(string_table.size(), std::numeric_limits<uint32_t>::max());
    record.file_path_index = static_cast<uint32_t>(string_table.size());
    AppendStringToTable(base::Utf16ToUtf8Lossy(report.file_path.FinalComponent().value()),
                        &string_table);
    MB_CHECK_LE(string_table.size(), std::numeric_limits<uint32_t>::max());
    record.id_index = static_cast<uint32_t>(string_table.size());
    AppendStringToTable(report.id, &string_table);
    record.creation_time = report.creation_date;
    record.last_upload_attempt_time = report.last_upload_attempt_time;
    record.upload_attempts = report.upload_attempts;
    record.state = static_cast<int32_t>(report.state);
    record.attributes = static_cast<uint8_t>(
        (report.uploaded ? kAttributeUploaded : 0) |
        (report.upload_explicitly_requested ? kAttributeUploadExplicitlyRequested : 0));
    records.push_back(record);
  }
  MB_CHECK_LE(reports_.size(), std::numeric_limits<uint32_t>::max());
  MetadataHeader header;
  header.magic = kMetadataFileMagic;
  header.version = kMetadataFileVersion;
  header.num_records = static_cast<uint32_t>(reports_.size());
  header.padding = 0;
  std::string content(reinterpret_cast<const char*>(&header), sizeof(header));
  if (!records.empty()) {
    content.append(reinterpret_cast<const char*>(records.data()),
                   records.size() * sizeof(MetadataRecord));
    content.append(string_table);
  }

  // The file is rewritten in place, so that every process keeps locking the
  // same file; what it held first goes to the backup, from which the next
  // read restores it should this rewrite stop half-way (a full disk, a file
  // size limit). Without a backup nothing of the file is touched.
  if (!raw_.empty() && !WriteBackup()) return false;
  if (LoggingSeekFile(handle_, 0, SEEK_SET) != 0) {
    MB_LOG(ERROR) << "failed to rewind to write";
    return false;
  }
  if (!files::SetEndOfFile(handle_)) {
    MB_PLOG(ERROR) << "failed to truncate";
    return false;
  }
  if (!LoggingWriteFile(handle_, content.data(), sizeof(header))) {
    MB_LOG(ERROR) << "failed to write header";
    return false;
  }
  if (!records.empty()) {
    if (!LoggingWriteFile(handle_, content.data() + sizeof(header),
                          records.size() * sizeof(MetadataRecord))) {
      MB_LOG(ERROR) << "failed to write records";
      return false;
    }
    if (!LoggingWriteFile(handle_, string_table.data(), string_table.size())) {
      MB_LOG(ERROR) << "failed to write string table";
      return false;
    }
  }
  raw_ = std::move(content);
  if (!files::DeleteFile(backup_file_.value()) &&
      files::GetFileAttributes(backup_file_.value()) != files::kInvalidFileAttributes) {
    MB_PLOG(WARNING) << "DeleteFile " << backup_file_;
  }
  return true;
}

bool Metadata::WriteBackup() {
  FileHandle backup =
      files::CreateFile(backup_file_.value(), files::kGenericWrite, files::kCreateAlways, 0);
  if (backup == kInvalidFileHandle) {
    MB_PLOG(ERROR) << "CreateFile " << backup_file_;
    return false;
  }
  const bool written = LoggingWriteFile(backup, raw_.data(), raw_.size());
  files::CloseHandle(backup);
  if (!written) {
    MB_LOG(ERROR) << "failed to write " << backup_file_;
    files::DeleteFile(backup_file_.value());
    return false;
  }
  return true;
}

Metadata::OperationStatus Metadata::FindSingleReport(const UUID& uuid, StoredReport** report) {
  for (StoredReport& stored : reports_) {
    if (stored.uuid == uuid) {
      *report = &stored;
      return CrashReportDatabase::kOk;
    }
  }
  return CrashReportDatabase::kReportNotFound;
}

Metadata::OperationStatus Metadata::VerifyReportAnyState(const StoredReport& report) {
  const uint32_t attributes = files::GetFileAttributes(report.file_path.value());
  if (attributes == files::kInvalidFileAttributes) return CrashReportDatabase::kReportNotFound;
  if (attributes & files::kAttributeDirectory) return CrashReportDatabase::kFileSystemError;
  return CrashReportDatabase::kOk;
}

Metadata::OperationStatus Metadata::VerifyReport(const StoredReport& report,
                                                 StoredReportState desired) {
  if (report.state == desired) return VerifyReportAnyState(report);
  return report.state == StoredReportState::kUploading ? CrashReportDatabase::kBusy
                                                       : CrashReportDatabase::kReportNotFound;
}

Metadata::OperationStatus Metadata::FindVerifiedReport(const UUID& uuid, StoredReportState desired,
                                                       StoredReport** report) {
  OperationStatus status = FindSingleReport(uuid, report);
  if (status != CrashReportDatabase::kOk) return status;
  return VerifyReport(**report, desired);
}

void Metadata::FindReports(StoredReportState state,
                           std::vector<CrashReportDatabase::Report>* reports) {
  for (const StoredReport& report : reports_) {
    if (report.state == state && VerifyReportAnyState(report) == CrashReportDatabase::kOk) {
      reports->push_back(report);
    }
  }
}

void Metadata::AddNewRecord(const StoredReport& report) {
  dirty_ = true;
  // A report being written when a damaged index was rebuilt is listed
  // already; its commit takes that record over.
  StoredReport* existing;
  if (FindSingleReport(report.uuid, &existing) == CrashReportDatabase::kOk) {
    *existing = report;
    return;
  }
  reports_.push_back(report);
}

}  // namespace crashkit
