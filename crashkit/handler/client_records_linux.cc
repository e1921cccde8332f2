/*
 * Finds the client's crash information record on Linux. FindCrashkitInfo goes through the client's
 * /proc maps and passes files mapped from their start to SectionAddress, which looks the section
 * up in the ELF file on disk and turns its linked address into one in the client. The record is
 * then read from the client's memory, and the search goes on unless its signature and size match.
 */
#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "crashkit/handler/client_records.h"

namespace crashkit_handler {

namespace {

// A short read, as at the end of a truncated file, counts as failure.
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
  // The counts size the vectors below and e_shstrndx indexes one of them, so they are checked
  // first. A file with no section headers fails here too, as no index is below 0.
  if (ReadAt(fd, 0, &header, sizeof(header)) && memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 &&
      header.e_ident[EI_CLASS] == ELFCLASS64 && header.e_shentsize == sizeof(Elf64_Shdr) &&
      header.e_phentsize == sizeof(Elf64_Phdr) && header.e_shnum < 4096 &&
      header.e_shstrndx < header.e_shnum && header.e_phnum < 4096) {
    std::vector<Elf64_Shdr> sections(header.e_shnum);
    std::vector<Elf64_Phdr> segments(header.e_phnum);
    if (ReadAt(fd, header.e_shoff, sections.data(), sections.size() * sizeof(Elf64_Shdr)) &&
        ReadAt(fd, header.e_phoff, segments.data(), segments.size() * sizeof(Elf64_Phdr))) {
      const Elf64_Shdr& names = sections[header.e_shstrndx];
      std::vector<char> text(names.sh_size + 1, '\0');
      if (names.sh_size < (1u << 24) && ReadAt(fd, names.sh_offset, text.data(), names.sh_size)) {
        uint64_t first_load = UINT64_MAX;
        for (const Elf64_Phdr& segment : segments)
          if (segment.p_type == PT_LOAD && segment.p_vaddr < first_load)
            first_load = segment.p_vaddr;
        const long page = sysconf(_SC_PAGESIZE);
        // Mappings begin on page boundaries, so the lowest segment address is rounded down before
        // it is compared with load_start.
        first_load &= ~static_cast<uint64_t>(page - 1);
        // With load_start 0x7f0000000000 and first_load 0, a section at 0x4010 lies at
        // 0x7f0000004010. A file that is not ET_DYN runs at its linked addresses and needs no
        // bias.
        const uint64_t bias = header.e_type == ET_DYN ? load_start - first_load : 0;
        for (const Elf64_Shdr& section : sections) {
          // The name offset must lie inside the table; the extra zero byte after the table then
          // ends the comparison. A section with address 0 is not loaded.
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

std::optional<crashkit::CrashkitInfo> ClientMemory::FindCrashkitInfo(uint64_t* address) const {
  std::ifstream maps("/proc/" + std::to_string(process_id_) + "/maps");
  std::string line;
  std::set<std::string> seen;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, permissions, offset, device, inode, path;
    fields >> range >> permissions >> offset >> device >> inode;
    // The path is the rest of the line, since it may contain spaces.
    std::getline(fields >> std::ws, path);
    // Only the mapping of the file's first byte gives the load start; entries such as [stack] have
    // no file to open.
    if (path.empty() || path[0] != '/' || std::stoull(offset, nullptr, 16) != 0) continue;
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

}  // namespace crashkit_handler
