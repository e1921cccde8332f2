#include <cxxabi.h>
#include <dwarf.h>
#include <elfutils/libdwfl.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "crashkit/handler/stack_walk.h"
#include "platform/crash/process_access.h"

namespace crashkit_handler {
namespace {

struct WalkState {
  platform::Handle process;
  const std::vector<WalkThread>* threads;
};

// The thread argument of each libdw thread is its WalkThread.
pid_t NextThread(Dwfl*, void* dwfl_arg, void** thread_argp) {
  const auto* state = static_cast<WalkState*>(dwfl_arg);
  const std::vector<WalkThread>& threads = *state->threads;
  const size_t next = *thread_argp == nullptr
                          ? 0
                          : static_cast<const WalkThread*>(*thread_argp) - threads.data() + 1;
  if (next >= threads.size()) return 0;
  *thread_argp = const_cast<WalkThread*>(&threads[next]);
  return static_cast<pid_t>(threads[next].thread_id);
}

bool GetThread(Dwfl*, pid_t tid, void* dwfl_arg, void** thread_argp) {
  const auto* state = static_cast<WalkState*>(dwfl_arg);
  for (const WalkThread& thread : *state->threads) {
    if (thread.thread_id == static_cast<uint32_t>(tid)) {
      *thread_argp = const_cast<WalkThread*>(&thread);
      return true;
    }
  }
  return false;
}

bool MemoryRead(Dwfl*, Dwarf_Addr address, Dwarf_Word* result, void* dwfl_arg) {
  const auto* state = static_cast<WalkState*>(dwfl_arg);
  return platform::crash::ReadProcessMemory(state->process, address, result, sizeof(*result));
}

// x86-64 in the DWARF register numbering: rax, rdx, rcx, rbx, rsi, rdi,
// rbp, rsp, r8 to r15, then the return address column, which holds rip.
bool SetInitialRegisters(Dwfl_Thread* thread, void* thread_arg) {
  const crashkit::CONTEXT& c = static_cast<const WalkThread*>(thread_arg)->context;
  const Dwarf_Word registers[17] = {c.Rax, c.Rdx, c.Rcx, c.Rbx, c.Rsi, c.Rdi, c.Rbp, c.Rsp, c.R8,
                                    c.R9,  c.R10, c.R11, c.R12, c.R13, c.R14, c.R15, c.Rip};
  return dwfl_thread_state_registers(thread, 0, 17, registers);
}

const Dwfl_Thread_Callbacks kThreadCallbacks = {
    NextThread, GetThread, MemoryRead, SetInitialRegisters, nullptr, nullptr,
};

std::string Demangled(const char* name) {
  int status = -1;
  char* demangled = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string text = status == 0 && demangled != nullptr ? demangled : name;
  free(demangled);
  return text;
}

// The source line of address (as libdw takes it). libdw gives the nearest
// row before an address even where no sequence of the unit's line table
// covers it (code without line information, such as _start placed after a
// unit's main), so the address must lie in the unit's own ranges, where it
// names them. Where one sequence ends at the address and another starts,
// the row that ends is no line of it.
bool SourceLine(Dwfl_Module* module, Dwarf_Addr address, crashkit::minidump::Frame* frame) {
  Dwfl_Line* found = dwfl_module_getsrc(module, address);
  Dwarf_Addr bias = 0;
  Dwarf_Line* row = found != nullptr ? dwfl_dwarf_line(found, &bias) : nullptr;
  Dwarf_Die* unit = found != nullptr ? dwfl_linecu(found) : nullptr;
  if (row == nullptr || unit == nullptr) return false;
  const Dwarf_Addr wanted = address - bias;
  if ((dwarf_hasattr(unit, DW_AT_ranges) || dwarf_hasattr(unit, DW_AT_low_pc)) &&
      dwarf_haspc(unit, wanted) != 1) {
    return false;
  }
  auto ends = [](Dwarf_Line* line) {
    bool end = false;
    return dwarf_lineendsequence(line, &end) != 0 || end;
  };
  if (ends(row)) {
    Dwarf_Lines* lines = nullptr;
    size_t count = 0;
    Dwarf_Addr at = 0;
    if (dwarf_lineaddr(row, &at) != 0 || dwarf_getsrclines(unit, &lines, &count) != 0) return false;
    auto address_of = [lines](size_t i) {
      Dwarf_Addr value = 0;
      dwarf_lineaddr(dwarf_onesrcline(lines, i), &value);
      return value;
    };
    // The rows are sorted by address: the first at that address, then on.
    size_t low = 0, high = count;
    while (low < high) {
      const size_t middle = low + (high - low) / 2;
      if (address_of(middle) < at) {
        low = middle + 1;
      } else {
        high = middle;
      }
    }
    row = nullptr;
    for (size_t i = low; i < count && row == nullptr && address_of(i) == at; ++i)
      if (!ends(dwarf_onesrcline(lines, i))) row = dwarf_onesrcline(lines, i);
    if (row == nullptr) return false;
  }
  const char* file = dwarf_linesrc(row, nullptr, nullptr);
  int number = 0;
  if (file == nullptr || dwarf_lineno(row, &number) != 0) return false;
  frame->file = file;
  frame->line = number > 0 ? static_cast<uint32_t>(number) : 0;
  return true;
}

struct FrameCollector {
  Dwfl* dwfl;
  crashkit::minidump::ThreadStack* stack;
};

int OnFrame(Dwfl_Frame* state, void* arg) {
  auto* collector = static_cast<FrameCollector*>(arg);
  Dwarf_Addr pc = 0;
  bool activation = false;
  if (!dwfl_frame_pc(state, &pc, &activation)) return DWARF_CB_ABORT;
  // A return address points after its call: the call's own line is one
  // byte before.
  const Dwarf_Addr lookup = activation || pc == 0 ? pc : pc - 1;
  crashkit::minidump::Frame frame;
  frame.pc = pc;
  if (Dwfl_Module* module = dwfl_addrmodule(collector->dwfl, lookup)) {
    Dwarf_Addr start = 0;
    const char* name =
        dwfl_module_info(module, nullptr, &start, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (name != nullptr) frame.module = name;
    frame.module_offset = pc - start;
    GElf_Off offset = 0;
    GElf_Sym symbol;
    if (const char* function =
            dwfl_module_addrinfo(module, lookup, &offset, &symbol, nullptr, nullptr, nullptr)) {
      frame.function = Demangled(function);
      frame.function_offset = offset + (pc - lookup);
    }
    SourceLine(module, lookup, &frame);
  }
  collector->stack->frames.push_back(std::move(frame));
  return collector->stack->frames.size() < kMaxFrames ? DWARF_CB_OK : DWARF_CB_ABORT;
}

}  // namespace

std::vector<crashkit::minidump::ThreadStack> WalkStacks(uint32_t process_id,
                                                        platform::Handle process,
                                                        const std::vector<WalkThread>& threads,
                                                        std::vector<std::string>* notes) {
  std::vector<crashkit::minidump::ThreadStack> stacks;
  // Separate debug files by build id: the system's folders, and the debug
  // folder of the prefix the handler is installed in (PREFIX/lib/debug,
  // beside it in PREFIX/lib or above it in a multiarch folder).
  static char* debuginfo_path = [] {
    std::string path = ":.debug:/usr/lib/debug";
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof(self));
    if (length > 0 && length < static_cast<ssize_t>(sizeof(self))) {
      std::string folder(self, static_cast<size_t>(length));
      folder.resize(folder.rfind('/'));
      path += ":" + folder + "/debug:" + folder + "/../debug";
    }
    return strdup(path.c_str());
  }();
  static const Dwfl_Callbacks callbacks = {
      dwfl_linux_proc_find_elf,
      dwfl_standard_find_debuginfo,
      nullptr,
      &debuginfo_path,
  };
  Dwfl* dwfl = dwfl_begin(&callbacks);
  if (dwfl == nullptr) {
    notes->push_back(std::string("no stack walk: ") + dwfl_errmsg(-1));
    return stacks;
  }
  WalkState state = {process, &threads};
  dwfl_report_begin(dwfl);
  const int reported = dwfl_linux_proc_report(dwfl, static_cast<pid_t>(process_id));
  dwfl_report_end(dwfl, nullptr, nullptr);
  if (reported != 0 || !dwfl_attach_state(dwfl, nullptr, static_cast<pid_t>(process_id),
                                          &kThreadCallbacks, &state)) {
    notes->push_back(std::string("no stack walk: ") + dwfl_errmsg(-1));
    dwfl_end(dwfl);
    return stacks;
  }
  for (const WalkThread& thread : threads) {
    crashkit::minidump::ThreadStack stack;
    stack.thread_id = thread.thread_id;
    FrameCollector collector = {dwfl, &stack};
    // An unwind that cannot go on ends in an error; the frames found stay.
    dwfl_getthread_frames(dwfl, static_cast<pid_t>(thread.thread_id), OnFrame, &collector);
    stacks.push_back(std::move(stack));
  }
  dwfl_end(dwfl);
  return stacks;
}

}  // namespace crashkit_handler
