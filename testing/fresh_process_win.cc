// The Windows form of the fresh-process helpers: CreateProcessW with pipes
// for the standard streams and an environment block of its own. A child
// cannot be forked here, so RunInChildProcess reports that it cannot start.
#include "platform/win_api.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "testing/fresh_process.h"

namespace mv_testing {
namespace {

// The link between RerunThisTest, which sets this variable for the child, and ChildSwitch, which
// reads it there.
constexpr char kChildSwitchVariable[] = "MV_TESTING_CHILD";

// Converts in two calls: the first measures, the second fills. Lengths are passed explicitly, so
// no terminating null is counted. Empty text returns early because the conversion call treats a
// length of zero as an error.
std::wstring Widen(const std::string& text) {
  if (text.empty()) return std::wstring();
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string Narrow(const wchar_t* text, size_t length) {
  if (length == 0) return std::string();
  const int n =
      WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), out.data(), n, nullptr, nullptr);
  return out;
}

// One argument quoted by the rules the C runtime splits a command line with.
void AppendQuoted(const std::wstring& argument, std::wstring* line) {
  if (!line->empty()) line->push_back(L' ');
  // Plain arguments go in unchanged. An empty one must take the quoted path, since without its
  // pair of quotes it would vanish from the child's argument list.
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line->append(argument);
    return;
  }
  line->push_back(L'"');
  // Each round takes a run of backslashes and the character after it, because backslashes have a
  // special meaning only in front of a quote.
  for (size_t i = 0;; ++i) {
    size_t backslashes = 0;
    while (i < argument.size() && argument[i] == L'\\') {
      ++i;
      ++backslashes;
    }
    if (i == argument.size()) {
      line->append(backslashes * 2, L'\\');
      break;
    }
    if (argument[i] == L'"') {
      // Doubles the run and adds one backslash for the quote itself: a\"b, with one backslash,
      // gets 1 * 2 + 1 = 3 of them before its quote.
      line->append(backslashes * 2 + 1, L'\\');
    } else {
      // Before any other character backslashes stand for themselves, so C:\a b keeps its single
      // one.
      line->append(backslashes, L'\\');
    }
    line->push_back(argument[i]);
  }
  line->push_back(L'"');
}

// Builds the wide block that CreateProcessW takes: name=value entries, each ended by a null, with
// one more null to end the block. Setting comes after removal, so a name in both lists keeps its
// set value.
std::wstring EnvironmentBlock(const ProcessOptions& options) {
  std::map<std::string, std::string> vars;
  if (!options.clear_environment) {
    wchar_t* block = GetEnvironmentStringsW();
    for (const wchar_t* p = block; p != nullptr && *p != L'\0'; p += wcslen(p) + 1) {
      const std::string entry = Narrow(p, wcslen(p));
      // The search starts at the second character because Windows keeps entries whose names begin
      // with '=', such as =C:=C:\dir. That one splits into the name "=C:" and the value "C:\dir".
      const size_t eq = entry.find('=', 1);
      if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    if (block != nullptr) FreeEnvironmentStringsW(block);
  }
  for (const std::string& name : options.unset_environment) vars.erase(name);
  for (const auto& [name, value] : options.set_environment) vars[name] = value;
  std::wstring out;
  for (const auto& [name, value] : vars) {
    out += Widen(name + "=" + value);
    out.push_back(L'\0');
  }
  out.push_back(L'\0');
  return out;
}

std::string CurrentTestName() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (info == nullptr) return "*";
  return std::string(info->test_suite_name()) + "." + info->name();
}

// Reads until the pipe breaks, which happens once the last write handle to it is closed. It blocks
// until then, so RunProgram gives each output a thread of its own.
void Drain(HANDLE pipe, std::string* text) {
  char buffer[4096];
  DWORD n = 0;
  while (ReadFile(pipe, buffer, sizeof(buffer), &n, nullptr) && n > 0) text->append(buffer, n);
}

}  // namespace

std::string SelfExecutable() {
  wchar_t path[MAX_PATH * 4];
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH * 4);
  return Narrow(path, n);
}

std::string ChildSwitch() {
  const char* value = std::getenv(kChildSwitchVariable);
  return value != nullptr ? value : "";
}

ProcessResult RunInChildProcess(const std::function<int()>& /*body*/,
                                const ProcessOptions& /*options*/) {
  ProcessResult result;
  result.error = "a process cannot be forked on Windows";
  return result;
}

ProcessResult RunProgram(const std::string& path, const std::vector<std::string>& args,
                         const ProcessOptions& options) {
  ProcessResult result;
  // Makes both ends of each pipe inheritable, as the child needs its ends passed on by handle
  // inheritance.
  SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
  HANDLE in_read, in_write, out_read, out_write, err_read, err_write;
  if (!CreatePipe(&in_read, &in_write, &inherit, 0) ||
      !CreatePipe(&out_read, &out_write, &inherit, 0) ||
      !CreatePipe(&err_read, &err_write, &inherit, 0)) {
    result.error = "CreatePipe failed";
    return result;
  }
  // The parent's ends must not be passed on: a child holding a copy of in_write would keep its own
  // stdin open and never see the end of its input.
  for (HANDLE own : {in_write, out_read, err_read})
    SetHandleInformation(own, HANDLE_FLAG_INHERIT, 0);
  std::wstring line;
  // The program's path goes first, as argv[0]; the arguments follow from argv[1].
  AppendQuoted(Widen(path), &line);
  for (const std::string& arg : args) AppendQuoted(Widen(arg), &line);
  std::wstring environment = EnvironmentBlock(options);
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in_read;
  startup.hStdOutput = out_write;
  startup.hStdError = err_write;
  PROCESS_INFORMATION info{};
  // Passed apart from the command line, so Windows need not work out from the line where a path
  // with spaces ends. The line goes in through data() because CreateProcessW may write to that
  // buffer.
  const std::wstring program = Widen(path);
  const BOOL started =
      CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                     CREATE_UNICODE_ENVIRONMENT, environment.data(), nullptr, &startup, &info);
  // Closed whether or not the start succeeded. After a start the child has its own copies, and a
  // write end left open here would keep the Drain threads from ever finishing.
  CloseHandle(in_read);
  CloseHandle(out_write);
  CloseHandle(err_write);
  if (!started) {
    result.error = "CreateProcess failed: " + std::to_string(GetLastError());
    for (HANDLE h : {in_write, out_read, err_read}) CloseHandle(h);
    return result;
  }
  CloseHandle(info.hThread);
  // The readers start before stdin is written, so a child that answers while it reads cannot fill
  // its output pipe and stop taking input.
  std::thread out_reader([&] { Drain(out_read, &result.stdout_text); });
  std::thread err_reader([&] { Drain(err_read, &result.stderr_text); });
  DWORD written = 0;
  if (!options.stdin_text.empty()) {
    WriteFile(in_write, options.stdin_text.data(), static_cast<DWORD>(options.stdin_text.size()),
              &written, nullptr);
  }
  // Gives the child the end of its input, even when there was no text to send.
  CloseHandle(in_write);
  const DWORD timeout = static_cast<DWORD>(options.timeout.count());
  if (WaitForSingleObject(info.hProcess, timeout) == WAIT_TIMEOUT) {
    result.timed_out = true;
    TerminateProcess(info.hProcess, 1);
    // TerminateProcess only begins the end of the process; this wait makes sure that it is over
    // before the exit code is read.
    WaitForSingleObject(info.hProcess, INFINITE);
  }
  DWORD code = 0;
  GetExitCodeProcess(info.hProcess, &code);
  CloseHandle(info.hProcess);
  // The threads write into `result` and read from the pipe handles, so both must be finished
  // before the handles are closed and the texts are changed.
  out_reader.join();
  err_reader.join();
  CloseHandle(out_read);
  CloseHandle(err_read);
  // The child's C runtime writes its standard streams in text mode: the
  // lines come back with the "\n" ends the tests compare.
  for (std::string* text : {&result.stdout_text, &result.stderr_text}) {
    // Compacts the text in place: `kept` never passes i, so no unread character is overwritten.
    // "a\r\nb" becomes "a\nb", while a '\r' without a '\n' after it stays.
    size_t kept = 0;
    for (size_t i = 0; i < text->size(); ++i) {
      if ((*text)[i] == '\r' && i + 1 < text->size() && (*text)[i + 1] == '\n') continue;
      (*text)[kept++] = (*text)[i];
    }
    text->resize(kept);
  }
  // An exception code as exit status is a crash, the counterpart of a signal.
  if (!result.timed_out) {
    // 0xC0000005 lies above the first bound and goes into `signal`, as a negative number after the
    // cast. A status of 3 goes into exit_code, where Aborted looks for it. After a time-out
    // neither is set.
    if (code >= 0xC0000000u || code == 0x80000003u) {
      result.signal = static_cast<int>(code);
    } else {
      result.exited = true;
      result.exit_code = static_cast<int>(code);
    }
  }
  return result;
}

void UseDefaultCrashSignalActions() {}

ProcessResult RerunThisTest(std::string_view child_switch, const ProcessOptions& options,
                            const std::vector<std::string>& extra_args) {
  ProcessOptions child_options = options;
  // Works on a copy, so the caller's options stay as they were and can serve for another run.
  child_options.set_environment[kChildSwitchVariable] = std::string(child_switch);
  std::vector<std::string> args;
  args.push_back("--gtest_filter=" + CurrentTestName());
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  return RunProgram(SelfExecutable(), args, child_options);
}

}  // namespace mv_testing
