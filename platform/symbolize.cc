/*
 * Looks an address up through dladdr and copies out its symbol name, demangled where possible.
 */
#include "platform/symbolize.h"

#include <cxxabi.h>
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>

namespace platform {

bool SymbolFromAddress(const void* address, char* name,
                       std::size_t max_name_length) {
  if (name == nullptr) return false;
  Dl_info info;
  if (dladdr(address, &info) == 0 || info.dli_sname == nullptr ||
      info.dli_sname[0] == '\0') {
    return false;
  }
  const char* text = info.dli_sname;
  int status = -1;
  char* demangled = abi::__cxa_demangle(text, nullptr, nullptr, &status);
  if (status == 0 && demangled != nullptr) text = demangled;
  std::size_t length = std::strlen(text);
  if (length > max_name_length) length = max_name_length;
  std::memcpy(name, text, length);
  // The buffer needs max_name_length + 1 bytes: with a limit of 3, "main" becomes "mai" and the
  // NUL lands in name[3].
  name[length] = '\0';
  std::free(demangled);
  return true;
}

}  // namespace platform
