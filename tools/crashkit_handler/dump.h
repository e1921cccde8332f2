// One crash report of a client: on a crash or a dump request the handler
// captures the client's state into a report file's bytes (a minidump with
// the report stream of this system). What cannot be read (an unreadable
// record, a thread that does not stop, a stack pointer that points nowhere)
// is left out and noted in the report; a report is always written. Runs on
// the handler's serving thread.
#ifndef TOOLS_CRASHKIT_HANDLER_DUMP_H_
#define TOOLS_CRASHKIT_HANDLER_DUMP_H_

#include <cstdint>
#include <string>

#include "platform/handle.h"
#include "tools/crashview/report_stream.h"

namespace crashkit_handler {

struct DumpRequest {
  uint32_t process_id = 0;
  platform::Handle process = platform::kInvalidHandle;
  // The client's ExceptionInfoRecord for this request.
  uint64_t exception_info_address = 0;
  bool crash = true;
  // The annotations the handler was started with.
  crashview::Annotations annotations;
};

struct CapturedDump {
  std::string bytes;           // the report file
  crashview::ReportInfo info;  // its report stream, decoded
};

CapturedDump CaptureDump(const DumpRequest& request);

}  // namespace crashkit_handler

#endif  // TOOLS_CRASHKIT_HANDLER_DUMP_H_
