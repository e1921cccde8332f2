// The report stream: what a crash report carries besides the standard
// minidump streams, in a stream of this system's own
// (minidump::kMorvaneReportStream): the kind of report, the client's
// exception as it reported it, its annotations (from the handler's command
// line, the simple annotation table and the annotation list, which holds
// the stack-trace text), the memory ranges it named, the symbolized stack
// of every thread, and notes on what could not be read. The encoding is a
// magic, a version and tagged records (doc/crash_reports.md); a
// reader skips records it does not know. Plain data, no shared state.
#ifndef CRASHKIT_MINIDUMP_REPORT_STREAM_H_
#define CRASHKIT_MINIDUMP_REPORT_STREAM_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace crashkit::minidump {

struct Frame {
  uint64_t pc = 0;
  std::string module;  // the module's file path, empty when none covers pc
  uint64_t module_offset = 0;
  std::string function;  // empty when no symbol covers pc
  uint64_t function_offset = 0;
  std::string file;  // source file and line, where debug information has them
  uint32_t line = 0;
};

struct ThreadStack {
  uint32_t thread_id = 0;
  std::vector<Frame> frames;  // innermost first
};

struct MemoryRange {
  uint64_t base = 0;
  uint64_t size = 0;
  uint64_t bytes_read = 0;  // what the report holds of it, from base on
};

using Annotations = std::vector<std::pair<std::string, std::string>>;

inline constexpr char kStackTraceAnnotation[] = "exception_info";
inline constexpr char kGpuAnnotationPrefix[] = "gpu_";

struct ReportInfo {
  bool crash = true;  // false for a dump without crash
  uint32_t process_id = 0;
  uint32_t thread_id = 0;       // the crashing (or requesting) thread
  uint32_t exception_code = 0;  // the code the client reported
  uint32_t exception_flags = 0;
  uint64_t exception_address = 0;
  int32_t signal_number = 0;  // 0 when no signal is known
  uint64_t fault_address = 0;
  int64_t report_time = 0;         // seconds since the Unix epoch
  Annotations annotations;         // given to the handler at its start
  Annotations simple_annotations;  // the client's simple annotation table
  Annotations list_annotations;    // the client's annotation list
  std::vector<MemoryRange> memory_ranges;
  std::vector<ThreadStack> stacks;
  std::vector<std::string> notes;

  // The text of the stack-trace annotation, empty when it was not set.
  std::string StackTraceText() const;
  // The GPU keys among the simple annotations.
  Annotations GpuDescription() const;
  // Every annotation by key, as a collector receives them: the handler's,
  // replaced by the simple table's for the same key, then the list's.
  Annotations AllAnnotations() const;
};

std::string EncodeReportStream(const ReportInfo& info);
// Nothing when bytes are not a report stream (wrong magic, a record that
// runs past the end, a version this reader does not know).
std::optional<ReportInfo> DecodeReportStream(std::string_view bytes);

}  // namespace crashkit::minidump

#endif  // CRASHKIT_MINIDUMP_REPORT_STREAM_H_
