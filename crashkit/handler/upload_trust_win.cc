#include "crashkit/handler/upload.h"

namespace crashkit_handler {

// WinINet trusts the system's certificate store, where a test CA goes.
void UseCrashUploadTrustAnchors() {}

}  // namespace crashkit_handler
