/*
 * Turns one client process into the bytes of a minidump and later tells a crashed client that it
 * may end. CaptureDump stops the client through a ProcessSnapshot, reads the exception record and
 * annotations, picks the registers for each thread, and from those registers copies and walks the
 * stacks; only then does it resume the client and encode the result from its own copies. Failures
 * along the way become lines in info.notes, which the helpers share, so the report stream is
 * encoded last. EndCrashedClient writes into the record that CaptureDump reads, so it has to come
 * after it.
 */
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <cstddef>

#include "crashkit/handler/client_records.h"
#include "crashkit/handler/dump.h"
#include "crashkit/handler/minidump_writer.h"
#include "crashkit/handler/process_snapshot.h"
#include "crashkit/handler/stack_walk.h"
#include "crashkit/minidump/minidump_format.h"
#include "platform/crash/process_access.h"

namespace crashkit_handler {
namespace {

namespace md = crashkit::minidump;

// Below the stack pointer: the red zone a leaf function may use; above it,
// how much of a stack a report keeps.
constexpr uint64_t kRedZone = 128;
constexpr uint64_t kMaxStackBytes = 256 * 1024;
// How far below its stack an overflowed stack pointer may be: the system's
// gap below the main thread's stack (256 pages by default) and more.
constexpr uint64_t kMaxStackGapBytes = 2 * 1024 * 1024;

std::string Hex(uint64_t value) {
  char text[24];
  snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

bool IsReadable(const SnapshotMapping& mapping) {
  return !mapping.permissions.empty() && mapping.permissions[0] == 'r';
}

// The stack a stack pointer that overflowed has left: the first readable
// mapping above it, when that is private writable memory and close enough
// (the guard page of a thread's stack, or the gap the system keeps below
// the main thread's) to be its stack. Null when there is none.
const SnapshotMapping* StackAbove(const ProcessSnapshot& snapshot, uint64_t sp) {
  for (const SnapshotMapping& mapping : snapshot.mappings()) {
    // Unreadable mappings, such as a guard page, are stepped over. Taking the first match as the
    // nearest one relies on the mappings being in ascending address order.
    if (mapping.end <= sp || !IsReadable(mapping)) continue;
    // The caller comes here only when sp is in no readable mapping, so a readable one that ends
    // above sp also starts above it and the unsigned subtraction cannot wrap.
    if (mapping.start - sp > kMaxStackGapBytes) return nullptr;
    const bool private_writable = mapping.permissions.size() > 3 && mapping.permissions[1] == 'w' &&
                                  mapping.permissions[3] == 'p';
    return private_writable ? &mapping : nullptr;
  }
  return nullptr;
}

// Fills the thread's stack only on success; on each failure the thread stays in the report with
// its registers and a note says why the stack is absent.
void ReadStack(const ProcessSnapshot& snapshot, platform::Handle process,
               MinidumpContent::Thread* thread, std::vector<std::string>* notes) {
  const uint64_t sp = thread->context.Rsp;
  const std::string name = "thread " + std::to_string(thread->thread_id);
  const SnapshotMapping* mapping = snapshot.MappingAt(sp);
  uint64_t start;
  if (mapping != nullptr && IsReadable(*mapping)) {
    // Comparing the distance keeps the start inside the mapping: with a mapping at 0x7000, an sp
    // of 0x7100 starts the copy at 0x7080, but an sp of 0x7040 is only 64 bytes in and starts it
    // at 0x7000.
    start = sp - mapping->start > kRedZone ? sp - kRedZone : mapping->start;
  } else {
    // A stack overflow: the frames it left are just above the stack
    // pointer, where a debugger's unwind starts.
    mapping = StackAbove(snapshot, sp);
    if (mapping == nullptr) {
      notes->push_back(name + ": the stack pointer " + Hex(sp) + " is in no " +
                       (snapshot.MappingAt(sp) == nullptr ? "mapping" : "readable mapping") +
                       "; no stack memory");
      return;
    }
    start = mapping->start;
    notes->push_back(name + ": the stack pointer " + Hex(sp) +
                     " is below its stack; the stack from " + Hex(start) + " is kept");
  }
  // The cap counts upward from start, so a deep stack keeps its innermost frames and loses the
  // oldest callers.
  const uint64_t end =
      mapping->end - start > kMaxStackBytes ? start + kMaxStackBytes : mapping->end;
  std::string bytes(end - start, '\0');
  size_t read = 0;
  if (!platform::crash::ReadProcessMemory(process, start, bytes.data(), bytes.size(), &read)) {
    notes->push_back(name + ": the stack at " + Hex(start) + " is unreadable");
    return;
  }
  // Drops the zero filling beyond what was read, so that it cannot pass for stack contents.
  bytes.resize(read);
  thread->stack_start = start;
  thread->stack = std::move(bytes);
}

// Execute is tested first, then write. The result has no write-only form, so "-w-p" becomes
// read-write; "r-xp" becomes execute-read, and an empty string becomes no access.
uint32_t ProtectOf(const std::string& permissions) {
  const bool r = permissions.size() > 0 && permissions[0] == 'r';
  const bool w = permissions.size() > 1 && permissions[1] == 'w';
  const bool x = permissions.size() > 2 && permissions[2] == 'x';
  if (x) return w ? md::kPageExecuteReadWrite : r ? md::kPageExecuteRead : md::kPageExecute;
  if (w) return md::kPageReadWrite;
  return r ? md::kPageReadOnly : md::kPageNoAccess;
}

void DescribeSystem(MinidumpContent* content) {
  struct utsname name;
  if (uname(&name) == 0) {
    content->system_version =
        std::string(name.sysname) + " " + name.release + " " + name.version + " " + name.machine;
    unsigned major = 0, minor = 0, patch = 0;
    // Parsing stops at the first mismatch: "6.1.0-13-amd64" gives 6, 1 and 0, while "6.1" leaves
    // patch at its initial 0.
    sscanf(name.release, "%u.%u.%u", &major, &minor, &patch);
    content->major_version = major;
    content->minor_version = minor;
    content->build_number = patch;
  }
  const long processors = sysconf(_SC_NPROCESSORS_ONLN);
  // The count must fit in eight bits: unclamped, 256 processors would be stored as 0. A sysconf
  // failure (-1) is reported as 1.
  content->number_of_processors = static_cast<uint8_t>(processors < 1     ? 1
                                                       : processors > 255 ? 255
                                                                          : processors);
}

}  // namespace

CapturedDump CaptureDump(const DumpRequest& request) {
  CapturedDump dump;
  crashkit::minidump::ReportInfo& info = dump.info;
  info.crash = request.crash;
  info.process_id = request.process_id;
  info.report_time = static_cast<int64_t>(time(nullptr));
  info.annotations = request.annotations;

  // Everything is read while the client stands still.
  std::unique_ptr<ProcessSnapshot> snapshot =
      ProcessSnapshot::Take(request.process_id, &info.notes);
  const ClientMemory memory(request.process_id, request.process);
  const ClientException exception = ReadClientException(memory, request.exception_info_address);
  if (!exception.readable) info.notes.push_back("the client's exception record is unreadable");
  info.thread_id = exception.thread_id;
  info.exception_code = exception.record.ExceptionCode;
  info.exception_flags = exception.record.ExceptionFlags;
  info.exception_address = exception.record.ExceptionAddress;
  info.signal_number = exception.signal_number;
  info.fault_address = exception.fault_address;
  std::vector<ClientRange> ranges;
  ReadClientAnnotations(memory, &info, &ranges);

  MinidumpContent content;
  content.time_date_stamp = static_cast<uint32_t>(info.report_time);
  content.process_id = request.process_id;
  DescribeSystem(&content);
  bool exception_thread_listed = false;
  for (const SnapshotThread& stopped : snapshot->threads()) {
    MinidumpContent::Thread thread;
    thread.thread_id = stopped.thread_id;
    // The reporting thread stands in the client's handler; the report
    // shows it where the exception left it.
    if (stopped.thread_id == exception.thread_id && exception.has_context) {
      thread.context = exception.context;
      exception_thread_listed = true;
    } else {
      thread.context = stopped.context;
    }
    content.threads.push_back(std::move(thread));
  }
  // A thread missing from the snapshot can still be the one that raised the exception; its saved
  // context is enough to list it, and it goes first.
  if (!exception_thread_listed && exception.has_context) {
    MinidumpContent::Thread thread;
    thread.thread_id = exception.thread_id;
    thread.context = exception.context;
    content.threads.insert(content.threads.begin(), std::move(thread));
  }
  // Runs after the contexts are settled, since each copy starts from the chosen Rsp.
  for (MinidumpContent::Thread& thread : content.threads)
    ReadStack(*snapshot, request.process, &thread, &info.notes);

  std::vector<WalkThread> walk;
  for (const MinidumpContent::Thread& thread : content.threads)
    walk.push_back({thread.thread_id, thread.context});
  // Walks from the same contexts, so the reporting thread's trace begins at the exception and not
  // inside the client's handler.
  info.stacks = WalkStacks(request.process_id, request.process, walk, &info.notes);
  for (const SnapshotModule& module : snapshot->modules())
    content.modules.push_back({module.base, module.size, module.path, module.build_id});
  // A path that starts with '/' marks a file mapping as image; anonymous memory and bracketed
  // names such as "[stack]" count as private.
  for (const SnapshotMapping& mapping : snapshot->mappings()) {
    content.regions.push_back(
        {mapping.start, mapping.end - mapping.start, ProtectOf(mapping.permissions),
         mapping.path.empty() || mapping.path[0] != '/' ? md::kMemPrivate : md::kMemImage});
  }
  // Reads of client memory belong above this call; what follows uses copies, so the client is not
  // held during encoding.
  snapshot->Resume();

  for (ClientRange& range : ranges) content.memory.push_back({range.base, std::move(range.bytes)});
  if (exception.readable) {
    content.has_exception = true;
    content.exception_thread_id = exception.thread_id;
    // Debuggers read a Linux dump's exception code as the signal.
    content.exception.exception_code = static_cast<uint32_t>(exception.signal_number);
    // On x86-64 Linux 11 is SIGSEGV and 7 is SIGBUS, where the address that was accessed tells
    // more than the recorded exception address.
    const bool memory_fault = exception.signal_number == 11 || exception.signal_number == 7;
    content.exception.exception_address =
        memory_fault ? exception.fault_address : exception.record.ExceptionAddress;
    content.exception_context = exception.context;
  }
  // A note added to info after this point would be missing from the file.
  content.report_stream = crashkit::minidump::EncodeReportStream(info);
  dump.bytes = WriteMinidump(content);
  return dump;
}

// The cleared pointer is also what CrashPublished takes as no crash, so a further signal of the
// crash event starts no second report.
bool EndCrashedClient(const DumpRequest& request, uint32_t /*exception_code*/) {
  const uint64_t none = 0;
  return platform::crash::WriteProcessMemory(
      request.process,
      request.exception_info_address + offsetof(crashkit::ExceptionInfoRecord, exception_pointers),
      &none, sizeof(none));
}

}  // namespace crashkit_handler
