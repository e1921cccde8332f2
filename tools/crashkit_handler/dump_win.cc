/*
 * Captures one client's state on Windows into the bytes of a report. CaptureDump first reads the
 * exception, the annotations and the named ranges itself, then passes them to MiniDumpWriteDump as
 * exception pointers, a user stream and a memory callback, with a temporary file as the target.
 * When that yields no bytes, the same data goes through WriteMinidump instead, so both ways end in
 * a dump that carries the report stream. Failures to read the exception record or to use the
 * system's writer are noted in info.notes.
 */
#include "platform/win_api.h"
// dbghelp.h needs the types of windows.h.
#include <dbghelp.h>

#include <ctime>
#include <string>
#include <vector>

#include "tools/crashkit_handler/client_records.h"
#include "tools/crashkit_handler/dump.h"
#include "tools/crashkit_handler/minidump_writer.h"
#include "tools/crashview/minidump_format.h"

namespace crashkit_handler {
namespace {

// State the callback keeps between calls: next is the index of the first range not yet offered.
// The vector is borrowed, so it must outlive the MiniDumpWriteDump call.
struct RangeList {
  const std::vector<ClientRange>* ranges;
  size_t next = 0;
};

// Adds the client's named ranges to the dump's memory, one per call.
BOOL CALLBACK AddRanges(PVOID parameter, const PMINIDUMP_CALLBACK_INPUT input,
                        PMINIDUMP_CALLBACK_OUTPUT output) {
  if (input->CallbackType != MemoryCallback) return TRUE;
  auto* list = static_cast<RangeList*>(parameter);
  // The index moves on before the emptiness check, so a skipped range is not met again. With range
  // sizes 16, 0 and 8, the first call gives 16 bytes, the second passes over the empty range and
  // gives 8, and the third returns FALSE.
  while (list->next < list->ranges->size()) {
    const ClientRange& range = (*list->ranges)[list->next++];
    if (range.bytes.empty()) continue;
    output->MemoryBase = range.base;
    output->MemorySize = static_cast<ULONG>(range.bytes.size());
    return TRUE;
  }
  return FALSE;
}

}  // namespace

CapturedDump CaptureDump(const DumpRequest& request) {
  CapturedDump dump;
  crashview::ReportInfo& info = dump.info;
  info.crash = request.crash;
  info.process_id = request.process_id;
  info.report_time = static_cast<int64_t>(time(nullptr));
  info.annotations = request.annotations;
  // The system's writer needs more rights than a registration's handle has.
  HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | PROCESS_DUP_HANDLE,
                               FALSE, request.process_id);
  // The request's handle is the fallback, so the client's records can be tried even when
  // OpenProcess fails. Reads through memory have to come before the CloseHandle calls below;
  // request.process itself is not closed here.
  const platform::Handle reader =
      process != nullptr ? reinterpret_cast<platform::Handle>(process) : request.process;
  const ClientMemory memory(request.process_id, reader);
  const ClientException exception = ReadClientException(memory, request.exception_info_address);
  if (!exception.readable) info.notes.push_back("the client's exception record is unreadable");
  info.thread_id = exception.thread_id;
  info.exception_code = exception.record.ExceptionCode;
  info.exception_flags = exception.record.ExceptionFlags;
  info.exception_address = exception.record.ExceptionAddress;
  // Here the record's parameters are the system's, not a signal.
  if (exception.record.ExceptionCode == crashkit::kExceptionAccessViolation &&
      exception.record.NumberParameters >= 2) {
    // Parameter 0 tells the kind of access and parameter 1 the address touched: a write through
    // null has the parameters 1 and 0, which gives the fault address 0.
    info.fault_address = exception.record.ExceptionInformation[1];
  }
  std::vector<ClientRange> ranges;
  ReadClientAnnotations(memory, &info, &ranges);

  wchar_t folder[MAX_PATH + 1];
  wchar_t path[MAX_PATH + 1];
  HANDLE file = INVALID_HANDLE_VALUE;
  if (GetTempPathW(MAX_PATH, folder) != 0 && GetTempFileNameW(folder, L"cdm", 0, path) != 0) {
    // GetTempFileNameW has already created the file, so CREATE_ALWAYS opens it again and empties
    // it. It is deleted when this handle closes, so the dump must be read back before that.
    file = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                       FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  }
  if (process == nullptr || file == INVALID_HANDLE_VALUE) {
    info.notes.push_back("the system's dump writer could not be used (error " +
                         std::to_string(GetLastError()) + ")");
  } else {
    // Encoded before the writer runs, since the writer copies it into the dump. A note added later
    // reaches only the stream that the fallback encodes again.
    const std::string stream = crashview::EncodeReportStream(info);
    MINIDUMP_USER_STREAM user = {crashview::minidump::kMorvaneReportStream,
                                 static_cast<ULONG>(stream.size()),
                                 const_cast<char*>(stream.data())};
    MINIDUMP_USER_STREAM_INFORMATION users = {1, &user};
    // The final TRUE says that the exception pointers are an address in the client, not in this
    // process.
    MINIDUMP_EXCEPTION_INFORMATION exception_information = {
        exception.thread_id, reinterpret_cast<PEXCEPTION_POINTERS>(exception.exception_pointers),
        TRUE};
    RangeList list = {&ranges};
    MINIDUMP_CALLBACK_INFORMATION callback = {AddRanges, &list};
    if (MiniDumpWriteDump(process, request.process_id, file,
                          static_cast<MINIDUMP_TYPE>(MiniDumpWithIndirectlyReferencedMemory |
                                                     MiniDumpWithUnloadedModules),
                          exception.readable ? &exception_information : nullptr, &users,
                          &callback)) {
      LARGE_INTEGER size;
      // The size must stay below 2 GiB, which also fits ReadFile's 32-bit count. The rewind makes
      // the read start at the first byte, wherever the writer left the file pointer.
      if (GetFileSizeEx(file, &size) && size.QuadPart > 0 && size.QuadPart < (1LL << 31) &&
          SetFilePointer(file, 0, nullptr, FILE_BEGIN) == 0) {
        dump.bytes.resize(static_cast<size_t>(size.QuadPart));
        DWORD got = 0;
        if (!ReadFile(file, dump.bytes.data(), static_cast<DWORD>(dump.bytes.size()), &got,
                      nullptr) ||
            got != dump.bytes.size()) {
          // A partial dump is dropped whole; empty bytes select the fallback below.
          dump.bytes.clear();
        }
      }
    } else {
      info.notes.push_back("MiniDumpWriteDump failed (error " + std::to_string(GetLastError()) +
                           ")");
    }
  }
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  if (process != nullptr) CloseHandle(process);
  if (dump.bytes.empty()) {
    // What the handler read itself still makes a report.
    MinidumpContent content;
    content.platform_id = crashview::minidump::kPlatformWin32Nt;
    content.process_id = request.process_id;
    content.time_date_stamp = static_cast<uint32_t>(info.report_time);
    // Without a context the dump gets neither a thread nor an exception entry; the exception's
    // code and address are then found only in the report stream.
    if (exception.has_context) {
      MinidumpContent::Thread thread;
      thread.thread_id = exception.thread_id;
      thread.context = exception.context;
      content.threads.push_back(thread);
      content.has_exception = true;
      content.exception_thread_id = exception.thread_id;
      content.exception.exception_code = exception.record.ExceptionCode;
      content.exception.exception_address = exception.record.ExceptionAddress;
      content.exception_context = exception.context;
    }
    for (ClientRange& range : ranges) content.memory.push_back({range.base, range.bytes});
    content.report_stream = crashview::EncodeReportStream(info);
    dump.bytes = WriteMinidump(content);
  }
  return dump;
}

// The exception code becomes the client's exit code. This uses the request's own handle, which
// needs the right to terminate the process.
bool EndCrashedClient(const DumpRequest& request, uint32_t exception_code) {
  return ::TerminateProcess(reinterpret_cast<HANDLE>(request.process), exception_code) != FALSE;
}

}  // namespace crashkit_handler
