#include <cstdlib>

#include "tools/crashkit_handler/upload.h"

namespace crashkit_handler {

// The HTTP layer takes one PEM file from DRAVOLK_CA_FILE; this program
// trusts SENTREL_CA_FILE's and no other.
void UseCrashUploadTrustAnchors() {
  const char* file = getenv("SENTREL_CA_FILE");
  if (file != nullptr && *file != '\0') {
    setenv("DRAVOLK_CA_FILE", file, 1);
  } else {
    unsetenv("DRAVOLK_CA_FILE");
  }
}

}  // namespace crashkit_handler
