// Reading a crash report file: the minidump streams that matter to an
// engineer (system, exception, threads with their contexts and stack
// ranges, modules with build ids, memory ranges) and the report stream of
// this system (report_stream.h). Every offset and size is checked against
// the file; a stream that does not parse is noted in `problems` and left
// out, so a damaged report still shows what it has. A crafted file cannot
// make the reader work or allocate much more than its own size: each stream
// type is read once (the first entry of the directory), and what the
// reader decodes stays within kDecodedBytesPerFileByte times the file's
// size plus kDecodedBytesSlack, past which the rest of a list is left out
// with a problem. Plain data, no shared state.
#ifndef CRASHKIT_MINIDUMP_REPORT_READER_H_
#define CRASHKIT_MINIDUMP_REPORT_READER_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crashkit/client/capture_context.h"
#include "crashkit/minidump/minidump_format.h"
#include "crashkit/minidump/report_stream.h"

namespace crashkit::minidump {

struct DumpThread {
  uint32_t thread_id = 0;
  uint64_t stack_start = 0;
  uint32_t stack_size = 0;
  bool has_context = false;
  crashkit::CONTEXT context = {};
};

struct DumpModule {
  uint64_t base = 0;
  uint32_t size = 0;
  std::string name;      // the file path, UTF-8
  std::string build_id;  // lower-case hexadecimal; empty when the module has none
};

struct DumpMemory {
  uint64_t start = 0;
  uint32_t size = 0;
  std::string head;  // its first bytes, at most kMemoryHeadBytes
};
inline constexpr size_t kMemoryHeadBytes = 64;

inline constexpr size_t kDecodedBytesPerFileByte = 4;
inline constexpr size_t kDecodedBytesSlack = 1 << 20;
// More problems than this are counted in one last line.
inline constexpr size_t kMaxProblems = 64;

struct Report {
  uint16_t processor_architecture = 0;
  uint32_t platform_id = 0;
  std::string system_version;  // the system's own description
  uint32_t process_id = 0;
  bool has_exception = false;
  uint32_t exception_thread_id = 0;
  minidump::Exception exception = {};
  // The context the exception left (a system's dump writer lists the
  // crashing thread where its handler stood).
  bool has_exception_context = false;
  crashkit::CONTEXT exception_context = {};
  std::vector<DumpThread> threads;
  std::vector<DumpModule> modules;
  std::vector<DumpMemory> memory;
  std::optional<ReportInfo> info;
  std::vector<std::string> problems;

  // The module that holds address, or null (a linear search).
  const DumpModule* ModuleAt(uint64_t address) const;
  // The memory range that starts at address, or null (a linear search).
  const DumpMemory* MemoryAt(uint64_t address) const;
};

// The report in bytes; nothing, with *error set, when the bytes are no
// minidump (too short, wrong signature, a directory outside the file).
std::optional<Report> ReadReport(std::string_view bytes, std::string* error);

// The report stream alone (what an uploader needs of a report: its
// annotations); nothing, with *error set, when the bytes are no minidump or
// their report stream is missing or damaged.
std::optional<ReportInfo> ReadReportInfo(std::string_view bytes, std::string* error);

}  // namespace crashkit::minidump

#endif  // CRASHKIT_MINIDUMP_REPORT_READER_H_
