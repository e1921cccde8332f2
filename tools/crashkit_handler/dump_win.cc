#include "tools/crashkit_handler/dump.h"

namespace crashkit_handler {

CapturedDump CaptureDump(const DumpRequest& request) {
  CapturedDump dump;
  dump.info.crash = request.crash;
  return dump;
}

}  // namespace crashkit_handler
