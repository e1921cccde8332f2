// The IDNA backend over the ICU the build was made with, loaded when a
// first host name needs it: most hosts never see a name that is not ASCII,
// and loading ICU costs every one of them start-up time and memory.
#include <dlfcn.h>
#include <unicode/uidna.h>
#include <unicode/utypes.h>
#include <unicode/uvernum.h>

#include <string>

#include "keel/log/log.h"
#include "platform/process/dlopen_note.h"
#include "url/idna_backend.h"

namespace url {
namespace {

PLATFORM_DLOPEN_NOTE(icu_note,
                     R"([{"feature":"idn","description":"international domain names in URLs",)"
                     R"("priority":"suggested","soname":["libicuuc.so.)" U_ICU_VERSION_SHORT
                     R"("]}])");

static_assert(sizeof(UChar) == sizeof(char16_t));
static_assert(UIDNA_CHECK_BIDI == kUts46CheckBidi);
static_assert(U_BUFFER_OVERFLOW_ERROR == kIcuBufferOverflowError);

// ICU's C functions carry its major version in their names.
std::string Versioned(const char* name) {
  return std::string(name) + "_" + std::to_string(U_ICU_VERSION_MAJOR_NUM);
}

class IcuIdnaBackend final : public IdnaBackend {
 public:
  IcuIdnaBackend() {
    const std::string library = "libicuuc.so." + std::to_string(U_ICU_VERSION_MAJOR_NUM);
    // Kept loaded for the life of the process: processors stay open.
    void* icu = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (icu != nullptr) {
      open_ = reinterpret_cast<decltype(&uidna_openUTS46)>(
          dlsym(icu, Versioned("uidna_openUTS46").c_str()));
      name_to_ascii_ = reinterpret_cast<decltype(&uidna_nameToASCII)>(
          dlsym(icu, Versioned("uidna_nameToASCII").c_str()));
    }
    if (open_ == nullptr || name_to_ascii_ == nullptr) {
      const char* reason = dlerror();
      LOG(ERROR) << "International domain names cannot be converted: " << library
                 << " cannot be loaded: " << (reason != nullptr ? reason : "unknown reason");
    }
  }

  Uts46Processor* OpenUts46(uint32_t options, int32_t* error_code) override {
    if (open_ == nullptr || name_to_ascii_ == nullptr) {
      *error_code = U_MISSING_RESOURCE_ERROR;  // no ICU: no name converts
      return nullptr;
    }
    UErrorCode status = static_cast<UErrorCode>(*error_code);
    UIDNA* idna = open_(options, &status);
    *error_code = status;
    return reinterpret_cast<Uts46Processor*>(idna);
  }

  int32_t NameToAscii(Uts46Processor* processor, const char16_t* name, int32_t length,
                      char16_t* dest, int32_t capacity, uint32_t* errors,
                      int32_t* error_code) override {
    UErrorCode status = static_cast<UErrorCode>(*error_code);
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t result = name_to_ascii_(reinterpret_cast<const UIDNA*>(processor),
                                          reinterpret_cast<const UChar*>(name), length,
                                          reinterpret_cast<UChar*>(dest), capacity, &info, &status);
    *errors = info.errors;
    *error_code = status;
    return result;
  }

 private:
  decltype(&uidna_openUTS46) open_ = nullptr;
  decltype(&uidna_nameToASCII) name_to_ascii_ = nullptr;
};

}  // namespace

IdnaBackend* DefaultIdnaBackend() {
  static IcuIdnaBackend* const backend = new IcuIdnaBackend;
  return backend;
}

}  // namespace url
