#include <sys/resource.h>

#include "crashkit/handler/handle_limit.h"
#include "minibase/base/logging.h"

namespace crashkit_handler {

void RaiseHandleLimit() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  // The usual soft limit of 1024 would end registrations at about 250
  // clients.
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) MB_PLOG(WARNING) << "setrlimit RLIMIT_NOFILE";
}

}  // namespace crashkit_handler
