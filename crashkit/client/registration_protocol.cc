/*
 * Implements the client's side of the registration pipe and the wait limit that goes with it.
 * SendToCrashHandlerServer connects, checks who runs the server, sends one request, reads one
 * reply and, for a registration, hands the received events to the caller. One deadline covers the
 * waits for a busy pipe and for the reply.
 */
#include "crashkit/client/registration_protocol.h"

#include <time.h>

#include <atomic>
#include <cstdlib>
#include <vector>

#include "crashkit/client/timeout_setting.h"
#include "crashkit/util/scoped_handle.h"
#include "crashkit/util/system_helpers.h"
#include "minibase/base/logging.h"
#include "platform/ipc/pipes.h"
#include "platform/last_error.h"

namespace crashkit {

namespace {

using internal::kTimeoutUnset;
constexpr uint32_t kDefaultHandlerWaitMs = 10000;
std::atomic<uint32_t> g_handler_wait_ms{kTimeoutUnset};

// The monotonic clock keeps a change of the system time from stretching or cutting short a wait.
int64_t NowMs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void CloseAll(const std::vector<platform::ipc::Handle>& handles) {
  for (platform::ipc::Handle handle : handles) platform::ipc::CloseHandle(handle);
}

}  // namespace

uint32_t HandlerWaitTimeoutMs() {
  return internal::TimeoutSetting(&g_handler_wait_ms, "CRASHKIT_HANDLER_WAIT_MS",
                                  kDefaultHandlerWaitMs);
}

void SetHandlerWaitTimeoutMsForTesting(uint32_t milliseconds) {
  // The unset marker cannot be stored as a timeout, as the setting would then count as not yet
  // made; it becomes the value one below.
  g_handler_wait_ms.store(milliseconds == kTimeoutUnset ? kTimeoutUnset - 1 : milliseconds);
}

platform::files::Handle CreatePipeInstance(std::u16string_view pipe_name, bool first_instance) {
  if (!first_instance) {
    // The first server end accepts every connection here.
    platform::SetLastError(platform::files::kErrorAlreadyExists);
    return platform::files::kInvalidHandle;
  }
  return platform::ipc::CreatePipeServer(pipe_name, 2);
}

bool SendToCrashHandlerServer(std::u16string_view pipe_name, const ClientToServerMessage& message,
                              ServerToClientMessage* response, uint32_t* server_process_id) {
  // Fixed once for the whole exchange: with 10,000 ms, a busy pipe that takes 4,000 ms leaves
  // 6,000 ms for the reply.
  const int64_t deadline = NowMs() + HandlerWaitTimeoutMs();
  auto remaining = [deadline]() -> uint32_t {
    const int64_t left = deadline - NowMs();
    // Without the clamp a deadline passed by 5 ms would turn into an unsigned wait of
    // 4,294,967,291 ms.
    return left <= 0 ? 0 : static_cast<uint32_t>(left);
  };

  platform::ipc::Handle pipe;
  for (;;) {
    pipe = platform::ipc::ConnectPipe(pipe_name);
    if (pipe != platform::ipc::kInvalidHandle) break;
    if (platform::GetLastError() != platform::ipc::kErrorPipeBusy) {
      MB_PLOG(ERROR) << "CreateFile";
      return false;
    }
    // A busy pipe is waited for, but never longer than the handler wait.
    const uint32_t left = remaining();
    if (left == 0) {
      MB_PLOG_CODE(ERROR, platform::ipc::kErrorTimeout) << "WaitNamedPipe";
      return false;
    }
    // A successful wait does not reserve the pipe. Another client may connect first, so the loop
    // tries again with the time that is left.
    if (!platform::ipc::WaitPipe(pipe_name, left)) {
      MB_PLOG(ERROR) << "WaitNamedPipe";
      return false;
    }
  }
  ScopedKernelHANDLE pipe_owner(pipe);

  // Nothing is sent to a server of another user: it would learn where this
  // process keeps its exception records and control its events.
  platform::ipc::PeerCredentials server;
  if (!platform::ipc::GetPeerCredentials(pipe, &server)) {
    MB_PLOG(ERROR) << "GetNamedPipeServerProcessId";
    return false;
  }
  if (server.user_id != platform::ipc::CurrentUserId()) {
    MB_LOG(ERROR) << "CreateFile: the pipe server runs as another user (uid " << server.user_id
                  << "), refused";
    return false;
  }

  if (!platform::ipc::WritePipeMessage(pipe, &message, sizeof(message), nullptr, 0)) {
    MB_PLOG(ERROR) << "TransactNamedPipe";
    return false;
  }
  // Handles that arrive with the reply belong to this process at once and pipe_owner does not
  // cover them, so each return from here on must close them or pass them on.
  std::vector<platform::ipc::Handle> handles;
  uint32_t observed = 0;
  platform::ipc::PeerCredentials sender;
  if (!platform::ipc::ReadPipeMessage(pipe, response, sizeof(*response), remaining(), &observed,
                                      &handles, &sender)) {
    MB_PLOG(ERROR) << "TransactNamedPipe";
    CloseAll(handles);
    return false;
  }
  // The server end may have been handed to another process than the one
  // that made it; the reply's sender is the one that serves the pipe.
  if (observed != 0 && sender.process_id != 0 && sender.user_id != platform::ipc::CurrentUserId()) {
    MB_LOG(ERROR) << "TransactNamedPipe: the reply came from another user (uid " << sender.user_id
                  << "), refused";
    CloseAll(handles);
    return false;
  }
  // Falls back to the process that made the pipe when the reply names no sender. It is set before
  // the remaining checks, so it can hold a value even when the call returns false.
  if (server_process_id != nullptr)
    *server_process_id = sender.process_id != 0 ? sender.process_id : server.process_id;
  if (observed != sizeof(*response)) {
    MB_LOG(ERROR) << "TransactNamedPipe: expected " << sizeof(*response) << ", observed "
                  << observed;
    CloseAll(handles);
    return false;
  }
  // Only a registration has a use for events; any that came with another reply are closed.
  if (message.type != ClientToServerMessage::kRegisterClient) {
    CloseAll(handles);
    return true;
  }
  if (handles.size() != 3) {
    MB_LOG(ERROR) << "TransactNamedPipe: expected 3 events, observed " << handles.size();
    CloseAll(handles);
    return false;
  }
  // The order of the handles gives them their meaning. The caller owns all three from here, and
  // these values replace whatever the reply's bytes held.
  response->registration.request_crash_dump_event = HandleToInt32(handles[0]);
  response->registration.request_non_crash_dump_event = HandleToInt32(handles[1]);
  response->registration.non_crash_dump_completed_event = HandleToInt32(handles[2]);
  return true;
}

}  // namespace crashkit
