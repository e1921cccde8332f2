/*
 * Stops a process with ptrace, copies its registers and reads its mappings and modules while it
 * stands still. Take seizes and interrupts threads until the list shows no new one, and only then
 * reads registers, /proc maps and the ELF images in the process's memory. The threads that did
 * stop are kept in stopped_, which Resume uses to detach them and hand back any signal the stop
 * took. Linux accepts ptrace requests only from the thread that attached, so Take, Resume and the
 * destructor have to run on the same one.
 */
#include <dirent.h>
#include <elf.h>
#include <sys/ptrace.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <time.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "crashkit/handler/process_snapshot.h"

namespace crashkit_handler {
namespace {

// How long one thread may take to stop (one in an uninterruptible wait is
// given up on) and how often the thread list is read while threads appear.
constexpr int kStopWaitMs = 2000;
// Bounds the work on a process that keeps starting threads; after this many rounds the snapshot
// goes on with those it has stopped.
constexpr int kMaxListRounds = 50;
// Sizes of note segments come from the other process's memory, so a larger one is skipped rather
// than allocated.
constexpr size_t kMaxNoteBytes = 64 * 1024;

// The monotonic clock keeps a change of the system time from stretching or cutting the wait.
int64_t NowMs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Gives an empty list when the directory cannot be opened, for example because the process is
// gone. Entries that are not entirely a positive number, such as "." and "..", are passed over.
std::vector<int> ThreadIds(uint32_t process_id) {
  std::vector<int> ids;
  DIR* dir = opendir(("/proc/" + std::to_string(process_id) + "/task").c_str());
  if (dir == nullptr) return ids;
  while (const dirent* entry = readdir(dir)) {
    char* end = nullptr;
    const long id = strtol(entry->d_name, &end, 10);
    if (end != entry->d_name && *end == '\0' && id > 0) ids.push_back(static_cast<int>(id));
  }
  closedir(dir);
  return ids;
}

// Waits for the thread's first stop after the interrupt. The signal of a
// signal-delivery stop is remembered so that it is not lost.
bool WaitForStop(int thread_id, int* pending_signal) {
  const int64_t deadline = NowMs() + kStopWaitMs;
  for (;;) {
    int status = 0;
    // __WALL makes waitpid cover threads as well as ordinary children. WNOHANG returns 0 while the
    // thread still runs, so the loop can watch its deadline.
    const pid_t got = waitpid(thread_id, &status, __WALL | WNOHANG);
    if (got == thread_id) {
      if (!WIFSTOPPED(status)) return false;  // it ended
      // The bits above 16 hold the ptrace event. A stop on the way to delivering SIGUSR1 has
      // status 0x0A7F, so event 0 and signal 10, and the signal is kept; the stop made by the
      // interrupt has a nonzero event and nothing to give back.
      const int event = status >> 16;
      const int signal_number = WSTOPSIG(status);
      if (event == 0 && signal_number != SIGTRAP && signal_number != SIGSTOP)
        *pending_signal = signal_number;
      return true;
    }
    // An interrupted call is tried again; other errors mean the thread can no longer be waited
    // for.
    if (got < 0 && errno != EINTR) return false;
    if (NowMs() >= deadline) return false;
    // One millisecond between polls, so a thread that stops quickly costs little time.
    struct timespec pause = {0, 1000000};
    nanosleep(&pause, nullptr);
  }
}

// A null fp leaves the floating-point area and MxCsr zero from the memset; the general registers
// are filled in either way.
void FillContext(const user_regs_struct& r, const user_fpregs_struct* fp, crashkit::CONTEXT* c) {
  memset(c, 0, sizeof(*c));
  c->ContextFlags = crashkit::kCaptureContextFlags;
  c->Rax = r.rax;
  c->Rcx = r.rcx;
  c->Rdx = r.rdx;
  c->Rbx = r.rbx;
  c->Rsp = r.rsp;
  c->Rbp = r.rbp;
  c->Rsi = r.rsi;
  c->Rdi = r.rdi;
  c->R8 = r.r8;
  c->R9 = r.r9;
  c->R10 = r.r10;
  c->R11 = r.r11;
  c->R12 = r.r12;
  c->R13 = r.r13;
  c->R14 = r.r14;
  c->R15 = r.r15;
  c->Rip = r.rip;
  c->EFlags = static_cast<uint32_t>(r.eflags);
  c->SegCs = static_cast<uint16_t>(r.cs);
  c->SegDs = static_cast<uint16_t>(r.ds);
  c->SegEs = static_cast<uint16_t>(r.es);
  c->SegFs = static_cast<uint16_t>(r.fs);
  c->SegGs = static_cast<uint16_t>(r.gs);
  c->SegSs = static_cast<uint16_t>(r.ss);
  if (fp != nullptr) {
    // The block is copied as it is, which works only while both structures have the same size.
    static_assert(sizeof(user_fpregs_struct) == sizeof(c->FltSave));
    memcpy(&c->FltSave, fp, sizeof(c->FltSave));
    c->MxCsr = fp->mxcsr;
  }
}

std::vector<SnapshotMapping> ReadMappings(uint32_t process_id) {
  std::vector<SnapshotMapping> mappings;
  std::ifstream maps("/proc/" + std::to_string(process_id) + "/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, offset, device, inode;
    SnapshotMapping mapping;
    fields >> range >> mapping.permissions >> offset >> device >> inode;
    // Takes the rest of the line, so a path with spaces stays whole. Anonymous memory has nothing
    // after the inode, and its path stays empty.
    std::getline(fields >> std::ws, mapping.path);
    const size_t dash = range.find('-');
    if (dash == std::string::npos) continue;
    mapping.start = strtoull(range.substr(0, dash).c_str(), nullptr, 16);
    mapping.end = strtoull(range.substr(dash + 1).c_str(), nullptr, 16);
    mapping.offset = strtoull(offset.c_str(), nullptr, 16);
    // Also drops lines whose addresses did not parse, as both ends are then 0.
    if (mapping.end <= mapping.start) continue;
    mappings.push_back(std::move(mapping));
  }
  return mappings;
}

// A partial read counts as a failure, so callers never use a buffer that is only partly filled.
bool ReadRemote(uint32_t process_id, uint64_t address, void* buffer, size_t size) {
  struct iovec local = {buffer, size};
  struct iovec remote = {reinterpret_cast<void*>(address), size};
  return process_vm_readv(static_cast<pid_t>(process_id), &local, 1, &remote, 1, 0) ==
         static_cast<ssize_t>(size);
}

// The build id note of the ELF image mapped at base, read from the
// process's memory (what is loaded, whatever became of the file).
std::string BuildIdAt(uint32_t process_id, uint64_t base) {
  // The header comes from another process and may be anything. The magic, the class and the entry
  // size are checked before use, and the limit of 256 entries bounds the allocation below.
  Elf64_Ehdr header;
  if (!ReadRemote(process_id, base, &header, sizeof(header)) ||
      memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_phentsize != sizeof(Elf64_Phdr) || header.e_phnum == 0 || header.e_phnum > 256) {
    return {};
  }
  std::vector<Elf64_Phdr> segments(header.e_phnum);
  if (!ReadRemote(process_id, base + header.e_phoff, segments.data(),
                  segments.size() * sizeof(Elf64_Phdr))) {
    return {};
  }
  // Ends up as the lowest loadable address, rounded down to its 4 KiB page: the link-time address
  // that corresponds to base.
  uint64_t first_load = UINT64_MAX;
  for (const Elf64_Phdr& segment : segments)
    if (segment.p_type == PT_LOAD && segment.p_vaddr < first_load)
      first_load = segment.p_vaddr & ~uint64_t{0xFFF};
  if (first_load == UINT64_MAX) return {};
  // What to add to a link-time address to get the one in the process. A shared object linked at 0
  // and mapped at 0x7f0000 has a bias of 0x7f0000; a fixed-address executable already uses its
  // real addresses, so its bias is 0.
  const uint64_t bias = header.e_type == ET_DYN ? base - first_load : 0;
  for (const Elf64_Phdr& segment : segments) {
    if (segment.p_type != PT_NOTE || segment.p_memsz == 0 || segment.p_memsz > kMaxNoteBytes)
      continue;
    std::string notes(segment.p_memsz, '\0');
    if (!ReadRemote(process_id, bias + segment.p_vaddr, notes.data(), notes.size())) continue;
    size_t at = 0;
    while (at + sizeof(Elf64_Nhdr) <= notes.size()) {
      Elf64_Nhdr note;
      memcpy(&note, notes.data() + at, sizeof(note));
      const size_t name_at = at + sizeof(note);
      // Name and descriptor are each padded to 4 bytes. For a note at 0 with a 4-byte name and a
      // 20-byte id, the name is at 12, the id at 16 and the next note at 36.
      const size_t desc_at = name_at + ((note.n_namesz + 3) & ~size_t{3});
      const size_t next = desc_at + ((note.n_descsz + 3) & ~size_t{3});
      // A note that would run past the segment ends the walk, so the name and descriptor below lie
      // inside the buffer.
      if (next > notes.size() || next <= at) break;
      // The name size of 4 counts the NUL, and the comparison includes it.
      if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 &&
          memcmp(notes.data() + name_at, "GNU", 4) == 0) {
        return notes.substr(desc_at, note.n_descsz);
      }
      at = next;
    }
  }
  return {};
}

std::vector<SnapshotModule> FindModules(uint32_t process_id,
                                        const std::vector<SnapshotMapping>& mappings) {
  std::vector<SnapshotModule> modules;
  // Maps a path to an index in modules, not a pointer, because the vector moves its elements as it
  // grows.
  std::map<std::string, size_t> by_path;
  for (const SnapshotMapping& mapping : mappings) {
    // Leaves out anonymous memory and kernel names such as [stack].
    if (mapping.path.empty() || mapping.path[0] != '/') continue;
    auto found = by_path.find(mapping.path);
    if (found == by_path.end()) {
      // A module starts where the file's first page is mapped.
      if (mapping.offset != 0) continue;
      by_path[mapping.path] = modules.size();
      modules.push_back({mapping.start, mapping.end - mapping.start, mapping.path, {}});
      continue;
    }
    SnapshotModule& module = modules[found->second];
    // Grows the module to its furthest mapping: 0x400000-0x401000 followed by 0x401000-0x410000
    // gives a size of 0x10000. Gaps between mappings are counted in.
    if (mapping.end > module.base + module.size) module.size = mapping.end - module.base;
  }
  for (SnapshotModule& module : modules) {
    // Mapped data files are no modules.
    char magic[4];
    if (!ReadRemote(process_id, module.base, magic, sizeof(magic)) ||
        memcmp(magic, ELFMAG, SELFMAG) != 0) {
      // An empty path marks the entry as dropped; the last loop copies only those that still have
      // one.
      module.path.clear();
      continue;
    }
    module.build_id = BuildIdAt(process_id, module.base);
  }
  std::vector<SnapshotModule> images;
  for (SnapshotModule& module : modules)
    if (!module.path.empty()) images.push_back(std::move(module));
  return images;
}

}  // namespace

std::unique_ptr<ProcessSnapshot> ProcessSnapshot::Take(uint32_t process_id,
                                                       std::vector<std::string>* notes) {
  std::unique_ptr<ProcessSnapshot> snapshot(new ProcessSnapshot(process_id));
  // Threads that could not be traced or stopped are remembered too, so each is tried and noted
  // once and does not count as new in the next round.
  std::set<int> seen;
  // Threads may start while others are being stopped: the list is read
  // again until it brings no new one.
  for (int round = 0; round < kMaxListRounds; ++round) {
    bool found_new = false;
    for (int thread_id : ThreadIds(process_id)) {
      if (!seen.insert(thread_id).second) continue;
      found_new = true;
      // Seizing attaches without stopping the thread or sending it a SIGSTOP; the interrupt below
      // does the stopping.
      if (ptrace(PTRACE_SEIZE, thread_id, nullptr, nullptr) != 0) {
        // ESRCH is left without a note: a thread may simply end between the listing and this call.
        if (errno != ESRCH)
          notes->push_back("thread " + std::to_string(thread_id) +
                           " could not be traced: " + strerror(errno));
        continue;
      }
      int pending_signal = 0;
      if (ptrace(PTRACE_INTERRUPT, thread_id, nullptr, nullptr) != 0 ||
          !WaitForStop(thread_id, &pending_signal)) {
        notes->push_back("thread " + std::to_string(thread_id) + " did not stop");
        ptrace(PTRACE_DETACH, thread_id, nullptr, nullptr);
        continue;
      }
      // Only threads seen to stop are entered, as the register reads below and the detach in
      // Resume need a stopped thread.
      snapshot->stopped_.push_back({thread_id, pending_signal});
    }
    if (!found_new) break;
  }

  // Starts after the last stop, so the registers all belong to the same standstill. A thread whose
  // registers cannot be read is missing from threads_ but stays in stopped_ and is still resumed.
  for (const Stopped& stopped : snapshot->stopped_) {
    user_regs_struct regs;
    user_fpregs_struct fpregs;
    if (ptrace(PTRACE_GETREGS, stopped.thread_id, nullptr, &regs) != 0) {
      notes->push_back("the registers of thread " + std::to_string(stopped.thread_id) +
                       " could not be read: " + strerror(errno));
      continue;
    }
    const bool has_fp = ptrace(PTRACE_GETFPREGS, stopped.thread_id, nullptr, &fpregs) == 0;
    SnapshotThread thread;
    thread.thread_id = static_cast<uint32_t>(stopped.thread_id);
    FillContext(regs, has_fp ? &fpregs : nullptr, &thread.context);
    snapshot->threads_.push_back(thread);
  }
  // Read while the threads are held, so that they cannot change the mappings between this and the
  // module search.
  snapshot->mappings_ = ReadMappings(process_id);
  snapshot->modules_ = FindModules(process_id, snapshot->mappings_);
  return snapshot;
}

ProcessSnapshot::~ProcessSnapshot() { Resume(); }

void ProcessSnapshot::Resume() {
  for (const Stopped& stopped : stopped_) {
    // The last argument is the signal the thread receives as it runs on; 0 delivers none.
    ptrace(PTRACE_DETACH, stopped.thread_id, nullptr,
           reinterpret_cast<void*>(static_cast<intptr_t>(stopped.pending_signal)));
  }
  // Makes a second call do nothing, so the destructor may follow an explicit Resume.
  stopped_.clear();
}

// The end is exclusive: an address equal to one mapping's end belongs to the next, if that starts
// there. The pointer is into mappings_ and is good only as long as the snapshot lives.
const SnapshotMapping* ProcessSnapshot::MappingAt(uint64_t address) const {
  for (const SnapshotMapping& mapping : mappings_)
    if (address >= mapping.start && address < mapping.end) return &mapping;
  return nullptr;
}

}  // namespace crashkit_handler
