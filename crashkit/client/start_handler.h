// Starting the crash handler program: the command line built from the start
// record, the events, the pipe's server end and a handle of this process
// handed to exactly that program, and the ping that tells the crash path
// the handler is ready. StartHandlerProcess runs once per start, on the
// caller's thread or on a start thread of its own.
#ifndef CRASHKIT_CLIENT_START_HANDLER_H_
#define CRASHKIT_CLIENT_START_HANDLER_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crashkit/util/scoped_handle.h"
#include "minibase/base/file_path.h"
#include "platform/files/files.h"
#include "platform/process/process.h"

namespace crashkit {

// Everything a start needs; the start path owns it and frees it when done.
struct BackgroundHandlerStartThreadData {
  base::FilePath handler;
  base::FilePath database;
  base::FilePath metrics_dir;
  std::string url;
  std::map<std::string, std::string> annotations;  // ascending key order
  std::vector<std::string> arguments;
  std::vector<base::FilePath> attachments;
  std::u16string pipe_name;
  ScopedFileHANDLE pipe_handle;  // the pipe's first server end
};

// What the handler program receives after "--initial-client-data=". The
// handles are values valid in the handler program.
struct InitialClientData {
  int32_t request_crash_dump_event = 0;
  int32_t request_non_crash_dump_event = 0;
  int32_t non_crash_dump_completed_event = 0;
  int32_t first_pipe_instance = 0;
  int32_t client_process = 0;
  uint64_t crash_exception_information = 0;
  uint64_t non_crash_exception_information = 0;
  uint64_t debug_critical_section_address = 0;

  // "0x%x,0x%x,0x%x,0x%x,0x%x,0x%llx,0x%llx,0x%llx".
  std::string ToString() const;
  // The inverse of ToString; nothing for any other text.
  static std::optional<InitialClientData> FromString(std::string_view text);
};

// Builds the command line, starts the program, pings it and sets the
// handler startup state (kSucceeded only after the ping was answered).
// False after one ERROR line on any failure. Takes data over. Its three
// steps follow.
bool StartHandlerProcess(std::unique_ptr<BackgroundHandlerStartThreadData> data);

// The handler's command line from the start record, without the initial
// client data.
std::u16string HandlerCommandLine(const BackgroundHandlerStartThreadData& data);

// The handles the program inherits (the crash events, the pipe's first
// server end, own_process and the standard handles) and, in *initial, the
// values and addresses the program finds them under.
platform::process::SpawnHandles HandlerSpawnHandles(const BackgroundHandlerStartThreadData& data,
                                                    platform::Handle own_process,
                                                    InitialClientData* initial);

// Starts the program, lets it read this process's memory, gives up this
// process's copy of the pipe's server end and pings the handler. False
// after one ERROR line.
bool SpawnAndPingHandler(BackgroundHandlerStartThreadData* data, const std::u16string& command_line,
                         const platform::process::SpawnHandles& spawn);

// The start thread's body: 0 when the start succeeded, 1 otherwise. Takes
// over the record it is given.
uint32_t HandlerStartThreadProc(BackgroundHandlerStartThreadData* data);

// "--" + name + "=" + value.
std::u16string FormatArgument(std::string_view name, std::u16string_view value);

// Appends argument to command_line (after a blank when not empty), quoted
// when it is empty or holds a blank, tab, line feed, vertical tab or double
// quote; backslashes are doubled only where they precede a quote.
void AppendQuotedArgument(std::u16string_view argument, std::u16string* command_line);

// Appends handle unless it is invalid (negative), neither a file nor a pipe,
// or listed already.
void AddInheritableHandle(platform::files::Handle handle,
                          std::vector<platform::files::Handle>* handles);

}  // namespace crashkit

#endif  // CRASHKIT_CLIENT_START_HANDLER_H_
