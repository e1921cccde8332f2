// Processes over CreateProcessW with an explicit handle list, process
// handles, ReadProcessMemory and the error-reporting module registration.
#include "platform/win_api.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/failure.h"
#include "platform/handle_win.h"
#include "platform/ipc/pipes.h"
#include "platform/last_error.h"
#include "platform/process/process.h"
#include "platform/text/utf_conversions.h"

namespace platform::process {

namespace {

using platform::internal::FailWith;
using win_impl::H;

// Accepts a drive letter, colon and separator, or a path that starts with two backslashes.
// "C:tool.exe" and "\tool.exe" are refused, since both depend on the current drive or folder.
bool IsAbsolute(std::u16string_view path) {
  if (path.size() >= 3 &&
      ((path[0] >= u'A' && path[0] <= u'Z') || (path[0] >= u'a' && path[0] <= u'z')) &&
      path[1] == u':' && (path[2] == u'\\' || path[2] == u'/')) {
    return true;
  }
  return path.size() >= 2 && path[0] == u'\\' && path[1] == u'\\';
}

Handle StandardHandle(DWORD which) {
  // GetStdHandle returns null when the process has no such handle and INVALID_HANDLE_VALUE on
  // failure; both become kInvalidHandle.
  HANDLE handle = GetStdHandle(which);
  return handle == nullptr || handle == INVALID_HANDLE_VALUE ? kInvalidHandle
                                                             : reinterpret_cast<Handle>(handle);
}

// wchar_t is 16 bits wide on Windows, so the units carry over unchanged. The copy also adds the
// terminating null that a view need not have.
std::wstring Wide(std::u16string_view text) {
  return std::wstring(reinterpret_cast<const wchar_t*>(text.data()), text.size());
}

}  // namespace

uint32_t CurrentProcessId() { return GetCurrentProcessId(); }

bool AddForkHandlers(void (*)(), void (*)(), void (*)()) { return true; }

std::u16string ProgramFileName(std::u16string_view name) { return std::u16string(name) + u".exe"; }

bool IsThreadInLoaderLock() { return false; }

void IgnoreBrokenPipes() {}

Handle OpenOwnProcess() { return OpenProcessById(GetCurrentProcessId()); }

Handle OpenProcessById(uint32_t process_id) {
  // The rights cover what this layer does with a process handle: query its id and exit code, read
  // memory, end it and wait for it. They are requested together, so a refusal of one fails the
  // whole open. FALSE makes the handle not inheritable.
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ |
                                   PROCESS_TERMINATE | PROCESS_DUP_HANDLE | SYNCHRONIZE,
                               FALSE, process_id);
  return win_impl::ToHandle(process);
}

uint32_t ProcessIdOf(Handle process) { return GetProcessId(H(process)); }

Handle StandardInput() { return StandardHandle(STD_INPUT_HANDLE); }
Handle StandardOutput() { return StandardHandle(STD_OUTPUT_HANDLE); }
Handle StandardError() { return StandardHandle(STD_ERROR_HANDLE); }

Handle InheritedHandleValue(const SpawnHandles& spawn, size_t index) {
  // An inherited handle keeps its value in the child.
  return ipc::PipeServerInstanceForChild(spawn.inherited[index]);
}

bool SpawnProcess(std::u16string_view program, std::u16string_view command_line,
                  const SpawnHandles& handles, Handle* process, uint32_t* process_id) {
  // Never a search of the program path list: a relative name could start
  // whatever program a folder on it holds.
  if (!IsAbsolute(program) || program.find(u'\0') != std::u16string_view::npos) {
    // An embedded null is refused too, because CreateProcessW would stop at it and see a shorter
    // path than the one checked here.
    return FailWith(ERROR_BAD_PATHNAME);
  }
  // Exactly the listed handles reach the program: each is made inheritable
  // for the call and named in the attribute list, which limits inheritance
  // to the list.
  std::vector<HANDLE> list;
  // Each handle is listed once. A repeat would also break the restoring of flags below: its second
  // entry would save the inherit flag already set for the first, and so leave the handle
  // inheritable afterwards.
  for (size_t i = 0; i < handles.inherited.size(); ++i) {
    HANDLE handle = H(InheritedHandleValue(handles, i));
    bool seen = false;
    for (HANDLE h : list) seen = seen || h == handle;
    if (!seen) list.push_back(handle);
  }
  // A standard handle counts only when it is also in inherited; the invalid handle never does.
  auto listed = [&](Handle handle) {
    if (handle == kInvalidHandle) return false;
    for (Handle h : handles.inherited) {
      if (h == handle) return true;
    }
    return false;
  };
  HANDLE null_device = INVALID_HANDLE_VALUE;
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  const bool all_standard =
      listed(handles.std_input) && listed(handles.std_output) && listed(handles.std_error);
  // A single null device, opened for reading and writing, serves every standard stream that has no
  // listed handle. It has to join the list as well, since the list limits what the program
  // inherits.
  if (!all_standard) {
    SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
    null_device =
        CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    &inherit, OPEN_EXISTING, 0, nullptr);
    if (null_device != INVALID_HANDLE_VALUE) list.push_back(null_device);
  }
  auto standard = [&](Handle handle) { return listed(handle) ? H(handle) : null_device; };
  startup.StartupInfo.hStdInput = standard(handles.std_input);
  startup.StartupInfo.hStdOutput = standard(handles.std_output);
  startup.StartupInfo.hStdError = standard(handles.std_error);

  // Flags are saved in the order of list, and the restoring loop pairs them by index, so list must
  // not change from here on.
  std::vector<DWORD> saved_flags;
  for (HANDLE handle : list) {
    DWORD flags = 0;
    GetHandleInformation(handle, &flags);
    saved_flags.push_back(flags);
    SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  }
  SIZE_T attribute_size = 0;
  // This first call only reports the size needed and is expected to fail; the second one
  // initializes the storage.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attribute_size);
  std::unique_ptr<unsigned char[]> attribute_storage(new unsigned char[attribute_size]);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attribute_storage.get());
  bool ok = InitializeProcThreadAttributeList(attributes, 1, 0, &attribute_size) != FALSE;
  if (ok && !list.empty()) {
    // The attribute keeps a pointer to the data of list rather than a copy, so list must stay in
    // place until the attribute list is deleted.
    ok = UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, list.data(),
                                   list.size() * sizeof(HANDLE), nullptr, nullptr) != FALSE;
  }
  PROCESS_INFORMATION info{};
  DWORD error = 0;
  if (ok) {
    startup.lpAttributeList = attributes;
    std::wstring application = Wide(program);
    // CreateProcessW may write to the command line, hence a buffer of its own. An empty command
    // line becomes the quoted program path, so a path with blanks, such as C:\a b\c.exe, remains
    // one argument.
    std::wstring line = command_line.empty() ? L"\"" + application + L"\"" : Wide(command_line);
    // Naming the program separately keeps Windows from deriving it from the command line. Handle
    // inheritance must be on for the handle list to work, and is off when the list is empty. The
    // null environment and folder let the program take over those of this process.
    ok = CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, !list.empty(),
                        EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW, nullptr, nullptr,
                        &startup.StartupInfo, &info) != FALSE;
  }
  // Read before the cleanup calls below, which may overwrite it.
  if (!ok) error = ::GetLastError();
  DeleteProcThreadAttributeList(attributes);
  for (size_t i = 0; i < list.size(); ++i) {
    // Puts back only the inherit flag, on success and failure alike, so that a handle that was not
    // inheritable before does not reach programs started later.
    SetHandleInformation(list[i], HANDLE_FLAG_INHERIT, saved_flags[i] & HANDLE_FLAG_INHERIT);
  }
  // A program that started holds its own inherited copy, so closing this one does not affect it.
  if (null_device != INVALID_HANDLE_VALUE) ::CloseHandle(null_device);
  if (!ok) return FailWith(error);
  ::CloseHandle(info.hThread);
  *process = reinterpret_cast<Handle>(info.hProcess);
  *process_id = info.dwProcessId;
  return true;
}

bool WaitForProcess(Handle process, uint32_t timeout_ms, int* exit_code) {
  // The process need not be a child here: a handle with the right to wait is enough, and the exit
  // code is read through that same handle.
  const DWORD wait =
      WaitForSingleObject(H(process), timeout_ms == ipc::kInfinite ? INFINITE : timeout_ms);
  if (wait == WAIT_TIMEOUT) return FailWith(ipc::kErrorTimeout);
  // A failed wait has already set the last error.
  if (wait != WAIT_OBJECT_0) return false;
  DWORD code = 0;
  if (!GetExitCodeProcess(H(process), &code)) return false;
  // Codes above 0x7FFFFFFF turn negative: 0xC0000005 is returned as -1073741819.
  if (exit_code != nullptr) *exit_code = static_cast<int>(code);
  return true;
}

// The ended process reports exit code 1 to whoever waits for it.
bool TerminateProcess(Handle process) { return ::TerminateProcess(H(process), 1) != FALSE; }

void TerminateCurrentProcess(uint32_t exit_code) {
  ::TerminateProcess(GetCurrentProcess(), exit_code);
  // Ending the current process does not return, and this tells the compiler so, as the noreturn
  // declaration requires.
  __builtin_unreachable();
}

bool AllowMemoryReadsBy(uint32_t /*process_id*/) {
  // Processes of one user may read each other's memory through a process
  // handle with read access; nothing to grant.
  return true;
}

bool RegisterRuntimeExceptionModule(std::u16string_view module_path,
                                    const void* registration_record) {
  using RegisterFn = HRESULT(WINAPI*)(PCWSTR, PVOID);
  // kernel32.dll is loaded in every Windows program, so its handle can be looked up without
  // loading it or taking a reference.
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  auto registration = reinterpret_cast<RegisterFn>(reinterpret_cast<void*>(
      kernel == nullptr ? nullptr : GetProcAddress(kernel, "WerRegisterRuntimeExceptionModule")));
  // Looking the function up at run time turns its absence into an ordinary failure here instead of
  // one that stops the program from loading.
  if (registration == nullptr) return FailWith(ERROR_PROC_NOT_FOUND);
  const std::wstring path = Wide(module_path);
  const HRESULT result = registration(path.c_str(), const_cast<void*>(registration_record));
  // The HRESULT is stored unchanged, so after this failure the last error may not be a plain
  // Windows error code.
  if (FAILED(result)) return FailWith(static_cast<uint32_t>(result));
  return true;
}

}  // namespace platform::process
