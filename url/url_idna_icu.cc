/*
 * Converts host names through a processor pointer that call_once sets before the first conversion
 * reads it. The backend writes straight into the caller's buffer; on overflow the buffer grows to
 * the reported length and the call is repeated.
 */
#include "keel/base/call_once.h"
#include "keel/log/log.h"
#include "url/idna_backend.h"
#include "url/url_idna.h"

namespace url {
namespace {

keel::once_flag uts46_once;
Uts46Processor* uts46_instance = nullptr;

void OpenUts46Instance() {
  int32_t error = 0;
  Uts46Processor* processor = CurrentIdnaBackend()->OpenUts46(kUts46CheckBidi, &error);
  // Negative codes do not count as errors.
  if (error > 0 || processor == nullptr) {
    LOG(FATAL) << "failed to open UTS46 data with error: " << error;
  }
  uts46_instance = processor;
}

}  // namespace

bool Uts46ToAscii(const char16_t* source, int32_t length, CanonOutputT<char16_t>& out) {
  keel::call_once(uts46_once, OpenUts46Instance);
  IdnaBackend* const backend = CurrentIdnaBackend();
  while (true) {
    int32_t error = 0;
    uint32_t errors = 0;
    const int32_t result = backend->NameToAscii(uts46_instance, source, length, out.Data(),
                                                out.Capacity(), &errors, &error);
    if (error <= 0 && errors == 0 && result >= 0 && result <= out.Capacity()) {
      out.SetLength(result);
      return true;
    }
    if (error != kIcuBufferOverflowError || errors != 0 || result <= out.Capacity()) return false;
    out.Resize(result);
    // Resize may leave the capacity short, and without this check the loop would repeat the same
    // overflow.
    if (out.Capacity() < result) return false;
  }
}

}  // namespace url
