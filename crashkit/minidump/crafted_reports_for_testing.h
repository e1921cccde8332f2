// Report files crafted to make a reader work or allocate far beyond their
// size, for the tests of every program that reads reports (crashview, the
// handler's uploader, the collector) and for the reader's fuzz corpus:
//   repeated-streams  the directory names one thread list 100,000 times
//   shared-names      2,000 modules share one name of 512 Ki characters
//   many-threads      200,000 threads share one context
// Each holds a report stream with one annotation ("crafted"=NAME) and is 1
// to 10 MB; `scale` divides every count, for small corpus files.
#ifndef CRASHKIT_MINIDUMP_CRAFTED_REPORTS_FOR_TESTING_H_
#define CRASHKIT_MINIDUMP_CRAFTED_REPORTS_FOR_TESTING_H_

#include <string>
#include <vector>

namespace crashkit::minidump {

struct CraftedReport {
  std::string name;
  std::string bytes;
};

std::vector<CraftedReport> CraftedReports(int scale = 1);

}  // namespace crashkit::minidump

#endif  // CRASHKIT_MINIDUMP_CRAFTED_REPORTS_FOR_TESTING_H_
