// What the crash client and the handler program exchange: the fixed-size
// messages of the registration pipe, the exception records of a dump, and
// the client side of one pipe exchange. Every record here is packed,
// little-endian and uses 64-bit addresses of the client process;
// doc/handler_pipe_messages.md gives the byte layouts. The records the
// handler reads out of the client's memory are in process_records.h.
#ifndef CRASHKIT_CLIENT_REGISTRATION_PROTOCOL_H_
#define CRASHKIT_CLIENT_REGISTRATION_PROTOCOL_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/files/files.h"

namespace crashkit {

#pragma pack(push, 1)

struct RegistrationRequest {
  int32_t version;  // kRegistrationRequestVersion
  uint32_t client_process_id;
  uint64_t crash_exception_information;      // address of an ExceptionInfoRecord
  uint64_t non_crash_exception_information;  // address of an ExceptionInfoRecord
  uint64_t critical_section_address;
};
static_assert(sizeof(RegistrationRequest) == 32);

inline constexpr int32_t kRegistrationRequestVersion = 1;

struct ClientToServerMessage {
  enum Type : uint32_t {
    kRegisterClient = 0,
    kPingServer = 2,
  };
  Type type = kPingServer;
  union {
    RegistrationRequest registration;
    uint8_t body[32];
  };
  ClientToServerMessage() : body{} {}
};
static_assert(sizeof(ClientToServerMessage) == 36);

// Three event handles, valid in the client process. On this platform the
// events travel as handles attached to the reply message; the client's
// exchange stores its own values for them here.
struct RegistrationReply {
  int32_t request_crash_dump_event;
  int32_t request_non_crash_dump_event;
  int32_t non_crash_dump_completed_event;
};
struct ServerToClientMessage {
  RegistrationReply registration;
};
static_assert(sizeof(ServerToClientMessage) == 12);

// Written by the client just before it signals a dump request.
struct ExceptionInfoRecord {
  uint64_t exception_pointers;  // address of an EXCEPTION_POINTERS
  uint32_t thread_id;
};
static_assert(sizeof(ExceptionInfoRecord) == 12);

#pragma pack(pop)

// The exception record of a dump, in the 64-bit layout of the platform the
// handler program was shaped after.
struct EXCEPTION_RECORD {
  uint32_t ExceptionCode;
  uint32_t ExceptionFlags;
  uint64_t ExceptionRecord;
  uint64_t ExceptionAddress;
  uint32_t NumberParameters;
  uint32_t UnusedAlignment;
  uint64_t ExceptionInformation[15];
};
static_assert(sizeof(EXCEPTION_RECORD) == 152);

struct EXCEPTION_POINTERS {
  uint64_t ExceptionRecord;  // address of an EXCEPTION_RECORD
  uint64_t ContextRecord;    // address of a CONTEXT
};
static_assert(sizeof(EXCEPTION_POINTERS) == 16);

// Exception codes the client reports.
inline constexpr uint32_t kExceptionAccessViolation = 0xC0000005;
inline constexpr uint32_t kExceptionInPageError = 0xC0000006;
inline constexpr uint32_t kExceptionIllegalInstruction = 0xC000001D;
inline constexpr uint32_t kExceptionFloatInvalidOperation = 0xC0000090;
inline constexpr uint32_t kExceptionIntegerDivideByZero = 0xC0000094;
inline constexpr uint32_t kExceptionIntegerOverflow = 0xC0000095;
inline constexpr uint32_t kExceptionBreakpoint = 0x80000003;
inline constexpr uint32_t kExceptionHeapCorruption = 0xC0000374;
inline constexpr uint32_t kExceptionFatalAppExit = 0x40000015;
inline constexpr uint32_t kExceptionSimulated = 0x0517A7ED;
inline constexpr uint32_t kExceptionNoncontinuable = 1;
// A crash record built from a signal (Linux) carries the signal in its
// third parameter (after the access kind and the fault address); on
// Windows the record is the system's own, with the system's parameters.
inline constexpr uint32_t kSignalParameterIndex = 2;

// How long any one wait on the handler program lasts at most (a busy pipe,
// a reply, the start ping, a dump without crash): 10,000 ms unless the
// environment variable CRASHKIT_HANDLER_WAIT_MS, read once, or the setter
// says otherwise.
uint32_t HandlerWaitTimeoutMs();
void SetHandlerWaitTimeoutMsForTesting(uint32_t milliseconds);

// The server end of the registration pipe name; only a first instance
// exists on this platform, where it serves every connection. The invalid
// handle (with the last error set) on failure.
platform::files::Handle CreatePipeInstance(std::u16string_view pipe_name, bool first_instance);

// Connects to the pipe, checks that the server is this user's, sends the
// 36-byte request and takes the 12-byte reply. For a registration the three
// events that came with the reply are this process's own afterwards. On any
// failure one ERROR line and false. *server_process_id, when given,
// receives the server's process id.
bool SendToCrashHandlerServer(std::u16string_view pipe_name, const ClientToServerMessage& message,
                              ServerToClientMessage* response,
                              uint32_t* server_process_id = nullptr);

}  // namespace crashkit

#endif  // CRASHKIT_CLIENT_REGISTRATION_PROTOCOL_H_
