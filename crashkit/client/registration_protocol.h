// What the crash client and the handler program exchange: the fixed-size
// messages of the registration pipe, the exception records and the crash
// information that the handler reads out of the client's memory, the list of
// named annotations, and the client side of one pipe exchange. Every record
// here is packed, little-endian and uses 64-bit addresses of the client
// process; doc/handler_pipe_messages.md gives the byte layouts. The records
// live at fixed addresses for the life of the process and are written
// without locks (another process reads them at any time); the annotation
// list is safe against concurrent adds.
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
// On this platform a crash record carries the signal in its third parameter
// (after the access kind and the fault address).
inline constexpr uint32_t kSignalParameterIndex = 2;

// One named annotation the handler finds through the process's annotation
// list. Name and value must stay valid for the life of the process.
struct Annotation {
  static constexpr uint16_t kTypeString = 1;

  Annotation(uint16_t type, const char* name, void* value);

  // Stores the size and adds the annotation to AnnotationList::Get().
  void SetSize(uint32_t size);

  uint64_t link = 0;  // next annotation; 0 while in no list
  uint64_t name;
  uint64_t value;
  uint32_t size = 0;
  uint16_t type;
  uint16_t reserved = 0;
};
static_assert(sizeof(Annotation) == 32);

// The process's annotations, newest first, from the head sentinel to the
// tail sentinel. Created once; never freed.
struct AnnotationList {
  // The process's list, created on first use (without a lock; the crash
  // handler object calls it under its own).
  static AnnotationList* Get();
  // Pushes the annotation at the head; an annotation already in the list
  // stays there once. Lock-free.
  void Add(Annotation* annotation);

  uint64_t tail_pointer;
  Annotation head;
  Annotation tail;

 private:
  AnnotationList();
};
static_assert(sizeof(AnnotationList) == 72);

// Runtime annotations: 64 entries of a NUL-terminated key and value of at
// most 255 bytes each; an entry is in use when its key is not empty.
struct SimpleAnnotationTable {
  static constexpr size_t kNumEntries = 64;
  static constexpr size_t kKeySize = 256;
  static constexpr size_t kValueSize = 256;
  struct Entry {
    char key[kKeySize];
    char value[kValueSize];
  };
  Entry entries[kNumEntries];
};
static_assert(sizeof(SimpleAnnotationTable) == 32768);

// Extra memory the handler is to read: entries of {base, size}; an entry of
// two zeros is free.
template <size_t NumEntries>
struct TSimpleAddressRangeBag {
  static constexpr size_t kNumEntries = NumEntries;
  struct Entry {
    uint64_t base;
    uint64_t size;
  };
  Entry entries[NumEntries];
};
static_assert(sizeof(TSimpleAddressRangeBag<64>) == 1024);

// The record through which the handler finds the tables above. It sits in
// a section of its own named kCrashkitInfoSectionName of the image.
struct CrashkitInfo {
  static constexpr uint32_t kSignature = 0x43506164;  // "daPC"
  static constexpr uint32_t kVersion = 1;

  static CrashkitInfo* Get();

  void set_extra_memory_ranges(const TSimpleAddressRangeBag<64>* ranges);
  void set_simple_annotations(const SimpleAnnotationTable* annotations);

  uint32_t signature;
  uint32_t size;
  uint32_t version;
  uint8_t reserved1[12];
  uint64_t extra_memory_ranges;
  uint64_t simple_annotations;
  uint64_t reserved2;
  uint64_t annotations_list;
};
static_assert(sizeof(CrashkitInfo) == 56);
static_assert(offsetof(CrashkitInfo, extra_memory_ranges) == 24);
static_assert(offsetof(CrashkitInfo, annotations_list) == 48);

inline constexpr char kCrashkitInfoSectionName[] = "CPADinfo";

// How long any one wait on the handler program lasts at most (a busy pipe,
// a reply, the start ping, a dump without crash): 10,000 ms unless the
// environment variable CRASHKIT_HANDLER_WAIT_MS, read once, or the setter
// says otherwise.
uint32_t HandlerWaitTimeoutMs();
void SetHandlerWaitTimeoutMs(uint32_t milliseconds);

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
