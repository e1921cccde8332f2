// Fuzz entry point for the crash report reader: each input is a whole
// report file, read as crashview reads it (and printed both ways) and as the
// handler's uploader reads it. Built as a fuzzer with clang's
// -fsanitize=fuzzer, and otherwise as a replayer of the corpus files named
// on its command line (fuzz/replay_main.cc). The corpus holds a small
// report and scaled-down files crafted to amplify a reader.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "crashkit/minidump/report_reader.h"
#include "tools/crashview/report_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::string error;
  if (const auto report = crashkit::minidump::ReadReport(bytes, &error)) {
    crashview::ReportText(*report);
    crashview::ReportJson(*report);
  }
  crashkit::minidump::ReadReportInfo(bytes, &error);
  return 0;
}
