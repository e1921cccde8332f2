// What the system halves of the HTTP layer share with its portable half
// (internet.cc), which holds the fault seam.
#ifndef PLATFORM_HTTP_INTERNET_INTERNAL_H_
#define PLATFORM_HTTP_INTERNET_INTERNAL_H_

#include "platform/http/internet.h"

namespace platform::http::internal {

// True, with the injected error as the last error, when this call of the
// operation at `point` is to fail (InjectFaultForTesting); each operation
// asks before it does anything else.
bool Faulted(FaultPoint point);

}  // namespace platform::http::internal

#endif  // PLATFORM_HTTP_INTERNET_INTERNAL_H_
