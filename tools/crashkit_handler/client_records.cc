/*
 * Collects what a crash report needs from another process's memory. ClientMemory supplies the
 * reads, and FindCrashkitInfo locates the client's information record through its section in a
 * loaded module or mapped file. ReadClientException follows pointers from an address the caller
 * supplies, while ReadClientAnnotations starts from the located record and gathers annotations and
 * extra memory ranges. Pointers found in the copied records are addresses in the client, so they
 * have to go through ClientMemory and must not be dereferenced here. Sizes and counts from the
 * client are bounded before use, because a crashed process may hold damaged data.
 */
#include "tools/crashkit_handler/client_records.h"

#if defined(_WIN32)
#include "platform/win_api.h"
// psapi.h needs the types of windows.h.
#include <psapi.h>
#else
#include <elf.h>
#include <fcntl.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <vector>

#include "platform/crash/process_access.h"

namespace crashkit_handler {

#if !defined(_WIN32)
namespace {

// A short read counts as failure, so callers never work on a half-filled header or table.
bool ReadAt(int fd, uint64_t offset, void* buffer, size_t size) {
  return pread(fd, buffer, size, static_cast<off_t>(offset)) == static_cast<ssize_t>(size);
}

// The address the section has in a process that mapped the file's start at
// load_start, or 0.
uint64_t SectionAddress(const std::string& path, uint64_t load_start, const char* section_name) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  uint64_t result = 0;
  Elf64_Ehdr header;
  // The entry sizes must equal the structs because the tables are read straight into arrays of
  // them. The count limits bound those arrays, and the string table index is checked before it is
  // used as a subscript.
  if (ReadAt(fd, 0, &header, sizeof(header)) && memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 &&
      header.e_ident[EI_CLASS] == ELFCLASS64 && header.e_shentsize == sizeof(Elf64_Shdr) &&
      header.e_phentsize == sizeof(Elf64_Phdr) && header.e_shnum < 4096 &&
      header.e_shstrndx < header.e_shnum && header.e_phnum < 4096) {
    std::vector<Elf64_Shdr> sections(header.e_shnum);
    std::vector<Elf64_Phdr> segments(header.e_phnum);
    if (ReadAt(fd, header.e_shoff, sections.data(), sections.size() * sizeof(Elf64_Shdr)) &&
        ReadAt(fd, header.e_phoff, segments.data(), segments.size() * sizeof(Elf64_Phdr))) {
      const Elf64_Shdr& names = sections[header.e_shstrndx];
      // The extra zero byte ends the last name even if the file's table doesn't, so strcmp below
      // stays inside the buffer.
      std::vector<char> text(names.sh_size + 1, '\0');
      if (names.sh_size < (1u << 24) && ReadAt(fd, names.sh_offset, text.data(), names.sh_size)) {
        uint64_t first_load = UINT64_MAX;
        for (const Elf64_Phdr& segment : segments)
          if (segment.p_type == PT_LOAD && segment.p_vaddr < first_load)
            first_load = segment.p_vaddr;
        const long page = sysconf(_SC_PAGESIZE);
        // A mapping starts on a page boundary, so the lowest segment address is rounded down
        // before it is compared with load_start.
        first_load &= ~static_cast<uint64_t>(page - 1);
        // The bias is the distance between linked and actual addresses. With first_load 0x10000,
        // load_start 0x7f0000000000 and a section linked at 0x12000, the result is 0x7f0000002000.
        // An image that isn't ET_DYN runs at its linked addresses and needs no shift.
        const uint64_t bias = header.e_type == ET_DYN ? load_start - first_load : 0;
        for (const Elf64_Shdr& section : sections) {
          // The offset check keeps the name inside the table. A section with address 0 isn't
          // loaded into memory, so it can't be read from the client.
          if (section.sh_name < names.sh_size &&
              strcmp(text.data() + section.sh_name, section_name) == 0 && section.sh_addr != 0) {
            result = bias + section.sh_addr;
            break;
          }
        }
      }
    }
  }
  close(fd);
  return result;
}

}  // namespace
#endif

// Address 0 fails at once, so a null pointer in a client record is handled like any unreadable
// one.
bool ClientMemory::Read(uint64_t address, void* buffer, size_t size) const {
  return address != 0 && platform::crash::ReadProcessMemory(process_, address, buffer, size);
}

// The whole buffer is allocated before reading, so callers must cap a size that comes from the
// client. Failure and a size of 0 both give an empty string.
std::string ClientMemory::ReadBytes(uint64_t address, size_t size) const {
  std::string bytes(size, '\0');
  size_t read = 0;
  if (address == 0 || size == 0 ||
      !platform::crash::ReadProcessMemory(process_, address, bytes.data(), size, &read)) {
    return {};
  }
  // Drops the zero filler after a partial read, which would otherwise look like client data.
  bytes.resize(read);
  return bytes;
}

// Without a NUL among the bytes read, the text is returned as far as it was read.
std::string ClientMemory::ReadString(uint64_t address, size_t max_size) const {
  std::string bytes = ReadBytes(address, max_size);
  const size_t end = bytes.find('\0');
  if (end != std::string::npos) bytes.resize(end);
  return bytes;
}

#if defined(_WIN32)
// The modules the client has loaded, each a PE image in its memory: the
// section is found in the image's own section table.
std::optional<crashkit::CrashkitInfo> ClientMemory::FindCrashkitInfo(uint64_t* address) const {
  // This handle serves the module listing alone; the reads below go through Read.
  HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, process_id_);
  if (process == nullptr) return std::nullopt;
  std::vector<HMODULE> modules(1024);
  DWORD needed = 0;
  const bool listed =
      K32EnumProcessModules(process, modules.data(),
                            static_cast<DWORD>(modules.size() * sizeof(HMODULE)), &needed) != FALSE;
  CloseHandle(process);
  if (!listed) return std::nullopt;
  // The call reports the space needed for all modules, which may exceed the array: with 1500
  // loaded, the list still ends at 1024.
  modules.resize(std::min<size_t>(modules.size(), needed / sizeof(HMODULE)));
  for (HMODULE module : modules) {
    // A module handle is the address at which its image is loaded.
    const uint64_t base = reinterpret_cast<uint64_t>(module);
    IMAGE_DOS_HEADER dos;
    IMAGE_NT_HEADERS64 nt;
    // The header offset is signed, so it is tested for being positive before the cast. An image
    // that fails a check is skipped and the search goes on.
    if (!Read(base, &dos) || dos.e_magic != IMAGE_DOS_SIGNATURE || dos.e_lfanew <= 0 ||
        dos.e_lfanew > 0x10000 || !Read(base + static_cast<uint64_t>(dos.e_lfanew), &nt) ||
        nt.Signature != IMAGE_NT_SIGNATURE || nt.FileHeader.NumberOfSections > 256) {
      continue;
    }
    // The section table follows the optional header, whose size is taken from the file header
    // because it can differ from the struct's.
    const uint64_t table = base + static_cast<uint64_t>(dos.e_lfanew) +
                           offsetof(IMAGE_NT_HEADERS64, OptionalHeader) +
                           nt.FileHeader.SizeOfOptionalHeader;
    for (unsigned i = 0; i < nt.FileHeader.NumberOfSections; ++i) {
      IMAGE_SECTION_HEADER section;
      if (!Read(table + i * sizeof(section), &section)) break;
      // A section name of full length has no terminator in the image; the extra zero byte makes it
      // safe to compare as a string.
      char name[IMAGE_SIZEOF_SHORT_NAME + 1] = {};
      memcpy(name, section.Name, IMAGE_SIZEOF_SHORT_NAME);
      if (strcmp(name, crashkit::kCrashkitInfoSectionName) != 0) continue;
      const uint64_t where = base + section.VirtualAddress;
      crashkit::CrashkitInfo info;
      // Signature and size must both match, so a record with another layout is passed over.
      if (Read(where, &info) && info.signature == crashkit::CrashkitInfo::kSignature &&
          info.size == sizeof(crashkit::CrashkitInfo)) {
        *address = where;
        return info;
      }
    }
  }
  return std::nullopt;
}
#else
std::optional<crashkit::CrashkitInfo> ClientMemory::FindCrashkitInfo(uint64_t* address) const {
  std::ifstream maps("/proc/" + std::to_string(process_id_) + "/maps");
  std::string line;
  std::set<std::string> seen;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, permissions, offset, device, inode, path;
    fields >> range >> permissions >> offset >> device >> inode;
    // The path is the rest of the line, not one more word, because it may contain spaces.
    std::getline(fields >> std::ws, path);
    // The mapping of file offset 0 gives the load start SectionAddress needs. Anonymous memory and
    // entries such as [stack] have no path beginning with a slash.
    if (path.empty() || path[0] != '/' || std::stoull(offset, nullptr, 16) != 0) continue;
    // Tries a path once, so a file mapped again isn't parsed a second time.
    if (!seen.insert(path).second) continue;
    const uint64_t start = std::stoull(range.substr(0, range.find('-')), nullptr, 16);
    const uint64_t where = SectionAddress(path, start, crashkit::kCrashkitInfoSectionName);
    if (where == 0) continue;
    crashkit::CrashkitInfo info;
    if (Read(where, &info) && info.signature == crashkit::CrashkitInfo::kSignature &&
        info.size == sizeof(crashkit::CrashkitInfo)) {
      *address = where;
      return info;
    }
  }
  return std::nullopt;
}

#endif

namespace {

// These caps bound the work and memory that damaged counts, sizes or links can cause.
constexpr size_t kMaxListedAnnotations = 1024;
constexpr size_t kMaxAnnotationValue = 16384;
constexpr size_t kMaxAnnotationName = 256;

std::string Hex(uint64_t value) {
  char text[24];
  snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

}  // namespace

// Follows three hops: information record, exception pointers, exception record. Each read supplies
// the address for the next, so their order is fixed. The thread id is copied even if a later hop
// fails, and readable is set once all three have succeeded.
ClientException ReadClientException(const ClientMemory& memory, uint64_t info_address) {
  ClientException out;
  crashkit::ExceptionInfoRecord info = {};
  crashkit::EXCEPTION_POINTERS pointers = {};
  if (!memory.Read(info_address, &info) || !memory.Read(info.exception_pointers, &pointers) ||
      !memory.Read(pointers.ExceptionRecord, &out.record)) {
    out.thread_id = info.thread_id;
    return out;
  }
  out.readable = true;
  out.thread_id = info.thread_id;
  out.exception_pointers = info.exception_pointers;
  // A missing context doesn't void the exception; it is reported through has_context.
  out.has_context = memory.Read(pointers.ContextRecord, &out.context);
  // The count must cover the signal's slot and not exceed 15 before the array is indexed.
  // Otherwise the exception code alone can still identify an abort.
  if (out.record.NumberParameters > crashkit::kSignalParameterIndex &&
      out.record.NumberParameters <= 15) {
    out.signal_number =
        static_cast<int>(out.record.ExceptionInformation[crashkit::kSignalParameterIndex]);
    out.fault_address = out.record.ExceptionInformation[1];
  } else if (out.record.ExceptionCode == crashkit::kExceptionFatalAppExit) {
    out.signal_number = 6;  // an abort request
  }
  return out;
}

// Without the information record nothing can be gathered. After that the three sources are
// independent: a zero address means the client has none, and an unreadable table adds a note while
// the others are still tried.
void ReadClientAnnotations(const ClientMemory& memory, crashview::ReportInfo* info,
                           std::vector<ClientRange>* ranges) {
  uint64_t info_record_address = 0;
  const auto crashkit_info = memory.FindCrashkitInfo(&info_record_address);
  if (!crashkit_info) {
    info->notes.push_back("the client's crash information record was not found");
    return;
  }
  if (crashkit_info->simple_annotations != 0) {
    auto table = std::make_unique<crashkit::SimpleAnnotationTable>();
    if (memory.Read(crashkit_info->simple_annotations, table.get())) {
      for (auto& entry : table->entries) {
        // Both texts are terminated by force, since the copied bytes may lack a NUL. An empty key
        // marks an unused slot.
        entry.key[sizeof(entry.key) - 1] = '\0';
        entry.value[sizeof(entry.value) - 1] = '\0';
        if (entry.key[0] != '\0') info->simple_annotations.emplace_back(entry.key, entry.value);
      }
    } else {
      info->notes.push_back("the simple annotation table at " +
                            Hex(crashkit_info->simple_annotations) + " is unreadable");
    }
  }
  if (crashkit_info->annotations_list != 0) {
    // The local annotations are mere buffers that Read overwrites; their links, names and values
    // are then client addresses.
    crashkit::Annotation head(0, nullptr, nullptr);
    // Head and tail are nodes inside the list object itself. The walk starts at the head's link
    // and stops at the tail's address, so neither is reported as an annotation.
    const uint64_t tail =
        crashkit_info->annotations_list + offsetof(crashkit::AnnotationList, tail);
    uint64_t next = 0;
    if (memory.Read(crashkit_info->annotations_list + offsetof(crashkit::AnnotationList, head),
                    &head)) {
      next = head.link;
    }
    // A list damaged into a loop ends at the count.
    for (size_t count = 0; next != 0 && next != tail && count < kMaxListedAnnotations; ++count) {
      crashkit::Annotation annotation(0, nullptr, nullptr);
      if (!memory.Read(next, &annotation)) {
        // Annotations gathered before the break are kept.
        info->notes.push_back("the annotation list breaks off at " + Hex(next));
        break;
      }
      const std::string name = memory.ReadString(annotation.name, kMaxAnnotationName);
      // Values are read by size, not up to a NUL, because they may be binary. A size of 20000 is
      // cut to 16384.
      const std::string value = memory.ReadBytes(
          annotation.value,
          annotation.size < kMaxAnnotationValue ? annotation.size : kMaxAnnotationValue);
      info->list_annotations.emplace_back(name, value);
      next = annotation.link;
    }
  }
  if (crashkit_info->extra_memory_ranges != 0) {
    crashkit::TSimpleAddressRangeBag<64> bag;
    if (memory.Read(crashkit_info->extra_memory_ranges, &bag)) {
      for (const auto& entry : bag.entries) {
        if (entry.base == 0 && entry.size == 0) continue;
        ClientRange range;
        range.base = entry.base;
        range.size = entry.size;
        range.bytes =
            memory.ReadBytes(entry.base, entry.size < kMaxRangeBytes ? entry.size : kMaxRangeBytes);
        // The requested size is stored beside the number of bytes obtained, so a shortened range
        // can be recognised. This must come before the move below, which empties the range.
        info->memory_ranges.push_back({range.base, range.size, range.bytes.size()});
        ranges->push_back(std::move(range));
      }
    } else {
      info->notes.push_back("the memory range list at " + Hex(crashkit_info->extra_memory_ranges) +
                            " is unreadable");
    }
  }
}

}  // namespace crashkit_handler
