#include "platform/process/library.h"

#include <dlfcn.h>

#include <string>

namespace platform::process {

void* LoadLibraryFunction(const char16_t* library, const char* name) {
  std::string narrow;
  for (const char16_t* p = library; *p; ++p) {
    if (*p > 0x7F) return nullptr;  // system library names are ASCII
    narrow.push_back(static_cast<char>(*p));
  }
  void* handle = dlopen(narrow.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return nullptr;
  return dlsym(handle, name);
}

}  // namespace platform::process
