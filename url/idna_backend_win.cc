// The IDNA backend of the Windows build: the ICU that Windows itself ships
// (icu.dll, Windows 10 1703 and later), loaded from the system folder at
// run time, with the same UTS #46 options as elsewhere; without it, the
// system's IdnToAscii (IDNA 2008 with the system's mapping).
#include "platform/win_api.h"

#include "url/idna_backend.h"

namespace url {
namespace {

using OpenFn = void*(__cdecl*)(uint32_t, int32_t*);
struct IcuInfo {
  int16_t size;
  int8_t is_transitional_different;
  int8_t reserved_b3;
  uint32_t errors;
  int32_t reserved_i2;
  int32_t reserved_i3;
};
using NameToAsciiFn = int32_t(__cdecl*)(const void*, const char16_t*, int32_t, char16_t*, int32_t,
                                        IcuInfo*, int32_t*);

// ICU errors this backend reports itself.
constexpr int32_t kIllegalArgumentError = 1;     // U_ILLEGAL_ARGUMENT_ERROR
constexpr int32_t kUnsupportedError = 16;        // U_UNSUPPORTED_ERROR
constexpr uint32_t kInvalidLabelError = 0x0080;  // UIDNA_ERROR_DISALLOWED

class SystemIcuBackend final : public IdnaBackend {
 public:
  SystemIcuBackend() {
    HMODULE icu = LoadLibraryExW(L"icu.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (icu != nullptr) {
      open_ =
          reinterpret_cast<OpenFn>(reinterpret_cast<void*>(GetProcAddress(icu, "uidna_openUTS46")));
      name_to_ascii_ = reinterpret_cast<NameToAsciiFn>(
          reinterpret_cast<void*>(GetProcAddress(icu, "uidna_nameToASCII")));
    }
  }

  Uts46Processor* OpenUts46(uint32_t options, int32_t* error_code) override {
    if (open_ != nullptr && name_to_ascii_ != nullptr) {
      return static_cast<Uts46Processor*>(open_(options, error_code));
    }
    // IdnToAscii needs no processor; any non-null value stands for one.
    static int fallback_processor;
    return reinterpret_cast<Uts46Processor*>(&fallback_processor);
  }

  int32_t NameToAscii(Uts46Processor* processor, const char16_t* name, int32_t length,
                      char16_t* dest, int32_t capacity, uint32_t* errors,
                      int32_t* error_code) override {
    *errors = 0;
    if (open_ != nullptr && name_to_ascii_ != nullptr) {
      IcuInfo info = {sizeof(IcuInfo), 0, 0, 0, 0, 0};
      const int32_t result =
          name_to_ascii_(processor, name, length, dest, capacity, &info, error_code);
      *errors = info.errors;
      return result;
    }
    if (length < 0 || capacity < 0) {
      *error_code = kIllegalArgumentError;
      return 0;
    }
    if (length == 0) return 0;
    const int needed = IdnToAscii(0, reinterpret_cast<const wchar_t*>(name), length, nullptr, 0);
    if (needed <= 0) {
      if (GetLastError() == ERROR_PROC_NOT_FOUND) {
        *error_code = kUnsupportedError;
      } else {
        *errors = kInvalidLabelError;
      }
      return 0;
    }
    if (needed > capacity) {
      *error_code = kIcuBufferOverflowError;
      return needed;
    }
    IdnToAscii(0, reinterpret_cast<const wchar_t*>(name), length, reinterpret_cast<wchar_t*>(dest),
               capacity);
    return needed;
  }

  bool uses_icu() const { return open_ != nullptr && name_to_ascii_ != nullptr; }

 private:
  OpenFn open_ = nullptr;
  NameToAsciiFn name_to_ascii_ = nullptr;
};

}  // namespace

IdnaBackend* DefaultIdnaBackend() {
  static SystemIcuBackend* const backend = new SystemIcuBackend;
  return backend;
}

}  // namespace url
