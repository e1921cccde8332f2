#include "platform/symbolize.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace platform {
namespace {

// A read-only mapping of a whole file, unmapped on destruction.
class MappedFile {
 public:
  explicit MappedFile(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st;
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
      void* data =
          ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (data != MAP_FAILED) {
        data_ = static_cast<const char*>(data);
        size_ = static_cast<std::size_t>(st.st_size);
      }
    }
    ::close(fd);
  }
  ~MappedFile() {
    if (data_ != nullptr) ::munmap(const_cast<char*>(data_), size_);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  const char* data() const { return data_; }
  std::size_t size() const { return size_; }
  // Whether [offset, offset + length) lies inside the file.
  bool Contains(std::uint64_t offset, std::uint64_t length) const {
    return offset <= size_ && length <= size_ - offset;
  }

 private:
  const char* data_ = nullptr;
  std::size_t size_ = 0;
};

// The name of the function symbol of the file's full symbol table that
// covers `address` (as the file numbers it), or null; `*start` receives the
// symbol's value. Hidden functions are missing from the dynamic symbols
// dladdr reads, but the full table has them.
const char* FindInSymbolTable(const MappedFile& file, std::uint64_t address, std::uint64_t* start) {
  if (!file.Contains(0, sizeof(Elf64_Ehdr))) return nullptr;
  Elf64_Ehdr ehdr;
  std::memcpy(&ehdr, file.data(), sizeof(ehdr));
  if (std::memcmp(ehdr.e_ident, ELFMAG, SELFMAG) != 0 || ehdr.e_ident[EI_CLASS] != ELFCLASS64 ||
      ehdr.e_shentsize != sizeof(Elf64_Shdr) ||
      !file.Contains(ehdr.e_shoff, static_cast<std::uint64_t>(ehdr.e_shnum) * sizeof(Elf64_Shdr))) {
    return nullptr;
  }
  auto section = [&](unsigned index) {
    Elf64_Shdr shdr;
    std::memcpy(&shdr, file.data() + ehdr.e_shoff + index * sizeof(Elf64_Shdr), sizeof(shdr));
    return shdr;
  };
  for (unsigned i = 0; i < ehdr.e_shnum; ++i) {
    const Elf64_Shdr symtab = section(i);
    if (symtab.sh_type != SHT_SYMTAB || symtab.sh_entsize != sizeof(Elf64_Sym) ||
        symtab.sh_link >= ehdr.e_shnum || !file.Contains(symtab.sh_offset, symtab.sh_size)) {
      continue;
    }
    const Elf64_Shdr strtab = section(symtab.sh_link);
    if (!file.Contains(strtab.sh_offset, strtab.sh_size)) continue;
    const std::uint64_t count = symtab.sh_size / sizeof(Elf64_Sym);
    for (std::uint64_t s = 0; s < count; ++s) {
      Elf64_Sym sym;
      std::memcpy(&sym, file.data() + symtab.sh_offset + s * sizeof(Elf64_Sym), sizeof(sym));
      if (ELF64_ST_TYPE(sym.st_info) != STT_FUNC || sym.st_shndx == SHN_UNDEF) {
        continue;
      }
      const bool covers = sym.st_size == 0
                              ? address == sym.st_value
                              : address >= sym.st_value && address - sym.st_value < sym.st_size;
      if (!covers || sym.st_name >= strtab.sh_size) continue;
      const char* name = file.data() + strtab.sh_offset + sym.st_name;
      if (std::memchr(name, '\0', strtab.sh_size - sym.st_name) == nullptr) {
        return nullptr;
      }
      *start = sym.st_value;
      return name;
    }
  }
  return nullptr;
}

void CopyDemangled(const char* text, char* name, std::size_t max_name_length) {
  int status = -1;
  char* demangled = abi::__cxa_demangle(text, nullptr, nullptr, &status);
  if (status == 0 && demangled != nullptr) text = demangled;
  std::size_t length = std::strlen(text);
  if (length > max_name_length) length = max_name_length;
  std::memcpy(name, text, length);
  name[length] = '\0';
  std::free(demangled);
}

}  // namespace

bool SymbolFromAddress(const void* address, char* name, std::size_t max_name_length) {
  std::uintptr_t displacement = 0;
  return SymbolFromAddress(address, name, max_name_length, &displacement);
}

bool SymbolFromAddress(const void* address, char* name, std::size_t max_name_length,
                       std::uintptr_t* displacement) {
  if (name == nullptr || displacement == nullptr) return false;
  Dl_info info;
  link_map* map = nullptr;
  if (dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0) {
    return false;
  }
  if (info.dli_sname != nullptr && info.dli_sname[0] != '\0') {
    CopyDemangled(info.dli_sname, name, max_name_length);
    *displacement = reinterpret_cast<std::uintptr_t>(address) -
                    reinterpret_cast<std::uintptr_t>(info.dli_saddr);
    return true;
  }
  // The main program has an empty name in the link map.
  const char* path = (map != nullptr && map->l_name != nullptr && map->l_name[0] != '\0')
                         ? map->l_name
                         : "/proc/self/exe";
  const std::uint64_t load_bias = map != nullptr ? map->l_addr : 0;
  MappedFile file(path);
  const std::uint64_t file_address = reinterpret_cast<std::uintptr_t>(address) - load_bias;
  std::uint64_t start = 0;
  const char* symbol = FindInSymbolTable(file, file_address, &start);
  if (symbol == nullptr || symbol[0] == '\0') return false;
  CopyDemangled(symbol, name, max_name_length);
  *displacement = static_cast<std::uintptr_t>(file_address - start);
  return true;
}

}  // namespace platform
