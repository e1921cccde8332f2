// crashview: prints crash reports.
//
//   crashview [--json] REPORT.dmp...
//   crashview --help | --version
//
// For each report: the exception (signal, code, address), the crash site
// (for an abort the caller of abort), the crashing thread's symbolized
// stack first, the other threads, the modules with
// their build ids, the annotations and the memory ranges; with --json one
// JSON object per report, one per line. Exit status 0 when every report
// could be read, 1 otherwise, 2 for a bad command line.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "crashkit/minidump/report_reader.h"
#include "tools/crashview/report_text.h"

namespace {

constexpr char kUsage[] =
    "usage: crashview [--json] REPORT...\n"
    "       crashview --help | --version\n"
    "Prints each crash report with its symbolized stacks; --json prints one JSON\n"
    "object per report, one per line.\n";

}  // namespace

int main(int argc, char** argv) {
  bool json = false;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--json") == 0) {
      json = true;
    } else if (strcmp(argv[i], "--help") == 0) {
      fputs(kUsage, stdout);
      return 0;
    } else if (strcmp(argv[i], "--version") == 0) {
      printf("crashview %s\n", MV_VERSION);
      return 0;
    } else if (argv[i][0] == '-' && argv[i][1] != '\0') {
      fprintf(stderr, "crashview: unknown option %s\n%s", argv[i], kUsage);
      return 2;
    } else {
      paths.push_back(argv[i]);
    }
  }
  if (paths.empty()) {
    fputs(kUsage, stderr);
    return 2;
  }
  int status = 0;
  for (const std::string& path : paths) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    std::string error;
    const auto report = in ? crashkit::minidump::ReadReport(bytes.str(), &error) : std::nullopt;
    if (!report) {
      fprintf(stderr, "crashview: %s: %s\n", path.c_str(), in ? error.c_str() : "cannot open it");
      status = 1;
      continue;
    }
    const std::string text = json ? crashview::ReportJson(*report) : crashview::ReportText(*report);
    if (!json && paths.size() > 1) printf("=== %s\n", path.c_str());
    fwrite(text.data(), 1, text.size(), stdout);
  }
  return status;
}
