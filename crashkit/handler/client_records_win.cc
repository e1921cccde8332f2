/*
 * Finds the client's crash information record on Windows. FindCrashkitInfo lists the client's
 * modules, then reads each image's headers and section table from the client's memory until a
 * section of the right name holds a record with the expected signature and size. A module with
 * unreadable or implausible headers is passed over, so it does not end the search.
 */
#include "platform/win_api.h"
// psapi.h needs the types of windows.h.
#include <psapi.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

#include "crashkit/handler/client_records.h"

namespace crashkit_handler {

// The modules the client has loaded, each a PE image in its memory: the
// section is found in the image's own section table.
std::optional<crashkit::CrashkitInfo> ClientMemory::FindCrashkitInfo(uint64_t* address) const {
  // Listing modules needs the query right, while process_ is only required to allow reading; this
  // second handle serves the listing alone.
  HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, process_id_);
  if (process == nullptr) return std::nullopt;
  std::vector<HMODULE> modules(1024);
  DWORD needed = 0;
  const bool listed =
      K32EnumProcessModules(process, modules.data(),
                            static_cast<DWORD>(modules.size() * sizeof(HMODULE)), &needed) != FALSE;
  CloseHandle(process);
  if (!listed) return std::nullopt;
  // The needed size covers all modules, even those that did not fit: for 1100 modules the list
  // stays at 1024.
  modules.resize(std::min<size_t>(modules.size(), needed / sizeof(HMODULE)));
  for (HMODULE module : modules) {
    const uint64_t base = reinterpret_cast<uint64_t>(module);
    IMAGE_DOS_HEADER dos;
    IMAGE_NT_HEADERS64 nt;
    if (!Read(base, &dos) || dos.e_magic != IMAGE_DOS_SIGNATURE || dos.e_lfanew <= 0 ||
        dos.e_lfanew > 0x10000 || !Read(base + static_cast<uint64_t>(dos.e_lfanew), &nt) ||
        nt.Signature != IMAGE_NT_SIGNATURE || nt.FileHeader.NumberOfSections > 256) {
      continue;
    }
    // The section table follows the optional header, whose length the file header states, so
    // sizeof(nt) would not do.
    const uint64_t table = base + static_cast<uint64_t>(dos.e_lfanew) +
                           offsetof(IMAGE_NT_HEADERS64, OptionalHeader) +
                           nt.FileHeader.SizeOfOptionalHeader;
    for (unsigned i = 0; i < nt.FileHeader.NumberOfSections; ++i) {
      IMAGE_SECTION_HEADER section;
      if (!Read(table + i * sizeof(section), &section)) break;
      // A section name of the full eight characters has no NUL; the ninth byte supplies it for
      // strcmp.
      char name[IMAGE_SIZEOF_SHORT_NAME + 1] = {};
      memcpy(name, section.Name, IMAGE_SIZEOF_SHORT_NAME);
      if (strcmp(name, crashkit::kCrashkitInfoSectionName) != 0) continue;
      const uint64_t where = base + section.VirtualAddress;
      crashkit::CrashkitInfo info;
      if (Read(where, &info) && info.signature == crashkit::CrashkitInfo::kSignature &&
          info.size == sizeof(crashkit::CrashkitInfo)) {
        *address = where;
        return info;
      }
    }
  }
  return std::nullopt;
}

}  // namespace crashkit_handler
