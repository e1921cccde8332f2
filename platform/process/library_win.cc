#include "platform/win_api.h"

#include "platform/process/library.h"

namespace platform::process {

void* LoadLibraryFunction(const char16_t* library, const char* name) {
  // System libraries come from the system folder only, never from the
  // program's folder or the current one.
  HMODULE module = LoadLibraryExW(reinterpret_cast<const wchar_t*>(library), nullptr,
                                  LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) return nullptr;
  return reinterpret_cast<void*>(GetProcAddress(module, name));
}

bool PinModuleOfAddress(const void* address) {
  // A null name is the program itself to GetModuleHandleEx, even by address.
  if (address == nullptr) return false;
  HMODULE module = nullptr;
  return GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                            static_cast<LPCWSTR>(address), &module) != FALSE;
}

}  // namespace platform::process
