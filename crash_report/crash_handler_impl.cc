/*
 * Connects the process to an out-of-process handler program and maintains the data which that
 * program reads from this process's memory. Start annotations are passed along at launch, while
 * run-time annotations and extra memory ranges sit in member tables whose addresses are published
 * in the crash information record when they change. The stack-trace text is different: it lives in
 * one static buffer shared by all handler objects. The report database is opened on first need and
 * then kept. Starting the handler may create it, whereas asking for the client id or the status
 * only opens an existing one.
 */
#include "crash_report/crash_handler_impl.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>

#include "keel/status/status.h"
#include "keel/strings/str_cat.h"
#include "keel/time/time.h"
#include "minibase/base/logging.h"
#include "minibase/base/utf_conversions.h"
#include "platform/crash/folders.h"
#include "platform/files/files.h"
#include "platform/process/process.h"

namespace crash_reporter {
namespace {

// One byte of the field is reserved for the terminating NUL, which gives 255 usable bytes. The
// same limit is applied to values.
constexpr size_t kMaxAnnotationText = crashkit::SimpleAnnotationTable::kKeySize - 1;

// Static storage gives the text an address that stays valid for the whole process, even after a
// handler object is destroyed.
char g_exception_info_buffer[kStackTraceBufferSize];

// The time is shown in the machine's local zone together with its UTC offset, so a log line
// remains unambiguous elsewhere.
std::string FormatReportTime(int64_t seconds) {
  return keel::FormatTime("%Y-%m-%d%ET%H:%M:%E*S%Ez", keel::FromTimeT(static_cast<time_t>(seconds)),
                          keel::LocalTimeZone());
}

}  // namespace

std::string Utf8OrFailed(std::u16string_view text) {
  std::optional<std::string> converted = TryWideToUtf8(text);
  return converted ? *converted : std::string("[failed]");
}

const char kCrashUploadUrl[] = "https://crash-reports.morvane.example/cr/report";

std::string CrashUploadUrl() {
  const char* setting = getenv("SENTREL_CRASH_UPLOAD_URL");
  // An empty variable counts as unset and falls back without a warning.
  if (setting == nullptr || setting[0] == '\0') return kCrashUploadUrl;
  if (strncmp(setting, "https://", 8) == 0) return setting;
  // The value is not echoed: an address may carry credentials.
  MB_LOG(WARNING) << "Ignoring SENTREL_CRASH_UPLOAD_URL (not an https:// address); uploading to "
                  << kCrashUploadUrl;
  return kCrashUploadUrl;
}

// The annotation is built on the first call and the same object is returned afterwards. It refers
// to the static buffer, so neither can outlive the other while the process runs.
crashkit::Annotation& ExceptionInfoAnnotation() {
  static crashkit::Annotation annotation(crashkit::Annotation::kTypeString, "exception_info",
                                         g_exception_info_buffer);
  return annotation;
}

void SetKeyValue(crashkit::SimpleAnnotationTable* table, std::string_view key,
                 std::string_view value) {
  // A NUL in the first key byte marks a free entry, so a key that starts with one would be stored
  // and then look unused.
  if (key.empty() || key[0] == '\0') return;
  // Keys are compared on the form they are stored in, so a long key finds
  // its own entry again.
  const size_t key_length = std::min(key.size(), kMaxAnnotationText);
  crashkit::SimpleAnnotationTable::Entry* entry = nullptr;
  // The whole table is searched for the key before a free entry is considered, so an update reuses
  // its entry and does not create a second one.
  for (auto& candidate : table->entries) {
    // The NUL test at key_length rejects longer keys that merely begin the same way. For "ver" the
    // length is 3, and a stored "version" has 's' at index 3, so it does not match.
    if (candidate.key[0] != '\0' && candidate.key[key_length] == '\0' &&
        memcmp(candidate.key, key.data(), key_length) == 0) {
      entry = &candidate;
      break;
    }
  }
  if (entry == nullptr) {
    for (auto& candidate : table->entries) {
      if (candidate.key[0] == '\0') {
        entry = &candidate;
        break;
      }
    }
    if (entry == nullptr) return;
    memcpy(entry->key, key.data(), key_length);
    entry->key[key_length] = '\0';
  }
  const size_t value_length = std::min(value.size(), kMaxAnnotationText);
  // The value is overwritten in place and bytes behind the new NUL remain. Storing "abc" over
  // "longvalue" leaves "value" after the terminator, so readers must stop at the first NUL.
  memcpy(entry->value, value.data(), value_length);
  entry->value[value_length] = '\0';
}

// The meaning of not_uploaded depends on the list passed in: DumpStatus reads it as skipped for
// completed reports and as pending for pending ones. An empty list gives zero for both counts.
UploadCount DumpReports(const std::vector<crashkit::CrashReportDatabase::Report>& reports) {
  UploadCount count;
  std::string text;
  for (const auto& report : reports) {
    keel::StrAppend(&text, "\nDump: ", Utf8OrFailed(report.file_path.value()), "\n");
    keel::StrAppend(&text, "Crash server ID: ", report.id, "\n");
    keel::StrAppend(&text, "Creation time: ", FormatReportTime(report.creation_date), "\n");
    keel::StrAppend(&text, "Uploaded: ", report.uploaded ? "true" : "false", "\n");
    // A report never tried has no time of its last try, not the epoch.
    keel::StrAppend(&text, "Last upload attempt: ",
                    report.last_upload_attempt_time == 0
                        ? std::string("never")
                        : FormatReportTime(report.last_upload_attempt_time),
                    "\n");
    keel::StrAppend(&text, "Upload attempts: ", report.upload_attempts, "\n");
    if (report.uploaded) {
      ++count.uploaded;
    } else {
      ++count.not_uploaded;
    }
  }
  MB_LOG(INFO) << text;
  return count;
}

void DumpWithoutCrashHere() {
  crashkit::CONTEXT context;
  // The context is captured in this function, whose stack frame is still live while the request
  // below is made.
  CaptureCurrentContext(&context);
  crashkit::CrashkitClient::DumpWithoutCrash(context);
}

base::FilePath GetDllPath() {
  std::u16string module;
  // Looking up the address of this very function finds the module that contains this code. In a
  // shared library that is the library's own file, not the program that loaded it.
  if (!platform::crash::GetModuleFileNameForAddress(reinterpret_cast<const void*>(&GetDllPath),
                                                    &module)) {
    MB_PLOG(ERROR) << "Failed to get module file name for crash reporting DLL";
    return base::FilePath().ParentPath();
  }
  return base::FilePath(module).ParentPath();
}

std::unique_ptr<CrashHandler> MakeCrashHandler(
    std::u16string_view database_folder, std::string_view version,
    const keel::flat_hash_map<std::string, std::string>& annotations,
    std::vector<std::u16string> attachments) {
  std::u16string path(database_folder);
  if (!path.empty()) path = base::FilePath(path).Append(u"Crashkit").value();
  if (version.empty()) version = "debug";
  return std::make_unique<CrashHandlerImpl>(base::FilePath(path), version, annotations,
                                            std::move(attachments));
}

CrashHandlerImpl::CrashHandlerImpl(const base::FilePath& database_path, std::string_view version,
                                   const keel::flat_hash_map<std::string, std::string>& annotations,
                                   std::vector<std::u16string> attachments)
    : database_path_(database_path),
      annotations_(annotations),
      attachments_(std::move(attachments)) {
  // These are assigned after the caller's map has been copied, so they replace any "prod" or "ver"
  // entries it contained.
  annotations_["prod"] = "Morvane";
  annotations_["ver"] = std::string(version);
}

CrashHandlerImpl::~CrashHandlerImpl() {
  // The handler program must not follow the record into freed memory.
  crashkit::CrashkitInfo* info = crashkit::CrashkitInfo::Get();
  // The record is cleared only if it still points at this object's table. If another handler
  // object has published its own since, that one must stay registered.
  if (info->simple_annotations == reinterpret_cast<uint64_t>(&simple_annotations_))
    info->set_simple_annotations(nullptr);
  if (info->extra_memory_ranges == reinterpret_cast<uint64_t>(&extra_memory_ranges_))
    info->set_extra_memory_ranges(nullptr);
}

// The first successful open wins, and create is ignored from then on. A failure leaves database_
// null, so a later call tries again: GetClientId may fail on a missing database, and StartHandler
// can still create it afterwards.
bool CrashHandlerImpl::InitDatabase(bool create) {
  if (database_) return true;
  MB_LOG(INFO) << "Initializing crash reporting DB at \"" << Utf8OrFailed(database_path_.value())
               << "\".";
  database_ = create ? crashkit::CrashReportDatabase::OpenOrCreate(database_path_)
                     : crashkit::CrashReportDatabase::OpenExisting(database_path_);
  if (!database_) {
    MB_LOG(ERROR) << "Could not initialize crash reporting DB, create=" << (create ? 1 : 0);
    return false;
  }
  return true;
}

bool CrashHandlerImpl::StartHandler() {
  crashkit::Settings* settings = nullptr;
  // The order of the conditions matters: database_ is dereferenced only once InitDatabase has
  // succeeded, and settings is set before anything below uses it.
  if (!InitDatabase(true) || (settings = database_->GetSettings()) == nullptr) {
    MB_LOG(ERROR) << "Could not open crashkit settings";
    return false;
  }
  settings->SetUploadsEnabled(true);
  // A hash map has no dependable order, so the sorted copy hands the annotations over in the same
  // order at each start. Run-time annotations are not part of it.
  const std::map<std::string, std::string> ordered(annotations_.begin(), annotations_.end());
  // In native form: the program is started by that exact path.
  const base::FilePath handler(base::Utf8ToUtf16Lossy(platform::files::NativePath(
      GetDllPath().Append(platform::process::ProgramFileName(kHandlerProgramName)).value())));
  // This open serves only the log, to tell a missing program file from other launch failures. The
  // start is attempted either way, and its result decides the return value.
  const platform::files::Handle probe = platform::files::CreateFile(
      handler.value(), platform::files::kGenericRead, platform::files::kOpenExisting, 0);
  if (probe == platform::files::kInvalidHandle) {
    MB_LOG(ERROR) << "Can't find crash handler " << Utf8OrFailed(handler.value());
  } else {
    platform::files::CloseHandle(probe);
  }
  std::vector<base::FilePath> attachments;
  attachments.reserve(attachments_.size());
  for (const std::u16string& attachment : attachments_) attachments.emplace_back(attachment);
  const bool started = client_.StartHandler(
      handler, database_path_, base::FilePath(), CrashUploadUrl(), ordered, {"--no-rate-limit"},
      /*restartable=*/true, /*asynchronous_start=*/false, attachments);
  if (!started) MB_LOG(ERROR) << "Failed to start crash handler process.";
  return started;
}

// This path opens no database and sends no start annotations. GetClientId and DumpStatus open the
// database themselves when they are called later.
bool CrashHandlerImpl::AttachExistingHandler(std::u16string_view pipe_name) {
  MB_LOG(INFO) << "AttachExistingHandler is called. Pipe name: " << Utf8OrFailed(pipe_name);
  const bool attached = client_.AttachToHandler(pipe_name);
  if (!attached) MB_LOG(ERROR) << "Failed attaching to existing crash handler.";
  return attached;
}

void CrashHandlerImpl::UpdateAnnotation(std::string_view key, std::string_view value) {
  SetKeyValue(&simple_annotations_, std::string(key), std::string(value));
  // The record does not carry this table until the first update. Publishing the same address again
  // on later updates changes nothing.
  crashkit::CrashkitInfo::Get()->set_simple_annotations(&simple_annotations_);
}

void CrashHandlerImpl::UpdateStackTraces(std::string_view text) {
  crashkit::AnnotationList::Get();
  // Fills the rest of the buffer with NUL bytes; a full buffer has none.
  const size_t length = std::min(text.size(), kStackTraceBufferSize);
  memcpy(g_exception_info_buffer, text.data(), length);
  // Clearing the tail keeps the end of a longer earlier text from surviving. A 100-byte text after
  // one of 5,000 bytes clears the remaining 16,284 bytes.
  memset(g_exception_info_buffer + length, 0, kStackTraceBufferSize - length);
  // The size is updated after the bytes, so a larger size is never announced before the text it
  // covers is in place.
  ExceptionInfoAnnotation().SetSize(static_cast<uint32_t>(length));
}

std::u16string CrashHandlerImpl::GetIpcPipeName() { return client_.GetHandlerPipeName(); }

std::string CrashHandlerImpl::GetClientId() {
  crashkit::Settings* settings = nullptr;
  crashkit::UUID client_id;
  // Each step depends on the one before it, and any failure ends in the same log line and an empty
  // string. The database is not created here, so there is no id until one exists.
  if (!InitDatabase(false) || (settings = database_->GetSettings()) == nullptr ||
      !settings->GetClientId(&client_id)) {
    MB_LOG(ERROR) << "Can't get client ID";
    return std::string();
  }
  return client_id.ToText();
}

bool CrashHandlerImpl::AddMemoryRange(const char* base, size_t size) {
  crashkit::CrashkitInfo* info = crashkit::CrashkitInfo::Get();
  if (info == nullptr) {
    MB_LOG(ERROR) << "Failed to add memory region to crash reporter: could not "
                     "retrieve crashkit info.";
    return false;
  }
  // An empty range would look like a free entry.
  if (base == nullptr || size == 0) {
    MB_LOG(ERROR) << "Failed to insert memory region, the range is empty.";
    return false;
  }
  // The first free entry is taken, including one released by RemoveMemoryRange. Duplicates are not
  // detected: adding the same range twice uses two of the 64 entries and takes two removals to
  // undo.
  for (auto& entry : extra_memory_ranges_.entries) {
    if (entry.base == 0 && entry.size == 0) {
      entry.base = reinterpret_cast<uint64_t>(base);
      entry.size = size;
      info->set_extra_memory_ranges(&extra_memory_ranges_);
      return true;
    }
  }
  MB_LOG(ERROR) << "no space available to insert range";
  MB_LOG(ERROR) << "Failed to insert memory region, bag is likely full.";
  return false;
}

bool CrashHandlerImpl::RemoveMemoryRange(const char* base, size_t size) {
  crashkit::CrashkitInfo* info = crashkit::CrashkitInfo::Get();
  if (info == nullptr) {
    MB_LOG(ERROR) << "Failed to remove memory region from crash reporter: could "
                     "not retrieve crashkit info.";
    return false;
  }
  // Free entries hold zero for both fields, so without this check a null, zero-sized range would
  // match one and be reported as removed.
  if (base != nullptr && size != 0) {
    const uint64_t address = reinterpret_cast<uint64_t>(base);
    for (auto& entry : extra_memory_ranges_.entries) {
      // Both base and size must equal those given to AddMemoryRange. A part of a stored range is
      // not found, and ranges are never split.
      if (entry.base == address && entry.size == size) {
        // Zeroing both fields is what makes the entry free again for AddMemoryRange.
        entry.base = 0;
        entry.size = 0;
        info->set_extra_memory_ranges(&extra_memory_ranges_);
        return true;
      }
    }
  }
  MB_LOG(ERROR) << "did not find range to remove";
  MB_LOG(ERROR) << "Failed to remove memory region, range not found.";
  return false;
}

keel::flat_hash_map<std::string, std::string> CrashHandlerImpl::GetAnnotations() {
  keel::flat_hash_map<std::string, std::string> result = annotations_;
  for (const auto& entry : simple_annotations_.entries) {
    if (entry.key[0] == '\0') continue;
    // Assigning through the index lets a run-time value replace a start annotation of the same
    // name. strnlen keeps the read inside the fixed-size field.
    result[std::string(entry.key, strnlen(entry.key, sizeof(entry.key)))] =
        std::string(entry.value, strnlen(entry.value, sizeof(entry.value)));
  }
  return result;
}

// Both lists must be read for a result, and failure on either returns an error without partial
// numbers. Five completed reports, three of them uploaded, and two pending ones not uploaded give
// uploaded 3, skipped 2 and pending 2.
keel::StatusOr<DatabaseStats> CrashHandlerImpl::DumpStatus() {
  if (!InitDatabase(false)) return keel::FailedPreconditionError("Crashkit database is missing");
  MB_LOG(INFO) << "*** Completed (uploaded or skipped) reports";
  std::vector<crashkit::CrashReportDatabase::Report> completed_reports;
  const auto completed_status = database_->GetCompletedReports(&completed_reports);
  if (completed_status != crashkit::CrashReportDatabase::kOk) {
    MB_LOG(ERROR) << "Can't read completed reports: " << completed_status;
    return keel::InternalError("Can't read completed reports");
  }
  const UploadCount completed = DumpReports(completed_reports);
  MB_LOG(INFO) << "*** Pending reports";
  std::vector<crashkit::CrashReportDatabase::Report> pending_reports;
  const auto pending_status = database_->GetPendingReports(&pending_reports);
  if (pending_status != crashkit::CrashReportDatabase::kOk) {
    MB_LOG(ERROR) << "Can't read pending reports: " << pending_status;
    return keel::InternalError("Can't read pending reports");
  }
  const UploadCount pending = DumpReports(pending_reports);
  // Such reports are logged but enter none of the returned counts, because pending takes only the
  // ones not uploaded.
  if (pending.uploaded > 0)
    MB_LOG(ERROR) << "Found " << pending.uploaded << " uploaded reports in pending list";
  DatabaseStats stats;
  stats.pending = pending.not_uploaded;
  stats.uploaded = completed.uploaded;
  stats.skipped = completed.not_uploaded;
  return stats;
}

bool CrashHandlerImpl::RegisterWerModule(std::u16string path) {
  return client_.RegisterWerModule(path);
}

}  // namespace crash_reporter
