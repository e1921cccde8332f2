// A crash report as engineers read it: ReportText gives lines for people
// (the exception, the crash site, the crashing thread's symbolized stack
// first, the other threads, the modules with build ids, the annotations,
// the memory ranges), ReportJson one JSON object for tools. Plain
// functions, thread-safe.
#ifndef TOOLS_CRASHVIEW_REPORT_TEXT_H_
#define TOOLS_CRASHVIEW_REPORT_TEXT_H_

#include <string>

#include "crashkit/minidump/report_reader.h"

namespace crashview {

namespace minidump = crashkit::minidump;
using crashkit::minidump::Report;

std::string ReportText(const Report& report);
std::string ReportJson(const Report& report);

// The text of the report file at path, or one line saying why it cannot be
// read.
std::string ReportTextOfFile(const std::string& path);

// "SIGSEGV" and so on; "signal N" for others.
std::string SignalName(int signal_number);

}  // namespace crashview

#endif  // TOOLS_CRASHVIEW_REPORT_TEXT_H_
