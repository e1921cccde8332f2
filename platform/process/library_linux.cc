#include "platform/process/library.h"

#include <dlfcn.h>
#include <link.h>

#include <cstdint>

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

namespace {

struct ModuleSearch {
  uintptr_t address;
  bool found = false;
  bool is_program = false;
  std::string name;
};

int FindModule(dl_phdr_info* info, size_t, void* data) {
  auto* search = static_cast<ModuleSearch*>(data);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD) continue;
    const uintptr_t start = info->dlpi_addr + segment.p_vaddr;
    if (search->address >= start && search->address < start + segment.p_memsz) {
      search->found = true;
      // The program itself comes first, with an empty name.
      search->is_program = info->dlpi_name == nullptr || info->dlpi_name[0] == '\0';
      if (!search->is_program) search->name = info->dlpi_name;
      return 1;
    }
  }
  return 0;
}

}  // namespace

bool PinModuleOfAddress(const void* address) {
  ModuleSearch search;
  search.address = reinterpret_cast<uintptr_t>(address);
  dl_iterate_phdr(FindModule, &search);
  if (!search.found) return false;
  // The program is never unloaded.
  if (search.is_program) return true;
  // The module is loaded already (it holds the address): NOLOAD only takes
  // a reference, NODELETE makes every later dlclose keep it.
  return dlopen(search.name.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE) != nullptr;
}

}  // namespace platform::process
