// The one crash handler object of a process, behind the library's exports.
// It owns the connection to the out-of-process handler program and the
// crash-report database, keeps the annotations, the stack-trace text and
// the extra memory ranges in the fixed forms the handler program reads out
// of this process's memory, and reports the database's state. It has no
// lock of its own: the exports call it under their global mutex (start and
// attach excepted).
#ifndef CRASH_REPORT_CRASH_HANDLER_H_
#define CRASH_REPORT_CRASH_HANDLER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "keel/container/flat_hash_map.h"
#include "keel/status/statusor.h"

namespace crash_reporter {

struct DatabaseStats {
  int32_t pending = 0;
  int32_t uploaded = 0;
  int32_t skipped = 0;
};

struct UploadCount {
  int32_t uploaded = 0;
  int32_t not_uploaded = 0;
};

class CrashHandler {
 public:
  virtual ~CrashHandler() = default;

  // Opens or creates the database, enables uploads and starts the handler
  // program; true when it runs and answered.
  virtual bool StartHandler() = 0;
  // Registers with a handler program that already serves pipe_name.
  virtual bool AttachExistingHandler(std::u16string_view pipe_name) = 0;
  // Sets a run-time annotation (key and value cut to 255 bytes each); a
  // 65th key is dropped.
  virtual void UpdateAnnotation(std::string_view key, std::string_view value) = 0;
  // Replaces the "exception_info" text (at most 16,384 bytes kept).
  virtual void UpdateStackTraces(std::string_view text) = 0;
  // Empty before a start or attach.
  virtual std::u16string GetIpcPipeName() = 0;
  // The database's client id as lower-case text; empty when it cannot be
  // read.
  virtual std::string GetClientId() = 0;
  virtual bool AddMemoryRange(const char* base, size_t size) = 0;
  virtual bool RemoveMemoryRange(const char* base, size_t size) = 0;
  // The start annotations with the run-time ones over them.
  virtual keel::flat_hash_map<std::string, std::string> GetAnnotations() = 0;
  virtual keel::StatusOr<DatabaseStats> DumpStatus() = 0;
  virtual bool RegisterWerModule(std::u16string path) = 0;
};

// A handler whose database is database_folder + "\Crashkit" (an empty
// folder stays empty) and whose "ver" annotation is version, or "debug".
std::unique_ptr<CrashHandler> MakeCrashHandler(
    std::u16string_view database_folder, std::string_view version,
    const keel::flat_hash_map<std::string, std::string>& annotations,
    std::vector<std::u16string> attachments);

// The text in UTF-8, or "[failed]" when it is not well-formed UTF-16 (for
// log lines that show a path or name).
std::string Utf8OrFailed(std::u16string_view text);

// The address where crash reports are uploaded: an https address ending in
// /cr/report. SENTREL_CRASH_UPLOAD_URL replaces the built-in one when it
// starts with "https://".
std::string CrashUploadUrl();
extern const char kCrashUploadUrl[];

}  // namespace crash_reporter

#endif  // CRASH_REPORT_CRASH_HANDLER_H_
