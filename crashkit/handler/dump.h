// One crash report of a client: on a crash or a dump request the handler
// captures the client's state into a report file's bytes (a minidump with
// the report stream of this system). What cannot be read (an unreadable
// record, a thread that does not stop, a stack pointer that points nowhere)
// is left out and noted in the report; a report is always written. Runs on
// the handler's serving thread.
#ifndef CRASHKIT_HANDLER_DUMP_H_
#define CRASHKIT_HANDLER_DUMP_H_

#include <cstdint>
#include <string>

#include "crashkit/minidump/report_stream.h"
#include "platform/handle.h"

namespace crashkit_handler {

struct DumpRequest {
  uint32_t process_id = 0;
  platform::Handle process = platform::kInvalidHandle;
  // The client's ExceptionInfoRecord for this request.
  uint64_t exception_info_address = 0;
  bool crash = true;
  // The annotations the handler was started with.
  crashkit::minidump::Annotations annotations;
};

struct CapturedDump {
  std::string bytes;                    // the report file
  crashkit::minidump::ReportInfo info;  // its report stream, decoded
};

CapturedDump CaptureDump(const DumpRequest& request);

// Lets a crashed client end once its report is written, so that its parent
// sees how the crash ended it: on Linux the client is told (the pointer of
// its exception information record is cleared) and ends by its own signal,
// with a core dump where the limits allow one; on Windows the handler ends
// it with the exception code as its exit code. False when that failed (the
// caller then ends the client itself).
bool EndCrashedClient(const DumpRequest& request, uint32_t exception_code);

}  // namespace crashkit_handler

#endif  // CRASHKIT_HANDLER_DUMP_H_
