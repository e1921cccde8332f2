#include "crashkit/util/scoped_handle.h"

namespace crashkit {

void ScopedKernelHANDLECloseTraits::Free(KernelHandle handle) {
  MB_PCHECK(platform::files::CloseHandle(handle)) << "CloseHandle";
}

void ScopedSearchHANDLECloseTraits::Free(platform::files::SearchHandle handle) {
  MB_PCHECK(platform::files::FindClose(handle)) << "FindClose";
}

}  // namespace crashkit
