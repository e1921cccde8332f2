// The crash handler object (see crash_handler.h) and the pieces of it that
// are worth reaching on their own: the annotation table update, the report
// listing and the library's own folder.
#ifndef CRASH_REPORT_CRASH_HANDLER_IMPL_H_
#define CRASH_REPORT_CRASH_HANDLER_IMPL_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "crash_report/crash_handler.h"
#include "crashkit/client/crash_report_database.h"
#include "crashkit/client/crashkit_client.h"
#include "crashkit/client/process_records.h"
#include "crashkit/client/registration_protocol.h"
#include "minibase/base/file_path.h"

namespace crash_reporter {

class CrashHandlerImpl : public CrashHandler {
 public:
  using RangeBag = crashkit::TSimpleAddressRangeBag<64>;

  CrashHandlerImpl(const base::FilePath& database_path, std::string_view version,
                   const keel::flat_hash_map<std::string, std::string>& annotations,
                   std::vector<std::u16string> attachments);
  CrashHandlerImpl(const CrashHandlerImpl&) = delete;
  CrashHandlerImpl& operator=(const CrashHandlerImpl&) = delete;
  ~CrashHandlerImpl() override;

  bool StartHandler() override;
  bool AttachExistingHandler(std::u16string_view pipe_name) override;
  void UpdateAnnotation(std::string_view key, std::string_view value) override;
  void UpdateStackTraces(std::string_view text) override;
  std::u16string GetIpcPipeName() override;
  std::string GetClientId() override;
  bool AddMemoryRange(const char* base, size_t size) override;
  bool RemoveMemoryRange(const char* base, size_t size) override;
  keel::flat_hash_map<std::string, std::string> GetAnnotations() override;
  keel::StatusOr<DatabaseStats> DumpStatus() override;
  bool RegisterWerModule(std::u16string path) override;

  const RangeBag& extra_memory_ranges() const { return extra_memory_ranges_; }
  // The table whose address the crash information record carries.
  const crashkit::SimpleAnnotationTable* SimpleAnnotationsForTesting() const {
    return &simple_annotations_;
  }

 private:
  bool InitDatabase(bool create);

  base::FilePath database_path_;
  crashkit::CrashkitClient client_;
  std::unique_ptr<crashkit::CrashReportDatabase> database_;
  // Fixed addresses: the handler program reads both out of this process.
  RangeBag extra_memory_ranges_ = {};
  keel::flat_hash_map<std::string, std::string> annotations_;
  std::vector<std::u16string> attachments_;
  crashkit::SimpleAnnotationTable simple_annotations_ = {};
};

// Stores key = value in the table: an empty key changes nothing; a key
// matches the entry that holds its first 255 bytes; a new key takes the
// first free entry, or is dropped when none is free; the value is cut to
// 255 bytes.
void SetKeyValue(crashkit::SimpleAnnotationTable* table, std::string_view key,
                 std::string_view value);

// Logs the reports as one INFO text and counts the uploaded ones.
UploadCount DumpReports(const std::vector<crashkit::CrashReportDatabase::Report>& reports);

// Asks the handler program for a report of the calling thread as it is
// now.
void DumpWithoutCrashHere();

// The folder that holds this library; "." when it cannot be found.
base::FilePath GetDllPath();

// The "exception_info" annotation and its 16,384-byte value buffer.
crashkit::Annotation& ExceptionInfoAnnotation();
inline constexpr size_t kStackTraceBufferSize = 16384;

// The handler program's name; its file next to the library is
// platform::process::ProgramFileName of it.
inline constexpr char16_t kHandlerProgramName[] = u"crashkit_handler";

}  // namespace crash_reporter

#endif  // CRASH_REPORT_CRASH_HANDLER_IMPL_H_
