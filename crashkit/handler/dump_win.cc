#include "platform/win_api.h"
// dbghelp.h needs the types of windows.h.
#include <dbghelp.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "crashkit/handler/client_records.h"
#include "crashkit/handler/dump.h"
#include "crashkit/handler/minidump_edit.h"
#include "crashkit/handler/minidump_writer.h"
#include "crashkit/handler/stack_walk.h"
#include "crashkit/minidump/minidump_format.h"
#include "platform/dbghelp_lock_win.h"

namespace crashkit_handler {
namespace {

constexpr size_t kMaxDebugRecord = 4096;
// How much of a stack that overflowed a report keeps.
constexpr size_t kMaxStackBytes = 256 * 1024;

// The CodeView record (an "RSDS" record: GUID, age, PDB name) of the image
// at base, from its debug directory in the client's memory; empty when it
// has none there.
std::string DebugRecordOf(const ClientMemory& memory, uint64_t base) {
  IMAGE_DOS_HEADER dos;
  IMAGE_NT_HEADERS64 nt;
  if (!memory.Read(base, &dos) || dos.e_magic != IMAGE_DOS_SIGNATURE || dos.e_lfanew <= 0 ||
      dos.e_lfanew > 0x10000 || !memory.Read(base + static_cast<uint64_t>(dos.e_lfanew), &nt) ||
      nt.Signature != IMAGE_NT_SIGNATURE ||
      nt.OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
    return {};
  }
  const IMAGE_DATA_DIRECTORY& debug = nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_DEBUG];
  const size_t count = std::min<size_t>(debug.Size / sizeof(IMAGE_DEBUG_DIRECTORY), 16);
  for (size_t i = 0; debug.VirtualAddress != 0 && i < count; ++i) {
    IMAGE_DEBUG_DIRECTORY entry;
    if (!memory.Read(base + debug.VirtualAddress + i * sizeof(entry), &entry)) break;
    if (entry.Type != IMAGE_DEBUG_TYPE_CODEVIEW || entry.AddressOfRawData == 0 ||
        entry.SizeOfData < 24 || entry.SizeOfData > kMaxDebugRecord) {
      continue;
    }
    std::string record(entry.SizeOfData, '\0');
    if (!memory.Read(base + entry.AddressOfRawData, record.data(), record.size())) continue;
    uint32_t signature = 0;
    memcpy(&signature, record.data(), sizeof(signature));
    if (signature == crashkit::minidump::kCvSignaturePdb70) return record;
  }
  return {};
}

std::string Hex(uint64_t value) {
  char text[24];
  snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

// What the system's writer leaves out, added to its dump: the named memory
// ranges, the modules' CodeView records where it wrote none, and the report
// stream with the symbolized stacks.
void CompleteSystemDump(const ClientMemory& memory, uint32_t process_id,
                        const ClientException& exception, std::vector<ClientRange>* ranges,
                        CapturedDump* dump) {
  crashkit::minidump::ReportInfo& info = dump->info;
  const std::optional<MinidumpView> view = ViewMinidump(dump->bytes);
  if (!view) {
    info.notes.push_back("the system's dump cannot be read back; nothing was added to it");
    return;
  }
  MinidumpAdditions additions;
  std::vector<WalkThread> walk;
  std::string overflowed_stack;
  for (const MinidumpView::Thread& thread : view->threads) {
    WalkThread entry;
    entry.thread_id = thread.thread_id;
    entry.stack_start = thread.stack_start;
    entry.stack = thread.stack;
    // The system lists the crashing thread where it waits for its report;
    // its stack is walked from where the exception left it.
    if (thread.thread_id == exception.thread_id && exception.has_context) {
      entry.context = exception.context;
      // A stack overflow is reported on a stack of the client's own, which
      // is the one the system's writer saw: the stack that overflowed is
      // added from the stack pointer up.
      const uint64_t sp = exception.context.Rsp;
      if (sp < thread.stack_start || sp - thread.stack_start >= thread.stack.size()) {
        overflowed_stack = memory.ReadBytes(sp, kMaxStackBytes);
        if (overflowed_stack.empty()) {
          info.notes.push_back("the crashing thread's stack at " + Hex(sp) + " is unreadable");
        } else {
          entry.stack_start = sp;
          entry.stack = overflowed_stack;
          additions.memory.push_back({sp, overflowed_stack});
        }
      }
    } else if (thread.has_context) {
      entry.context = thread.context;
    } else {
      continue;
    }
    walk.push_back(entry);
  }
  info.stacks = WalkStacks(process_id, platform::kInvalidHandle, walk, &info.notes);

  for (ClientRange& range : *ranges) {
    if (range.bytes.size() < range.size) {
      const bool cut = range.bytes.size() == kMaxRangeBytes;
      info.notes.push_back("the memory range " + Hex(range.base) + " of " +
                           std::to_string(range.size) + " bytes is in the report with " +
                           std::to_string(range.bytes.size()) + " bytes (" +
                           (cut ? "a range keeps at most 1 MiB" : "the rest is unreadable") + ")");
    }
    if (!range.bytes.empty()) additions.memory.push_back({range.base, std::move(range.bytes)});
  }
  for (const MinidumpView::Module& module : view->modules) {
    if (module.has_debug_record) continue;
    std::string record = DebugRecordOf(memory, module.base);
    if (!record.empty()) additions.debug_records[module.base] = std::move(record);
  }
  additions.report_stream = crashkit::minidump::EncodeReportStream(info);
  ExtendMinidump(&dump->bytes, additions);
}

}  // namespace

CapturedDump CaptureDump(const DumpRequest& request) {
  CapturedDump dump;
  crashkit::minidump::ReportInfo& info = dump.info;
  info.crash = request.crash;
  info.process_id = request.process_id;
  info.report_time = static_cast<int64_t>(time(nullptr));
  info.annotations = request.annotations;
  // The system's writer needs more rights than a registration's handle has.
  HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | PROCESS_DUP_HANDLE,
                               FALSE, request.process_id);
  const platform::Handle reader =
      process != nullptr ? reinterpret_cast<platform::Handle>(process) : request.process;
  const ClientMemory memory(request.process_id, reader);
  const ClientException exception = ReadClientException(memory, request.exception_info_address);
  if (!exception.readable) info.notes.push_back("the client's exception record is unreadable");
  info.thread_id = exception.thread_id;
  info.exception_code = exception.record.ExceptionCode;
  info.exception_flags = exception.record.ExceptionFlags;
  info.exception_address = exception.record.ExceptionAddress;
  // Here the record is the system's: no signal, and the address an access
  // violation or a failed page-in names in its second parameter.
  if ((exception.record.ExceptionCode == crashkit::kExceptionAccessViolation ||
       exception.record.ExceptionCode == crashkit::kExceptionInPageError) &&
      exception.record.NumberParameters >= 2) {
    info.fault_address = exception.record.ExceptionInformation[1];
  }
  std::vector<ClientRange> ranges;
  ReadClientAnnotations(memory, &info, &ranges);

  wchar_t folder[MAX_PATH + 1];
  wchar_t path[MAX_PATH + 1];
  HANDLE file = INVALID_HANDLE_VALUE;
  if (GetTempPathW(MAX_PATH, folder) != 0 && GetTempFileNameW(folder, L"cdm", 0, path) != 0) {
    file = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                       FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  }
  if (process == nullptr || file == INVALID_HANDLE_VALUE) {
    info.notes.push_back("the system's dump writer could not be used (error " +
                         std::to_string(GetLastError()) + ")");
  } else {
    // The stream written with the system's dump says what is missing until
    // the handler has added it (CompleteSystemDump replaces it).
    crashkit::minidump::ReportInfo interim = info;
    interim.notes.push_back(
        "the named memory, the module identities and the stacks were not added to the "
        "system's dump");
    const std::string stream = crashkit::minidump::EncodeReportStream(interim);
    MINIDUMP_USER_STREAM user = {crashkit::minidump::kMorvaneReportStream,
                                 static_cast<ULONG>(stream.size()),
                                 const_cast<char*>(stream.data())};
    MINIDUMP_USER_STREAM_INFORMATION users = {1, &user};
    MINIDUMP_EXCEPTION_INFORMATION exception_information = {
        exception.thread_id, reinterpret_cast<PEXCEPTION_POINTERS>(exception.exception_pointers),
        TRUE};
    // The writer is DbgHelp's: reports written side by side, and the
    // process's own symbolizer, take turns with it.
    bool written;
    {
      std::lock_guard<std::mutex> lock(platform::DbgHelpLock());
      // The writer lists the modules without reading their debug files:
      // the dump needs none, and a reader of the files (Wine's) ends the
      // handler on a CodeView record that names no PDB file, as the
      // project's do.
      SymSetOptions(SymGetOptions() | SYMOPT_DEFERRED_LOADS | SYMOPT_NO_PROMPTS);
      // The client's symbol state, with its modules (without them Wine's
      // writer leaves out the memory the stacks point to), is made here
      // and always cleaned up: none is left for a later client whose
      // handle has the same value.
      const bool initialized = SymInitializeW(process, nullptr, TRUE) != FALSE;
      // The named ranges are added afterwards rather than through the
      // writer's memory callback, which not every system calls.
      written =
          MiniDumpWriteDump(process, request.process_id, file,
                            static_cast<MINIDUMP_TYPE>(MiniDumpWithIndirectlyReferencedMemory |
                                                       MiniDumpWithUnloadedModules),
                            exception.readable ? &exception_information : nullptr, &users,
                            nullptr) != FALSE;
      const DWORD error = GetLastError();
      if (initialized) SymCleanup(process);
      SetLastError(error);
    }
    if (written) {
      LARGE_INTEGER size;
      if (GetFileSizeEx(file, &size) && size.QuadPart > 0 && size.QuadPart < (1LL << 31) &&
          SetFilePointer(file, 0, nullptr, FILE_BEGIN) == 0) {
        dump.bytes.resize(static_cast<size_t>(size.QuadPart));
        DWORD got = 0;
        if (!ReadFile(file, dump.bytes.data(), static_cast<DWORD>(dump.bytes.size()), &got,
                      nullptr) ||
            got != dump.bytes.size()) {
          dump.bytes.clear();
        }
      }
    } else {
      info.notes.push_back("MiniDumpWriteDump failed (error " + std::to_string(GetLastError()) +
                           ")");
    }
  }
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  if (!dump.bytes.empty())
    CompleteSystemDump(memory, request.process_id, exception, &ranges, &dump);
  if (process != nullptr) CloseHandle(process);
  if (dump.bytes.empty()) {
    // What the handler read itself still makes a report.
    MinidumpContent content;
    content.platform_id = crashkit::minidump::kPlatformWin32Nt;
    content.process_id = request.process_id;
    content.time_date_stamp = static_cast<uint32_t>(info.report_time);
    if (exception.has_context) {
      MinidumpContent::Thread thread;
      thread.thread_id = exception.thread_id;
      thread.context = exception.context;
      content.threads.push_back(thread);
      content.has_exception = true;
      content.exception_thread_id = exception.thread_id;
      content.exception.exception_code = exception.record.ExceptionCode;
      content.exception.exception_flags = exception.record.ExceptionFlags;
      content.exception.exception_address = exception.record.ExceptionAddress;
      content.exception.number_parameters = std::min<uint32_t>(
          exception.record.NumberParameters, std::size(exception.record.ExceptionInformation));
      memcpy(content.exception.exception_information, exception.record.ExceptionInformation,
             sizeof(content.exception.exception_information));
      content.exception_context = exception.context;
      info.stacks = WalkStacks(request.process_id, platform::kInvalidHandle,
                               {{exception.thread_id, exception.context}}, &info.notes);
    }
    for (ClientRange& range : ranges) content.memory.push_back({range.base, range.bytes});
    content.report_stream = crashkit::minidump::EncodeReportStream(info);
    dump.bytes = WriteMinidump(content);
  }
  return dump;
}

bool EndCrashedClient(const DumpRequest& request, uint32_t exception_code) {
  return ::TerminateProcess(reinterpret_cast<HANDLE>(request.process), exception_code) != FALSE;
}

}  // namespace crashkit_handler
