/*
 * Registers this process for crash reporting and starts the handler program that serves it.
 * StartHandler makes the pipe, the events and the hooks, then packs the caller's settings into a
 * heap record that this thread or a detached one consumes. The record becomes a command line and a
 * list of inherited handles; the list has to exist before the last switch is written, because that
 * switch carries the handles' values in the new program. Each outcome is written to the handler
 * startup state, and success is recorded only after the handler has answered a ping.
 */
#include "crashkit/client/start_handler.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "crashkit/client/crashkit_client.h"
#include "crashkit/client/crashkit_client_internal.h"
#include "crashkit/client/handler_supervision.h"
#include "crashkit/client/registration_protocol.h"
#include "crashkit/util/system_helpers.h"
#include "minibase/base/format_string.h"
#include "minibase/base/logging.h"
#include "minibase/base/rand_util.h"
#include "minibase/base/utf_conversions.h"
#include "platform/crash/crash_signals.h"
#include "platform/ipc/pipes.h"
#include "platform/process/process.h"
#include "platform/thread/thread.h"

namespace crashkit {

namespace {

constexpr int kPipeNameLetters = 16;

// An alternate signal stack belongs to one thread, so a new thread has to set up its own before it
// does any work; without it a stack overflow here would leave a signal handler no stack to run on.
// The numeric result is dropped, since the startup state already holds the outcome.
void StartThreadMain(void* argument) {
  platform::crash::EnsureAlternateSignalStack();
  HandlerStartThreadProc(static_cast<BackgroundHandlerStartThreadData*>(argument));
}

// Folds only A to Z, so the result does not depend on the locale. A suffix longer than the text
// never matches, and an empty one always does.
bool EndsWithIgnoringAsciiCase(std::u16string_view text, std::u16string_view suffix) {
  if (text.size() < suffix.size()) return false;
  text = text.substr(text.size() - suffix.size());
  for (size_t i = 0; i < suffix.size(); ++i) {
    char16_t a = text[i], b = suffix[i];
    if (a >= u'A' && a <= u'Z') a = static_cast<char16_t>(a - u'A' + u'a');
    if (b >= u'A' && b <= u'Z') b = static_cast<char16_t>(b - u'A' + u'a');
    if (a != b) return false;
  }
  return true;
}

// A start that fails before the program runs leaves no pipe name behind.
bool Fail(const BackgroundHandlerStartThreadData& data) {
  // The record's pipe handle doubles as the marker for how far the start got: SpawnAndPingHandler
  // resets it once the program runs, so a failed ping comes through here without removing the
  // name.
  if (data.pipe_handle.is_valid()) platform::ipc::RemovePipeName(data.pipe_name);
  internal::SetHandlerStartupState(kFailed);
  return false;
}

// Accepts "0x" followed by at least one lower-case hex digit, the form ToString prints. *value is
// written only on success.
bool ParseHex(std::string_view text, uint64_t max, uint64_t* value) {
  if (text.size() < 3 || text[0] != '0' || text[1] != 'x') return false;
  uint64_t result = 0;
  for (size_t i = 2; i < text.size(); ++i) {
    const char c = text[i];
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else {
      return false;
    }
    // Checked before the shift, so the bits about to move out are still there to see. With max
    // 0xFFFFFFFF the limit is 0x0FFFFFFF: "0x100000000" has reached 0x10000000 after eight digits
    // and is refused at the ninth.
    if (result > (max >> 4)) return false;
    result = (result << 4) | static_cast<uint64_t>(digit);
  }
  *value = result;
  return true;
}

}  // namespace

// Handles go through uint32_t so that a negative one prints as its 32-bit pattern: -1 becomes
// 0xffffffff, which FromString casts back to -1.
std::string InitialClientData::ToString() const {
  return base::FormatString("0x%x,0x%x,0x%x,0x%x,0x%x,0x%llx,0x%llx,0x%llx",
                            static_cast<uint32_t>(request_crash_dump_event),
                            static_cast<uint32_t>(request_non_crash_dump_event),
                            static_cast<uint32_t>(non_crash_dump_completed_event),
                            static_cast<uint32_t>(first_pipe_instance),
                            static_cast<uint32_t>(client_process),
                            static_cast<unsigned long long>(crash_exception_information),
                            static_cast<unsigned long long>(non_crash_exception_information),
                            static_cast<unsigned long long>(debug_critical_section_address));
}

std::optional<InitialClientData> InitialClientData::FromString(std::string_view text) {
  uint64_t values[8];
  size_t count = 0;
  for (;;) {
    const size_t comma = text.find(',');
    // The count is tested first, so a ninth field is refused before values[8] could be touched.
    // The first five fields are 32-bit handles and the last three 64-bit addresses. A trailing
    // comma leaves an empty field, which ParseHex refuses.
    if (count == 8 ||
        !ParseHex(text.substr(0, comma), count < 5 ? 0xFFFFFFFFu : UINT64_MAX, &values[count])) {
      return std::nullopt;
    }
    ++count;
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (count != 8) return std::nullopt;
  InitialClientData data;
  data.request_crash_dump_event = static_cast<int32_t>(values[0]);
  data.request_non_crash_dump_event = static_cast<int32_t>(values[1]);
  data.non_crash_dump_completed_event = static_cast<int32_t>(values[2]);
  data.first_pipe_instance = static_cast<int32_t>(values[3]);
  data.client_process = static_cast<int32_t>(values[4]);
  data.crash_exception_information = values[5];
  data.non_crash_exception_information = values[6];
  data.debug_critical_section_address = values[7];
  return data;
}

// Does no quoting of its own. The whole switch goes through AppendQuotedArgument afterwards, so a
// blank in the value puts the quotes around name and value together, as in "--database=/db dir".
std::u16string FormatArgument(std::string_view name, std::u16string_view value) {
  std::u16string argument = u"--";
  argument += base::Utf8ToWideLossy(name);
  argument += u'=';
  argument += value;
  return argument;
}

void AppendQuotedArgument(std::u16string_view argument, std::u16string* command_line) {
  if (!command_line->empty()) command_line->push_back(u' ');
  if (!argument.empty() && argument.find_first_of(u" \t\n\v\"") == std::u16string_view::npos) {
    command_line->append(argument);
    return;
  }
  command_line->push_back(u'"');
  // The loop has no end condition because backslashes at the very end still need handling after
  // the last character. Each round takes a run of backslashes and the one character that follows
  // it.
  for (size_t i = 0;; ++i) {
    size_t backslashes = 0;
    while (i < argument.size() && argument[i] == u'\\') {
      ++i;
      ++backslashes;
    }
    if (i == argument.size()) {
      // The closing quote comes next, so a trailing run is doubled to keep that quote a delimiter:
      // one backslash at the end of a quoted directory becomes two.
      command_line->append(backslashes * 2, u'\\');
      break;
    }
    if (argument[i] == u'"') {
      // Doubling keeps the backslashes literal and the extra one escapes the quote. Two
      // backslashes before a quote become five, which read back as two backslashes and a literal
      // quote.
      command_line->append(backslashes * 2 + 1, u'\\');
    } else {
      command_line->append(backslashes, u'\\');
    }
    command_line->push_back(argument[i]);
  }
  command_line->push_back(u'"');
}

void AddInheritableHandle(platform::files::Handle handle,
                          std::vector<platform::files::Handle>* handles) {
  // Descriptor 0 is standard input here, not a null handle.
  if (handle < 0) return;
  // Terminals and other character devices are left off the list, though HandlerSpawnHandles still
  // names them as the standard handles. Standard output and error often share one descriptor,
  // which the search below lists once.
  const platform::files::FileType type = platform::files::GetFileType(handle);
  if (type != platform::files::FileType::kDisk && type != platform::files::FileType::kPipe) {
    return;
  }
  for (platform::files::Handle listed : *handles)
    if (listed == handle) return;
  handles->push_back(handle);
}

// The handler's path comes first because SpawnAndPingHandler may take the program from the first
// piece of this line. The caller's own arguments precede the generated switches. Empty settings
// produce no switch at all, while an annotation with an empty value is still passed as "key=".
std::u16string HandlerCommandLine(const BackgroundHandlerStartThreadData& data) {
  std::u16string command_line;
  AppendQuotedArgument(data.handler.value(), &command_line);
  for (const std::string& argument : data.arguments)
    AppendQuotedArgument(base::Utf8ToWideLossy(argument), &command_line);
  if (!data.database.value().empty())
    AppendQuotedArgument(FormatArgument("database", data.database.value()), &command_line);
  if (!data.metrics_dir.value().empty())
    AppendQuotedArgument(FormatArgument("metrics-dir", data.metrics_dir.value()), &command_line);
  if (!data.url.empty())
    AppendQuotedArgument(FormatArgument("url", base::Utf8ToWideLossy(data.url)), &command_line);
  for (const auto& [key, value] : data.annotations)
    AppendQuotedArgument(FormatArgument("annotation", base::Utf8ToWideLossy(key + "=" + value)),
                         &command_line);
  for (const base::FilePath& attachment : data.attachments)
    AppendQuotedArgument(FormatArgument("attachment", attachment.value()), &command_line);
  return command_line;
}

platform::process::SpawnHandles HandlerSpawnHandles(const BackgroundHandlerStartThreadData& data,
                                                    platform::Handle own_process,
                                                    InitialClientData* initial) {
  platform::process::SpawnHandles spawn;
  spawn.std_input = platform::process::StandardInput();
  spawn.std_output = platform::process::StandardOutput();
  spawn.std_error = platform::process::StandardError();
  spawn.inherited.reserve(8);
  // The first five positions are fixed: the InheritedHandleValue calls below look these handles up
  // by index 0 to 4. New entries belong after them, as with the standard handles, or the handler
  // would be told the wrong values.
  spawn.inherited.push_back(internal::g_signal_crash_event.load());
  spawn.inherited.push_back(platform::Handle{internal::g_wer_registration.dump_request_event});
  spawn.inherited.push_back(platform::Handle{internal::g_wer_registration.dump_done_event});
  spawn.inherited.push_back(data.pipe_handle.get());
  spawn.inherited.push_back(own_process);
  AddInheritableHandle(spawn.std_input, &spawn.inherited);
  AddInheritableHandle(spawn.std_output, &spawn.inherited);
  AddInheritableHandle(spawn.std_error, &spawn.inherited);

  // The program sees each handle under the value it gets there.
  initial->request_crash_dump_event =
      HandleToInt32(platform::process::InheritedHandleValue(spawn, 0));
  initial->request_non_crash_dump_event =
      HandleToInt32(platform::process::InheritedHandleValue(spawn, 1));
  initial->non_crash_dump_completed_event =
      HandleToInt32(platform::process::InheritedHandleValue(spawn, 2));
  initial->first_pipe_instance = HandleToInt32(platform::process::InheritedHandleValue(spawn, 3));
  initial->client_process = HandleToInt32(platform::process::InheritedHandleValue(spawn, 4));
  // These are addresses in this process, passed on unchanged. They mean nothing in the handler's
  // own address space; it has to read them out of this process's memory, which SpawnAndPingHandler
  // permits.
  initial->crash_exception_information =
      reinterpret_cast<uint64_t>(&internal::g_crash_exception_info);
  initial->non_crash_exception_information =
      reinterpret_cast<uint64_t>(&internal::g_non_crash_exception_info);
  initial->debug_critical_section_address =
      reinterpret_cast<uint64_t>(&internal::g_debug_critical_section);
  return spawn;
}

bool SpawnAndPingHandler(BackgroundHandlerStartThreadData* data, const std::u16string& command_line,
                         const platform::process::SpawnHandles& spawn) {
  // A handler started through the system's library runner is named by the
  // command line alone.
  std::u16string program = data->handler.value();
  if (EndsWithIgnoringAsciiCase(program, u"rundll32.exe")) {
    const std::vector<std::u16string> pieces = platform::process::SplitCommandLine(command_line);
    program = pieces.empty() ? std::u16string() : pieces[0];
  }

  platform::Handle child = platform::kInvalidHandle;
  uint32_t child_id = 0;
  if (!platform::process::SpawnProcess(program, command_line, spawn, &child, &child_id)) {
    MB_PLOG(ERROR) << "CreateProcess";
    return false;
  }
  // The handler reads this process's memory when it writes a report.
  if (!platform::process::AllowMemoryReadsBy(child_id)) MB_PLOG(WARNING) << "PR_SET_PTRACER";
  // The handle is kept: the crash path watches it to learn that the
  // handler has gone.
  internal::SetHandlerProcess(child, true);
  // The program holds its own copy of the server end by now. Resetting this one leaves the handler
  // as the end that serves the pipe, and tells Fail that the program was started.
  data->pipe_handle.reset();

  ClientToServerMessage message;
  message.type = ClientToServerMessage::kPingServer;
  ServerToClientMessage response = {};
  // Only whether the exchange worked counts; the contents of the response are not looked at.
  return SendToCrashHandlerServer(data->pipe_name, message, &response);
}

bool StartHandlerProcess(std::unique_ptr<BackgroundHandlerStartThreadData> data) {
  MB_CHECK(!IsThreadInLoaderLock());

  std::u16string command_line = HandlerCommandLine(*data);
  // Has to stay open until the program is spawned, since the spawn list holds only the raw value.
  // It closes when this function returns, by which time the handler has its inherited copy.
  ScopedKernelHANDLE own_process(platform::process::OpenOwnProcess());
  if (!own_process.is_valid()) {
    MB_PLOG(ERROR) << "OpenProcess";
    return Fail(*data);
  }
  InitialClientData initial;
  const platform::process::SpawnHandles spawn =
      HandlerSpawnHandles(*data, own_process.get(), &initial);
  AppendQuotedArgument(
      FormatArgument("initial-client-data", base::Utf8ToWideLossy(initial.ToString())),
      &command_line);
  if (!SpawnAndPingHandler(data.get(), command_line, spawn)) return Fail(*data);
  internal::SetHandlerStartupState(kSucceeded);
  return true;
}

// Wraps the raw pointer at once, so the record is freed on every way out of the start.
uint32_t HandlerStartThreadProc(BackgroundHandlerStartThreadData* data) {
  return StartHandlerProcess(std::unique_ptr<BackgroundHandlerStartThreadData>(data)) ? 0 : 1;
}

// The client's start: the pipe, the events and the hooks, then the
// program, on this thread or on a start thread of its own.
bool CrashkitClient::StartHandler(const base::FilePath& handler, const base::FilePath& database,
                                  const base::FilePath& metrics_dir, const std::string& url,
                                  const std::map<std::string, std::string>& annotations,
                                  const std::vector<std::string>& arguments, bool /*restartable*/,
                                  bool asynchronous_start,
                                  const std::vector<base::FilePath>& attachments) {
  // A pipe outside this user's private directory is never made: when the
  // directory cannot be secured the start fails.
  const std::u16string directory = platform::ipc::PipeDirectory();
  if (directory.empty()) {
    MB_PLOG(ERROR) << "CreateNamedPipe";
    internal::SetHandlerStartupState(kFailed);
    return false;
  }
  const std::u16string prefix =
      directory +
      base::Utf8ToWideLossy(base::FormatString(
          "crashkit_%lu_", static_cast<unsigned long>(platform::process::CurrentProcessId())));
  ScopedFileHANDLE pipe_instance;
  // Each attempt draws a fresh name, so a clash with an existing one does not repeat. For process
  // 4321 a name is the directory, "crashkit_4321_" and sixteen random capital letters.
  for (int attempt = 0; attempt < 5 && !pipe_instance.is_valid(); ++attempt) {
    std::u16string name = prefix;
    for (int i = 0; i < kPipeNameLetters; ++i)
      name.push_back(static_cast<char16_t>(u'A' + base::RandomInRange(0, 25)));
    pipe_name_ = name;
    pipe_instance.reset(CreatePipeInstance(pipe_name_, true));
  }
  // Failing to make a pipe is the environment's fault: the host goes on
  // without a crash handler.
  if (!pipe_instance.is_valid()) {
    MB_PLOG(ERROR) << "CreateNamedPipe";
    internal::SetHandlerStartupState(kFailed);
    return false;
  }

  // The events stay in locals until all three exist, so a failure here closes just the new ones
  // and leaves those of an earlier registration in place.
  const platform::ipc::Handle crash_event = platform::ipc::CreateEvent();
  const platform::ipc::Handle request_event = platform::ipc::CreateEvent();
  const platform::ipc::Handle done_event = platform::ipc::CreateEvent();
  if (crash_event == platform::ipc::kInvalidHandle ||
      request_event == platform::ipc::kInvalidHandle ||
      done_event == platform::ipc::kInvalidHandle) {
    MB_PLOG(ERROR) << "CreateEvent";
    for (platform::ipc::Handle event : {crash_event, request_event, done_event})
      if (event != platform::ipc::kInvalidHandle) platform::ipc::CloseHandle(event);
    // No start record exists yet, so Fail cannot do this. The server end itself closes with
    // pipe_instance.
    platform::ipc::RemovePipeName(pipe_name_);
    internal::SetHandlerStartupState(kFailed);
    return false;
  }
  // A later start replaces what the earlier registration held: its events,
  // and its handler, which ends once its pipe name is gone and it has no
  // other client.
  internal::ReplaceRegistration(crash_event, request_event, done_event);
  internal::SetHandlerProcess(platform::files::kInvalidHandle, false);
  ReleaseCreatedPipeName();
  // Set after the release above, so that call still finds the earlier name and not the one just
  // made.
  created_pipe_name_ = pipe_name_;

  InitializeCriticalSectionWithDebugInfo(internal::g_debug_critical_section);
  internal::NonCrashDumpLock();

  internal::InstallHooks();

  // The record holds copies because a start thread may still be reading them after this call has
  // returned and the caller's arguments are gone.
  auto data = std::make_unique<BackgroundHandlerStartThreadData>();
  data->handler = handler;
  data->database = database;
  data->metrics_dir = metrics_dir;
  data->url = url;
  data->annotations = annotations;
  data->arguments = arguments;
  data->attachments = attachments;
  data->pipe_name = pipe_name_;
  data->pipe_handle = std::move(pipe_instance);

  // A synchronous start returns the final result, ping included. On the asynchronous path true
  // means only that the thread was started; a later failure shows in the startup state.
  if (!asynchronous_start) return StartHandlerProcess(std::move(data));

  // Ownership passes to the thread through a raw pointer. If no thread starts, nobody else will
  // free the record, so it is deleted here.
  BackgroundHandlerStartThreadData* record = data.release();
  if (!platform::StartDetachedThread(&StartThreadMain, record)) {
    delete record;
    MB_PLOG(ERROR) << "CreateThread";
    internal::SetHandlerStartupState(kFailed);
    return false;
  }
  return true;
}

}  // namespace crashkit
