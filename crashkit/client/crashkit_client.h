// The connection of this process to the out-of-process crash handler
// program. A client either starts the program itself (StartHandler), handing
// it the database directory, upload URL, annotations, attachments and the
// events and addresses it needs, or registers with a program that already
// runs, given the name of its pipe (AttachToHandler). Both install the crash
// hooks: on a fatal signal the crashing thread publishes the exception,
// signals the handler and waits for it to write the report and end the
// process. The client also asks the handler for dumps without a crash.
//
// The hooks, events and records are process-wide: every client shares them
// and none of it is freed. StartHandler and AttachToHandler have no lock of
// their own (the crash handler object calls them); DumpWithoutCrash calls
// are serialised among themselves.
#ifndef CRASHKIT_CLIENT_CRASHKIT_CLIENT_H_
#define CRASHKIT_CLIENT_CRASHKIT_CLIENT_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "crashkit/client/capture_context.h"
#include "crashkit/client/process_records.h"
#include "crashkit/client/registration_protocol.h"
#include "minibase/base/file_path.h"

namespace crashkit {

enum HandlerStartupState : int64_t {
  kNotReady = 0,
  kSucceeded = 1,
  kFailed = 2,
};

// The exit code of a crashed process that ends itself; a parent on this
// platform sees only its low 8 bits (1).
inline constexpr uint32_t kTerminationCodeCrashNoDump = 0xFFFF7001;

class CrashkitClient {
 public:
  CrashkitClient();
  CrashkitClient(const CrashkitClient&) = delete;
  CrashkitClient& operator=(const CrashkitClient&) = delete;
  ~CrashkitClient();

  // Creates the pipe, the events and the hooks and starts handler (an
  // absolute path). Synchronous start: true when the program started and
  // answered the ping within the handler wait. Asynchronous start: true when
  // the start thread runs; the crash path waits for its outcome.
  // restartable has no effect here. A later start or attach releases what
  // the earlier registration held (doc/handler_pipe_messages.md), and the
  // handler started before ends once it has no other client.
  bool StartHandler(const base::FilePath& handler, const base::FilePath& database,
                    const base::FilePath& metrics_dir, const std::string& url,
                    const std::map<std::string, std::string>& annotations,
                    const std::vector<std::string>& arguments, bool restartable,
                    bool asynchronous_start, const std::vector<base::FilePath>& attachments);

  // Registers with the handler serving pipe_name, which must be a pipe of
  // this user's private pipe directory. Hooks and events change only when
  // the registration succeeded.
  bool AttachToHandler(std::u16string_view pipe_name);

  // The pipe name of the last start or attach; empty before.
  std::u16string GetHandlerPipeName() const { return pipe_name_; }

  // Records module_path and the registration record for the error-reporting
  // callback; false ("not connected") before a start or attach.
  bool RegisterWerModule(const std::u16string& module_path);

  // Asks the handler for a dump of this process at context and waits for it
  // at most the handler wait. Logs "not connected" before a start or attach.
  static void DumpWithoutCrash(const CONTEXT& context);

 private:
  // Removes the name of the pipe this client made for the handler it
  // started, which tells that handler the registration is over.
  void ReleaseCreatedPipeName();

  std::u16string pipe_name_;
  // The pipe this client made when it started a handler; empty otherwise.
  std::u16string created_pipe_name_;
};

// The crash hooks; exported for the signal layer and for tests.
// Never returns when the handler is connected: the handler, or the client
// itself after the crash wait, ends the process.
long UnhandledExceptionHandler(EXCEPTION_POINTERS* exception_pointers);
// Reports heap corruption (kExceptionHeapCorruption) as a crash; 0 for
// every other code.
long VectoredHeapCorruptionHandler(EXCEPTION_POINTERS* exception_pointers);
void AbortSignalHandler(int signal_number);

// How long a crashed process waits for the handler to end it before it ends
// itself: 60,000 ms unless CRASHKIT_CRASH_WAIT_MS, read once, or the setter
// says otherwise.
uint32_t CrashWaitTimeoutMs();
void SetCrashWaitTimeoutMsForTesting(uint32_t milliseconds);

// The process-wide records, for the error-reporting callback and tests.
WerRegistrationRecord* GetWerRegistrationForTesting();
ExceptionInfoRecord* GetCrashExceptionInfoForTesting();
ExceptionInfoRecord* GetNonCrashExceptionInfoForTesting();
HandlerStartupState GetHandlerStartupStateForTesting();

// Clears a critical section's bytes; true. (Debug information of locks is
// not collected on this platform; only the address goes to the handler.)
bool InitializeCriticalSectionWithDebugInfo(void* critical_section);

}  // namespace crashkit

#endif  // CRASHKIT_CLIENT_CRASHKIT_CLIENT_H_
