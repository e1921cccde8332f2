#include "crashkit/client/metadata.h"

#include <bit>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "crashkit/util/filesystem.h"
#include "minibase/base/logging.h"
#include "minibase/base/utf_conversions.h"
#include "platform/files/files.h"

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

std::unique_ptr<Metadata> Metadata::Create(const base::FilePath& metadata_file,
                                           const base::FilePath& report_dir,
                                           const base::FilePath& attachments_dir) {
  FileHandle file = files::CreateFile(
      metadata_file.value(), files::kGenericRead | files::kGenericWrite, files::kOpenAlways, 0);
  if (file == kInvalidFileHandle) return nullptr;
  if (!files::LockFileEx(file, true, false)) {
    MB_PLOG(ERROR) << "LockFileEx";
    files::CloseHandle(file);
    return nullptr;
  }
  std::unique_ptr<Metadata> metadata(new Metadata(file, report_dir, attachments_dir));
  if (metadata->Read() == ReadResult::kFailed) {
    // Nothing in memory may replace records that could not be read.
    metadata->dirty_ = false;
    return nullptr;
  }
  return metadata;
}

Metadata::Metadata(FileHandle handle, const base::FilePath& report_dir,
                   const base::FilePath& attachments_dir)
    : handle_(handle), report_dir_(report_dir), attachments_dir_(attachments_dir) {}

Metadata::~Metadata() {
  if (dirty_) Write();
  if (!files::UnlockFileEx(handle_)) MB_PLOG(ERROR) << "UnlockFileEx";
  files::CloseHandle(handle_);
}

Metadata::ReadResult Metadata::Read() {
  const FileOffset file_size = LoggingSeekFile(handle_, 0, SEEK_END);
  if (file_size < 0) return ReadResult::kFailed;
  if (file_size == 0) return ReadResult::kSuccess;
  if (LoggingSeekFile(handle_, 0, SEEK_SET) != 0) {
    MB_LOG(ERROR) << "failed to rewind to read";
    return ReadResult::kFailed;
  }
  // A short read of bytes that the file's size says are there is an I/O
  // failure; bytes that are not there mean a damaged file.
  const auto failure = [file_size](uint64_t needed) {
    return static_cast<uint64_t>(file_size) >= needed ? ReadResult::kFailed : ReadResult::kCorrupt;
  };
  MetadataHeader header;
  if (!LoggingReadFileExactly(handle_, &header, sizeof(header))) {
    MB_LOG(ERROR) << "failed to read header";
    return failure(sizeof(header));
  }
  if (header.magic != kMetadataFileMagic || header.version != kMetadataFileVersion) {
    MB_LOG(ERROR) << "unexpected header";
    return header.magic == kMetadataFileMagic && header.version > kMetadataFileVersion
               ? ReadResult::kFailed
               : ReadResult::kCorrupt;
  }
  const uint64_t records_size = uint64_t{header.num_records} * sizeof(MetadataRecord);
  if (records_size > std::numeric_limits<uint32_t>::max()) {
    MB_LOG(ERROR) << "record size out of range";
    return ReadResult::kCorrupt;
  }
  if (header.num_records == 0) return ReadResult::kSuccess;
  // A count the file cannot hold is damage, found before a buffer of up to
  // 4 GiB is made for it.
  if (static_cast<uint64_t>(file_size) < sizeof(header) + records_size) {
    MB_LOG(ERROR) << "failed to read records";
    return ReadResult::kCorrupt;
  }
  std::vector<MetadataRecord> records(header.num_records);
  if (!LoggingReadFileExactly(handle_, records.data(), records_size)) {
    MB_LOG(ERROR) << "failed to read records";
    return failure(sizeof(header) + records_size);
  }
  const std::string string_table = ReadRestOfFileAsString(handle_);
  if (string_table.empty() || string_table.back() != '\0') {
    MB_LOG(ERROR) << "bad string table";
    return string_table.empty() ? failure(sizeof(header) + records_size + 1) : ReadResult::kCorrupt;
  }
  std::vector<StoredReport> reports;
  reports.reserve(records.size());
  for (const MetadataRecord& record : records) {
    if (record.file_path_index >= string_table.size() || record.id_index >= string_table.size()) {
      MB_LOG(ERROR) << "invalid string table index";
      return ReadResult::kCorrupt;
    }
    const std::string file_name(string_table.c_str() + record.file_path_index);
    // The name must stay inside the reports folder: a crafted file could
    // otherwise make the database delete any file the user can.
    if (!IsPlainFileName(file_name)) {
      MB_LOG(ERROR) << "invalid report file name";
      return ReadResult::kCorrupt;
    }
    StoredReport report;
    report.uuid = record.uuid;
    report.file_path = report_dir_.Append(base::Utf8ToWideLossy(file_name));
    report.id = string_table.c_str() + record.id_index;
    report.creation_date = record.creation_time;
    report.uploaded = (record.attributes & kAttributeUploaded) != 0;
    report.last_upload_attempt_time = record.last_upload_attempt_time;
    report.upload_attempts = record.upload_attempts;
    report.upload_explicitly_requested =
        (record.attributes & kAttributeUploadExplicitlyRequested) != 0;
    report.state = static_cast<StoredReportState>(record.state);
    report.total_size = GetFileSize(report.file_path) +
                        GetDirectorySize(attachments_dir_.Append(record.uuid.ToWideText()));
    reports.push_back(std::move(report));
  }
  reports_ = std::move(reports);
  return ReadResult::kSuccess;
}

void Metadata::Write() {
  std::vector<MetadataRecord> records;
  records.reserve(reports_.size());
  std::string string_table;
  for (const StoredReport& report : reports_) {
    if (report.file_path.ParentPath() != report_dir_) {
      MB_LOG(ERROR) << report.file_path << " expected to start with " << report_dir_;
      return;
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
  if (LoggingSeekFile(handle_, 0, SEEK_SET) != 0) {
    MB_LOG(ERROR) << "failed to rewind to write";
    return;
  }
  if (!files::SetEndOfFile(handle_)) {
    MB_PLOG(ERROR) << "failed to truncate";
    return;
  }
  MB_CHECK_LE(reports_.size(), std::numeric_limits<uint32_t>::max());
  MetadataHeader header;
  header.magic = kMetadataFileMagic;
  header.version = kMetadataFileVersion;
  header.num_records = static_cast<uint32_t>(reports_.size());
  header.padding = 0;
  if (!LoggingWriteFile(handle_, &header, sizeof(header))) {
    MB_LOG(ERROR) << "failed to write header";
    return;
  }
  if (records.empty()) return;
  if (!LoggingWriteFile(handle_, records.data(), records.size() * sizeof(MetadataRecord))) {
    MB_LOG(ERROR) << "failed to write records";
    return;
  }
  if (!LoggingWriteFile(handle_, string_table.data(), string_table.size())) {
    MB_LOG(ERROR) << "failed to write string table";
    return;
  }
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
  reports_.push_back(report);
  dirty_ = true;
}

}  // namespace crashkit
