#include <cstdlib>
#include <string>

#include "crashkit/handler/upload.h"
#include "minibase/base/logging.h"
#include "platform/http/internet.h"

namespace crashkit_handler {

// The HTTP layer takes one PEM file from DRAVOLK_CA_FILE; this program
// trusts SENTREL_CA_FILE's and no other.
void UseCrashUploadTrustAnchors() {
  const char* file = getenv("SENTREL_CA_FILE");
  if (file != nullptr && *file != '\0') {
    if (const std::string problem = platform::http::CaFileProblem(file); !problem.empty()) {
      MB_LOG(ERROR) << "SENTREL_CA_FILE " << file << " " << problem
                    << ": every crash upload will fail its TLS handshake";
    }
    setenv("DRAVOLK_CA_FILE", file, 1);
  } else {
    unsetenv("DRAVOLK_CA_FILE");
  }
}

}  // namespace crashkit_handler
