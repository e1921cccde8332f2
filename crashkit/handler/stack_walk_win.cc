// The x64 stack walk over the unwind data every module carries: the
// exception directory's function entries (.pdata) and their unwind codes
// (.xdata), applied as the system's own unwinder applies them (prolog
// codes, chained entries, machine frames, an epilog at the first frame);
// a function without an entry is a leaf whose return address is at the
// stack pointer. Frames are named by the module's exports and, where the
// module's file carries one, its symbol table: a function entry names a
// frame only by a symbol at its very start, so a name is never a
// neighbour's.
#include "platform/win_api.h"
// psapi.h needs the types of windows.h.
#include <psapi.h>

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crashkit/handler/stack_walk.h"
#include "platform/crash/process_access.h"

namespace crashkit_handler {
namespace {

// Unwind operations.
enum : uint8_t {
  kPushNonvolatile = 0,
  kAllocLarge = 1,
  kAllocSmall = 2,
  kSetFramePointer = 3,
  kSaveNonvolatile = 4,
  kSaveNonvolatileFar = 5,
  kEpilog = 6,
  kSpareCode = 7,
  kSaveXmm128 = 8,
  kSaveXmm128Far = 9,
  kPushMachineFrame = 10,
};
constexpr uint8_t kChainInfo = 0x4;
constexpr int kRsp = 4;
constexpr int kMaxChain = 32;
constexpr size_t kMaxFunctionEntries = 4 << 20;
constexpr uint32_t kMaxSymbols = 4 << 20;

struct FunctionEntry {
  uint32_t begin;
  uint32_t end;
  uint32_t unwind;
};
static_assert(sizeof(FunctionEntry) == 12);

// The integer registers in the unwind codes' numbering (rax, rcx, rdx, rbx,
// rsp, rbp, rsi, rdi, r8 to r15) and the instruction pointer.
struct Registers {
  uint64_t r[16];
  uint64_t rip;
};

std::string Utf8(const wchar_t* text, size_t length) {
  if (length == 0) return std::string();
  const int n =
      WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0)
    WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), out.data(), n, nullptr,
                        nullptr);
  return out;
}

std::string Demangled(const std::string& name) {
  if (name.rfind("_Z", 0) != 0) return name;
  int status = -1;
  char* demangled = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
  std::string text = status == 0 && demangled != nullptr ? demangled : name;
  free(demangled);
  return text;
}

// The client's memory: a thread's stack from the dump where it holds the
// address, the client process otherwise.
class Memory {
 public:
  Memory(HANDLE process, const std::vector<WalkThread>& threads)
      : process_(process), threads_(threads) {}

  bool Read(uint64_t address, void* buffer, size_t size) const {
    for (const WalkThread& thread : threads_) {
      if (address >= thread.stack_start && address - thread.stack_start <= thread.stack.size() &&
          size <= thread.stack.size() - (address - thread.stack_start)) {
        memcpy(buffer, thread.stack.data() + (address - thread.stack_start), size);
        return true;
      }
    }
    return platform::crash::ReadProcessMemory(reinterpret_cast<platform::Handle>(process_), address,
                                              buffer, size);
  }
  bool Read64(uint64_t address, uint64_t* value) const { return Read(address, value, 8); }
  // Up to size bytes; how many arrived.
  size_t ReadSome(uint64_t address, void* buffer, size_t size) const {
    if (Read(address, buffer, size)) return size;
    size_t read = 0;
    platform::crash::ReadProcessMemory(reinterpret_cast<platform::Handle>(process_), address,
                                       buffer, size, &read);
    return read;
  }

 private:
  HANDLE process_;
  const std::vector<WalkThread>& threads_;
};

struct Symbol {
  uint32_t rva;
  std::string name;
};

// One module of the client, its unwind data and its names read when first
// needed.
class Module {
 public:
  Module(uint64_t base, uint64_t size, std::string path, std::wstring file)
      : base_(base), size_(size), path_(std::move(path)), file_(std::move(file)) {}

  uint64_t base() const { return base_; }
  bool Contains(uint64_t address) const { return address >= base_ && address - base_ < size_; }
  const std::string& path() const { return path_; }

  // The function entry that covers rva, or null (a leaf function).
  const FunctionEntry* EntryAt(const Memory& memory, uint32_t rva) {
    LoadHeaders(memory);
    const auto after = std::upper_bound(
        entries_.begin(), entries_.end(), rva,
        [](uint32_t value, const FunctionEntry& entry) { return value < entry.begin; });
    if (after == entries_.begin()) return nullptr;
    const FunctionEntry& entry = *(after - 1);
    return rva < entry.end ? &entry : nullptr;
  }

  // The name of the function at rva, and its start: a symbol exactly at the
  // function entry's start (or the start of the entry it continues), or,
  // without an entry, the nearest symbol of the file's table before rva.
  std::optional<Symbol> FunctionAt(const Memory& memory, uint32_t rva) {
    LoadHeaders(memory);
    LoadSymbols();
    if (const FunctionEntry* entry = EntryAt(memory, rva)) {
      std::optional<FunctionEntry> current = *entry;
      for (int depth = 0; current && depth <= kMaxChain; ++depth) {
        if (const Symbol* symbol = SymbolAt(current->begin)) return *symbol;
        current = ChainedEntry(memory, *current);
      }
      return std::nullopt;
    }
    const auto after =
        std::upper_bound(file_symbols_.begin(), file_symbols_.end(), rva,
                         [](uint32_t value, const Symbol& symbol) { return value < symbol.rva; });
    if (after == file_symbols_.begin()) return std::nullopt;
    return *(after - 1);
  }

  // The entry an entry's unwind data continues, when it is chained.
  std::optional<FunctionEntry> ChainedEntry(const Memory& memory, const FunctionEntry& entry) {
    uint8_t header[4];
    if (!memory.Read(base_ + entry.unwind, header, sizeof(header)) ||
        ((header[0] >> 3) & kChainInfo) == 0) {
      return std::nullopt;
    }
    const uint32_t codes = (header[2] + 1u) & ~1u;
    FunctionEntry primary;
    if (!memory.Read(base_ + entry.unwind + 4 + codes * 2, &primary, sizeof(primary)))
      return std::nullopt;
    return primary;
  }

 private:
  const Symbol* SymbolAt(uint32_t rva) const {
    for (const std::vector<Symbol>* symbols : {&file_symbols_, &exports_}) {
      const auto at =
          std::lower_bound(symbols->begin(), symbols->end(), rva,
                           [](const Symbol& symbol, uint32_t value) { return symbol.rva < value; });
      if (at != symbols->end() && at->rva == rva) return &*at;
    }
    return nullptr;
  }

  void LoadHeaders(const Memory& memory) {
    if (headers_loaded_) return;
    headers_loaded_ = true;
    IMAGE_DOS_HEADER dos;
    IMAGE_NT_HEADERS64 nt;
    if (!memory.Read(base_, &dos, sizeof(dos)) || dos.e_magic != IMAGE_DOS_SIGNATURE ||
        dos.e_lfanew <= 0 || dos.e_lfanew > 0x10000 ||
        !memory.Read(base_ + static_cast<uint64_t>(dos.e_lfanew), &nt, sizeof(nt)) ||
        nt.Signature != IMAGE_NT_SIGNATURE ||
        nt.OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
      return;
    }
    const uint64_t table = base_ + static_cast<uint64_t>(dos.e_lfanew) +
                           offsetof(IMAGE_NT_HEADERS64, OptionalHeader) +
                           nt.FileHeader.SizeOfOptionalHeader;
    sections_.resize(std::min<size_t>(nt.FileHeader.NumberOfSections, 256));
    if (!sections_.empty() &&
        !memory.Read(table, sections_.data(), sections_.size() * sizeof(IMAGE_SECTION_HEADER))) {
      sections_.clear();
    }
    const IMAGE_DATA_DIRECTORY& exceptions =
        nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXCEPTION];
    const size_t count = exceptions.Size / sizeof(FunctionEntry);
    if (exceptions.VirtualAddress != 0 && count > 0 && count <= kMaxFunctionEntries) {
      entries_.resize(count);
      if (!memory.Read(base_ + exceptions.VirtualAddress, entries_.data(),
                       count * sizeof(FunctionEntry))) {
        entries_.clear();
      }
      // The table is sorted by start; a damaged one is sorted here.
      std::sort(entries_.begin(), entries_.end(),
                [](const FunctionEntry& a, const FunctionEntry& b) { return a.begin < b.begin; });
    }
    LoadExports(memory, nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT]);
  }

  void LoadExports(const Memory& memory, const IMAGE_DATA_DIRECTORY& directory) {
    IMAGE_EXPORT_DIRECTORY exports;
    if (directory.VirtualAddress == 0 ||
        !memory.Read(base_ + directory.VirtualAddress, &exports, sizeof(exports)) ||
        exports.NumberOfNames > 65536 || exports.NumberOfFunctions > 65536) {
      return;
    }
    std::vector<uint32_t> names(exports.NumberOfNames);
    std::vector<uint16_t> ordinals(exports.NumberOfNames);
    std::vector<uint32_t> functions(exports.NumberOfFunctions);
    if (names.empty() || functions.empty() ||
        !memory.Read(base_ + exports.AddressOfNames, names.data(), names.size() * 4) ||
        !memory.Read(base_ + exports.AddressOfNameOrdinals, ordinals.data(), ordinals.size() * 2) ||
        !memory.Read(base_ + exports.AddressOfFunctions, functions.data(), functions.size() * 4)) {
      return;
    }
    for (size_t i = 0; i < names.size(); ++i) {
      if (ordinals[i] >= functions.size()) continue;
      const uint32_t rva = functions[ordinals[i]];
      // A forwarder names another module's function.
      if (rva >= directory.VirtualAddress && rva - directory.VirtualAddress < directory.Size)
        continue;
      char name[256];
      const size_t got = memory.ReadSome(base_ + names[i], name, sizeof(name) - 1);
      name[got] = '\0';
      if (name[0] != '\0') exports_.push_back({rva, name});
    }
    std::sort(exports_.begin(), exports_.end(),
              [](const Symbol& a, const Symbol& b) { return a.rva < b.rva; });
  }

  // The function symbols of the file's COFF symbol table, which the image
  // in memory does not hold.
  void LoadSymbols() {
    if (symbols_loaded_) return;
    symbols_loaded_ = true;
    if (sections_.empty()) return;
    HANDLE file = CreateFileW(file_.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    auto read_at = [file](uint64_t offset, void* buffer, size_t size) {
      LARGE_INTEGER at;
      at.QuadPart = static_cast<LONGLONG>(offset);
      DWORD got = 0;
      return SetFilePointerEx(file, at, nullptr, FILE_BEGIN) &&
             ReadFile(file, buffer, static_cast<DWORD>(size), &got, nullptr) && got == size;
    };
    IMAGE_DOS_HEADER dos;
    IMAGE_FILE_HEADER header;
    LARGE_INTEGER file_size;
    if (GetFileSizeEx(file, &file_size) && read_at(0, &dos, sizeof(dos)) &&
        dos.e_magic == IMAGE_DOS_SIGNATURE && dos.e_lfanew > 0 &&
        read_at(static_cast<uint64_t>(dos.e_lfanew) + 4, &header, sizeof(header)) &&
        header.PointerToSymbolTable != 0 && header.NumberOfSymbols > 0 &&
        header.NumberOfSymbols <= kMaxSymbols) {
      const uint64_t table_size = uint64_t{header.NumberOfSymbols} * IMAGE_SIZEOF_SYMBOL;
      const uint64_t strings_at = header.PointerToSymbolTable + table_size;
      uint32_t strings_size = 0;
      if (strings_at + 4 <= static_cast<uint64_t>(file_size.QuadPart) &&
          read_at(strings_at, &strings_size, 4) &&
          strings_at + strings_size <= static_cast<uint64_t>(file_size.QuadPart)) {
        std::string table(table_size, '\0');
        std::string strings(strings_size, '\0');
        if (read_at(header.PointerToSymbolTable, table.data(), table.size()) &&
            (strings_size <= 4 || read_at(strings_at, strings.data(), strings.size()))) {
          ParseSymbols(table, strings, header.NumberOfSymbols);
        }
      }
    }
    CloseHandle(file);
  }

  void ParseSymbols(const std::string& table, const std::string& strings, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
      IMAGE_SYMBOL symbol;
      memcpy(&symbol, table.data() + uint64_t{i} * IMAGE_SIZEOF_SYMBOL, IMAGE_SIZEOF_SYMBOL);
      i += symbol.NumberOfAuxSymbols;
      const bool function = ISFCN(symbol.Type);
      if (!function || symbol.SectionNumber <= 0 ||
          static_cast<size_t>(symbol.SectionNumber) > sections_.size() ||
          (symbol.StorageClass != IMAGE_SYM_CLASS_EXTERNAL &&
           symbol.StorageClass != IMAGE_SYM_CLASS_STATIC)) {
        continue;
      }
      std::string name;
      if (symbol.N.Name.Short != 0) {
        name.assign(reinterpret_cast<const char*>(symbol.N.ShortName),
                    strnlen(reinterpret_cast<const char*>(symbol.N.ShortName), 8));
      } else if (symbol.N.Name.Long < strings.size()) {
        const char* text = strings.data() + symbol.N.Name.Long;
        name.assign(text, strnlen(text, strings.size() - symbol.N.Name.Long));
      }
      if (name.empty()) continue;
      file_symbols_.push_back(
          {sections_[symbol.SectionNumber - 1].VirtualAddress + symbol.Value, Demangled(name)});
    }
    std::sort(file_symbols_.begin(), file_symbols_.end(),
              [](const Symbol& a, const Symbol& b) { return a.rva < b.rva; });
  }

  const uint64_t base_;
  const uint64_t size_;
  const std::string path_;
  const std::wstring file_;
  bool headers_loaded_ = false;
  bool symbols_loaded_ = false;
  std::vector<IMAGE_SECTION_HEADER> sections_;
  std::vector<FunctionEntry> entries_;
  std::vector<Symbol> exports_;
  std::vector<Symbol> file_symbols_;
};

std::vector<std::unique_ptr<Module>> ModulesOf(HANDLE process) {
  std::vector<std::unique_ptr<Module>> modules;
  std::vector<HMODULE> handles(1024);
  DWORD needed = 0;
  if (!K32EnumProcessModules(process, handles.data(),
                             static_cast<DWORD>(handles.size() * sizeof(HMODULE)), &needed)) {
    return modules;
  }
  handles.resize(std::min<size_t>(handles.size(), needed / sizeof(HMODULE)));
  for (HMODULE handle : handles) {
    MODULEINFO info;
    wchar_t path[MAX_PATH * 4];
    if (!K32GetModuleInformation(process, handle, &info, sizeof(info))) continue;
    const DWORD length = K32GetModuleFileNameExW(process, handle, path, MAX_PATH * 4);
    modules.push_back(std::make_unique<Module>(reinterpret_cast<uint64_t>(info.lpBaseOfDll),
                                               info.SizeOfImage, Utf8(path, length),
                                               std::wstring(path, length)));
  }
  return modules;
}

class Walker {
 public:
  Walker(const Memory& memory, std::vector<std::unique_ptr<Module>>* modules)
      : memory_(memory), modules_(modules) {}

  Module* ModuleAt(uint64_t address) {
    for (const auto& module : *modules_)
      if (module->Contains(address)) return module.get();
    return nullptr;
  }

  // One frame up: the caller's registers. False when the stack cannot be
  // read or the unwind data makes no sense.
  bool Unwind(Registers* registers, bool first) {
    Module* module = ModuleAt(registers->rip);
    const FunctionEntry* entry =
        module != nullptr
            ? module->EntryAt(memory_, static_cast<uint32_t>(registers->rip - module->base()))
            : nullptr;
    if (entry == nullptr) return PopReturnAddress(registers);
    if (first && UnwindEpilog(registers)) return true;
    bool machine_frame = false;
    FunctionEntry current = *entry;
    uint32_t offset = static_cast<uint32_t>(registers->rip - module->base() - entry->begin);
    for (int depth = 0;; ++depth) {
      if (depth > kMaxChain) return false;
      if (!ApplyCodes(module->base(), current.unwind, offset, registers, &machine_frame))
        return false;
      const std::optional<FunctionEntry> primary = module->ChainedEntry(memory_, current);
      if (!primary) break;
      current = *primary;
      // The entry continued has run its whole prolog.
      offset = UINT32_MAX;
    }
    return machine_frame || PopReturnAddress(registers);
  }

 private:
  bool PopReturnAddress(Registers* registers) {
    if (!memory_.Read64(registers->r[kRsp], &registers->rip)) return false;
    registers->r[kRsp] += 8;
    return true;
  }

  // The unwind codes of one entry's unwind data for code at offset from the
  // function's start: the codes of the prolog's part that has run, in
  // reverse.
  bool ApplyCodes(uint64_t base, uint32_t unwind, uint32_t offset, Registers* registers,
                  bool* machine_frame) {
    uint8_t header[4];
    if (!memory_.Read(base + unwind, header, sizeof(header))) return false;
    const uint8_t version = header[0] & 7;
    if (version != 1 && version != 2) return false;
    const uint8_t prolog_size = header[1];
    const uint8_t count = header[2];
    const int frame_register = header[3] & 15;
    const uint64_t frame_offset = static_cast<uint64_t>(header[3] >> 4) * 16;
    std::vector<uint16_t> codes(count);
    if (count > 0 && !memory_.Read(base + unwind + 4, codes.data(), count * 2u)) return false;
    const bool in_prolog = offset < prolog_size;
    auto ran = [&](size_t i) { return !in_prolog || (codes[i] & 0xFF) <= offset; };
    auto slot = [&](size_t i) -> uint32_t { return i < codes.size() ? codes[i] : 0; };
    // Saved registers lie at offsets from the frame: the frame register
    // less its offset once it is set, the stack pointer until then.
    uint64_t frame = registers->r[kRsp];
    if (frame_register != 0) {
      for (size_t i = 0; i < codes.size(); i += SlotsOf(codes[i])) {
        if (((codes[i] >> 8) & 15) == kSetFramePointer && ran(i)) {
          frame = registers->r[frame_register] - frame_offset;
          break;
        }
      }
    }
    for (size_t i = 0; i < codes.size();) {
      const uint8_t op = (codes[i] >> 8) & 15;
      const uint8_t info = codes[i] >> 12;
      const size_t slots = SlotsOf(codes[i]);
      if (slots == 0) return false;
      if (!ran(i)) {
        i += slots;
        continue;
      }
      uint64_t& rsp = registers->r[kRsp];
      switch (op) {
        case kPushNonvolatile:
          if (!memory_.Read64(rsp, &registers->r[info])) return false;
          rsp += 8;
          break;
        case kAllocLarge:
          rsp += info == 0 ? uint64_t{slot(i + 1)} * 8 : slot(i + 1) | (slot(i + 2) << 16);
          break;
        case kAllocSmall:
          rsp += uint64_t{info} * 8 + 8;
          break;
        case kSetFramePointer:
          rsp = registers->r[frame_register] - frame_offset;
          break;
        case kSaveNonvolatile:
          if (!memory_.Read64(frame + uint64_t{slot(i + 1)} * 8, &registers->r[info])) return false;
          break;
        case kSaveNonvolatileFar:
          if (!memory_.Read64(frame + (slot(i + 1) | (slot(i + 2) << 16)), &registers->r[info]))
            return false;
          break;
        case kPushMachineFrame: {
          // The processor's frame: (error code,) rip, cs, eflags, rsp, ss.
          const uint64_t at = rsp + (info != 0 ? 8 : 0);
          if (!memory_.Read64(at, &registers->rip) || !memory_.Read64(at + 24, &rsp)) return false;
          *machine_frame = true;
          break;
        }
        default:  // saved vector registers and epilog notes: nothing to undo here
          break;
      }
      i += slots;
    }
    return true;
  }

  static size_t SlotsOf(uint16_t code) {
    const uint8_t op = (code >> 8) & 15;
    const uint8_t info = code >> 12;
    switch (op) {
      case kAllocLarge:
        return info == 0 ? 2 : 3;
      case kSaveNonvolatile:
      case kSaveXmm128:
      case kEpilog:
        return 2;
      case kSaveNonvolatileFar:
      case kSaveXmm128Far:
      case kSpareCode:
        return 3;
      case kPushNonvolatile:
      case kAllocSmall:
      case kSetFramePointer:
      case kPushMachineFrame:
        return 1;
      default:
        return 0;
    }
  }

  // At the first frame the code may stand in an epilog, after the prolog's
  // work was partly undone: "add rsp, n" or "lea rsp, [reg + n]", pops,
  // then "ret". Such code is run forward here instead.
  bool UnwindEpilog(Registers* registers) {
    uint8_t code[64];
    const size_t size = memory_.ReadSome(registers->rip, code, sizeof(code));
    Registers after = *registers;
    size_t at = 0;
    auto byte = [&](size_t i) -> int { return i < size ? code[i] : -1; };
    if (byte(0) == 0x48 && byte(1) == 0x83 && byte(2) == 0xC4) {
      after.r[kRsp] += static_cast<int8_t>(byte(3));
      at = 4;
    } else if (byte(0) == 0x48 && byte(1) == 0x81 && byte(2) == 0xC4 && size >= 7) {
      int32_t add;
      memcpy(&add, code + 3, 4);
      after.r[kRsp] += add;
      at = 7;
    } else if ((byte(0) == 0x48 || byte(0) == 0x49) && byte(1) == 0x8D &&
               ((byte(2) >> 3) & 7) == kRsp && (byte(2) >> 6) != 3 && (byte(2) & 7) != kRsp) {
      // lea rsp, [base + displacement]
      const int base = (byte(2) & 7) | (byte(0) == 0x49 ? 8 : 0);
      const int mode = byte(2) >> 6;
      int64_t displacement = 0;
      if (mode == 1 && size >= 4) {
        displacement = static_cast<int8_t>(code[3]);
        at = 4;
      } else if (mode == 2 && size >= 7) {
        int32_t value;
        memcpy(&value, code + 3, 4);
        displacement = value;
        at = 7;
      } else {
        return false;
      }
      after.r[kRsp] = registers->r[base] + displacement;
    }
    for (;;) {
      int reg = -1;
      if (byte(at) >= 0x58 && byte(at) <= 0x5F) {
        reg = byte(at) - 0x58;
        at += 1;
      } else if (byte(at) == 0x41 && byte(at + 1) >= 0x58 && byte(at + 1) <= 0x5F) {
        reg = byte(at + 1) - 0x58 + 8;
        at += 2;
      } else {
        break;
      }
      if (!memory_.Read64(after.r[kRsp], &after.r[reg])) return false;
      after.r[kRsp] += 8;
    }
    if (byte(at) == 0xF3) ++at;  // "rep ret"
    if (byte(at) != 0xC3) return false;
    if (!PopReturnAddress(&after)) return false;
    *registers = after;
    return true;
  }

  const Memory& memory_;
  std::vector<std::unique_ptr<Module>>* modules_;
};

crashkit::minidump::Frame FrameAt(Walker* walker, const Memory& memory, uint64_t pc, bool first) {
  crashkit::minidump::Frame frame;
  frame.pc = pc;
  // A return address points after its call, which may end its function.
  const uint64_t lookup = first || pc == 0 ? pc : pc - 1;
  Module* module = walker->ModuleAt(lookup);
  if (module == nullptr) return frame;
  frame.module = module->path();
  frame.module_offset = pc - module->base();
  if (const auto symbol =
          module->FunctionAt(memory, static_cast<uint32_t>(lookup - module->base()))) {
    frame.function = symbol->name;
    frame.function_offset = pc - module->base() - symbol->rva;
  }
  return frame;
}

}  // namespace

std::vector<crashkit::minidump::ThreadStack> WalkStacks(uint32_t process_id,
                                                        platform::Handle /*process*/,
                                                        const std::vector<WalkThread>& threads,
                                                        std::vector<std::string>* notes) {
  std::vector<crashkit::minidump::ThreadStack> stacks;
  // A handle that may list the modules, which a registration's may not.
  HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, process_id);
  if (process == nullptr) {
    notes->push_back("no stack walk: the process cannot be read (error " +
                     std::to_string(GetLastError()) + ")");
    return stacks;
  }
  std::vector<std::unique_ptr<Module>> modules = ModulesOf(process);
  if (modules.empty())
    notes->push_back("no stack walk: the modules cannot be listed (error " +
                     std::to_string(GetLastError()) + ")");
  const Memory memory(process, threads);
  Walker walker(memory, &modules);
  size_t unnamed = 0;
  for (const WalkThread& thread : threads) {
    crashkit::minidump::ThreadStack stack;
    stack.thread_id = thread.thread_id;
    Registers registers = {};
    const crashkit::CONTEXT& c = thread.context;
    const uint64_t values[16] = {c.Rax, c.Rcx, c.Rdx, c.Rbx, c.Rsp, c.Rbp, c.Rsi, c.Rdi,
                                 c.R8,  c.R9,  c.R10, c.R11, c.R12, c.R13, c.R14, c.R15};
    memcpy(registers.r, values, sizeof(values));
    registers.rip = c.Rip;
    if (!modules.empty() && registers.rip != 0) {
      stack.frames.push_back(FrameAt(&walker, memory, registers.rip, true));
      while (stack.frames.size() < kMaxFrames) {
        const uint64_t sp = registers.r[kRsp];
        // The walk ends at a return address outside every module (the
        // thread's start) or one that makes no progress.
        if (!walker.Unwind(&registers, stack.frames.size() == 1) || registers.rip == 0 ||
            registers.r[kRsp] <= sp || walker.ModuleAt(registers.rip - 1) == nullptr) {
          break;
        }
        stack.frames.push_back(FrameAt(&walker, memory, registers.rip, false));
      }
    }
    for (const crashkit::minidump::Frame& frame : stack.frames) unnamed += frame.function.empty();
    stacks.push_back(std::move(stack));
  }
  CloseHandle(process);
  if (unnamed > 0)
    notes->push_back(std::to_string(unnamed) +
                     " frames name no function: their module neither exports it nor carries a "
                     "symbol table that names it");
  return stacks;
}

}  // namespace crashkit_handler
