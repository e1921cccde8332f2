// What the system halves of the files layer share with its portable half
// (files.cc): the fault seam of InjectFaultForTesting.
#ifndef PLATFORM_FILES_FILES_INTERNAL_H_
#define PLATFORM_FILES_FILES_INTERNAL_H_

#include "platform/files/files.h"

namespace platform::files::internal {

// True (with the last error set) when an injected fault hits this call of
// the operation at point.
bool Injected(FaultPoint point);

}  // namespace platform::files::internal

#endif  // PLATFORM_FILES_FILES_INTERNAL_H_
