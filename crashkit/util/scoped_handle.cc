#include "crashkit/util/scoped_handle.h"

namespace crashkit {

// The check texts name the calls unqualified, as the system's own do.
using platform::files::CloseHandle;
using platform::files::FindClose;

void ScopedKernelHANDLECloseTraits::Free(KernelHandle handle) {
  MB_PCHECK(CloseHandle(handle)) << "CloseHandle";
}

void ScopedSearchHANDLECloseTraits::Free(platform::files::SearchHandle handle) {
  MB_PCHECK(FindClose(handle)) << "FindClose";
}

}  // namespace crashkit
