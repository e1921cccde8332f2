// The IDNA backend over the ICU that the build links.
#include <unicode/uidna.h>
#include <unicode/utypes.h>

#include "url/idna_backend.h"

namespace url {
namespace {

static_assert(sizeof(UChar) == sizeof(char16_t));
static_assert(UIDNA_CHECK_BIDI == kUts46CheckBidi);
static_assert(U_BUFFER_OVERFLOW_ERROR == kIcuBufferOverflowError);

class IcuIdnaBackend final : public IdnaBackend {
 public:
  Uts46Processor* OpenUts46(uint32_t options, int32_t* error_code) override {
    UErrorCode status = static_cast<UErrorCode>(*error_code);
    UIDNA* idna = uidna_openUTS46(options, &status);
    *error_code = status;
    return reinterpret_cast<Uts46Processor*>(idna);
  }

  int32_t NameToAscii(Uts46Processor* processor, const char16_t* name, int32_t length,
                      char16_t* dest, int32_t capacity, uint32_t* errors,
                      int32_t* error_code) override {
    UErrorCode status = static_cast<UErrorCode>(*error_code);
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t result = uidna_nameToASCII(
        reinterpret_cast<const UIDNA*>(processor), reinterpret_cast<const UChar*>(name), length,
        reinterpret_cast<UChar*>(dest), capacity, &info, &status);
    *errors = info.errors;
    *error_code = status;
    return result;
  }
};

}  // namespace

IdnaBackend* DefaultIdnaBackend() {
  static IcuIdnaBackend* const backend = new IcuIdnaBackend;
  return backend;
}

}  // namespace url
