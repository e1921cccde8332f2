// Named pipes in message mode, local clients only, whose security
// descriptor lets the current user alone connect. A server is named by a
// manual-reset event (signalled while a client waits to be accepted) kept
// in a table with its pending pipe instance; an accepted connection is that
// instance, and a new one takes its place. Handles travel with a message as
// the sender's own values, which the receiver duplicates from the sender's
// process: a sender can hand over only what it holds, and a receiver never
// closes a value a peer chose for it. Every message carries a trailer with
// the sender's process id and its handle values.
#include "platform/win_api.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/failure.h"
#include "platform/handle_win.h"
#include "platform/ipc/pipes.h"
#include "platform/ipc/pipes_internal.h"
#include "platform/ipc/user_id_win.h"
#include "platform/last_error.h"
#include "platform/security_win.h"

namespace platform::ipc {

const uint32_t kErrorPipeBusy = ERROR_PIPE_BUSY;
const uint32_t kErrorTimeout = ERROR_TIMEOUT;
const uint32_t kErrorAccessDenied = ERROR_ACCESS_DENIED;
const uint32_t kErrorNotPrivate = ERROR_INVALID_NAME;

namespace {

using platform::internal::FailWith;
using win_impl::H;

constexpr size_t kMaxPassedHandles = 8;
constexpr uint32_t kTrailerMagic = 0x4D50564D;  // "MVPM"
constexpr DWORD kBufferSize = 64 * 1024;
// Writes wait at most this long for the reader to make room.
constexpr DWORD kWriteWaitMs = 30000;
constexpr char16_t kPipePrefix[] = u"\\\\.\\pipe\\";

std::wstring Wide(std::u16string_view text) {
  return std::wstring(reinterpret_cast<const wchar_t*>(text.data()), text.size());
}

// State of one listening pipe. Its instance is idle, pending, or connected to a client that
// AcceptPipeClient has not handed out yet. While it is pending the kernel holds a pointer to
// `overlapped`, so the object must neither move nor be freed.
struct Server {
  std::wstring name;
  HANDLE instance = INVALID_HANDLE_VALUE;   // waiting for the next client
  HANDLE inherited = INVALID_HANDLE_VALUE;  // an adopted first instance's own handle
  OVERLAPPED overlapped{};
  bool pending = false;  // a connect is in progress on `instance`
  bool connected = false;
};

// Guards the table; AcceptPipeClient and PipeServerEvent also hold it while they change a server's
// connect state. The mutex is not destroyed, so calls made during process exit still find it.
std::mutex& TableMutex() {
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}
// Keyed by the handle the caller holds: the event for a server from CreatePipeServer, the
// inherited pipe handle for one from Adopt.
std::map<Handle, std::shared_ptr<Server>>& Servers() {
  static auto* table = new std::map<Handle, std::shared_ptr<Server>>;
  return *table;
}

// The shared reference keeps the Server object in memory even if CloseHandle erases its entry
// meanwhile.
std::shared_ptr<Server> FindServer(Handle handle) {
  std::lock_guard<std::mutex> lock(TableMutex());
  auto it = Servers().find(handle);
  return it == Servers().end() ? nullptr : it->second;
}

// `first` insists that the name is not in use yet; AcceptPipeClient passes false, to add an
// instance beside a live one.
HANDLE NewInstance(const std::wstring& name, bool first) {
  win_impl::OwnerOnlySecurity security;
  if (!security.valid()) {
    SetLastError(kErrorNotPrivate);
    return INVALID_HANDLE_VALUE;
  }
  DWORD open_mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
  if (first) open_mode |= FILE_FLAG_FIRST_PIPE_INSTANCE;
  HANDLE pipe = CreateNamedPipeW(
      name.c_str(), open_mode,
      PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
      PIPE_UNLIMITED_INSTANCES, kBufferSize, kBufferSize, 0, security.attributes());
  // FILE_FLAG_FIRST_PIPE_INSTANCE reports a name already in use as access denied. Callers get
  // ERROR_ALREADY_EXISTS instead, the counterpart of EEXIST on Linux.
  if (pipe == INVALID_HANDLE_VALUE && first && ::GetLastError() == ERROR_ACCESS_DENIED) {
    SetLastError(ERROR_ALREADY_EXISTS);
  }
  return pipe;
}

// Starts (or restarts) the wait for a client on the server's instance.
// Called with the server's state owned by the caller.
bool StartConnect(Server* server) {
  // A second ConnectNamedPipe would reuse an OVERLAPPED still in progress, and a client already
  // there has to be accepted first.
  if (server->pending || server->connected) return true;
  ResetEvent(server->overlapped.hEvent);
  if (ConnectNamedPipe(server->instance, &server->overlapped)) {
    server->connected = true;
  } else {
    const DWORD error = ::GetLastError();
    if (error == ERROR_IO_PENDING) {
      server->pending = true;
    } else if (error == ERROR_PIPE_CONNECTED) {
      // A client got in between the creation of the instance and this call. No operation was
      // started that could set the event, so it is set by hand below.
      server->connected = true;
    } else {
      return false;
    }
  }
  if (server->connected) ::SetEvent(server->overlapped.hEvent);
  return true;
}

// Waits for one overlapped operation; cancels it when the time runs out.
bool FinishOverlapped(HANDLE file, OVERLAPPED* overlapped, DWORD timeout_ms, DWORD* transferred) {
  const DWORD wait = WaitForSingleObject(overlapped->hEvent, timeout_ms);
  if (wait != WAIT_OBJECT_0) {
    // Cancelling only asks the operation to stop, and until it has ended the kernel may still
    // write to the OVERLAPPED and the data buffer. The blocking GetOverlappedResult waits for that
    // end, so the caller can then free both.
    CancelIoEx(file, overlapped);
    GetOverlappedResult(file, overlapped, transferred, TRUE);
    SetLastError(wait == WAIT_TIMEOUT ? kErrorTimeout : ::GetLastError());
    return false;
  }
  // Returns the result without waiting. A read that fails with ERROR_MORE_DATA still fills
  // `transferred`, which ReadPipeMessage uses.
  return GetOverlappedResult(file, overlapped, transferred, FALSE) != FALSE;
}

std::shared_ptr<Server> Adopt(Handle instance) {
  // A first instance inherited from the process that made it: its name
  // comes from the handle, and a copy of it serves the first client.
  alignas(FILE_NAME_INFO) unsigned char buffer[sizeof(FILE_NAME_INFO) + MAX_PATH * 2];
  auto* info = reinterpret_cast<FILE_NAME_INFO*>(buffer);
  if (!GetFileInformationByHandleEx(H(instance), FileNameInfo, info, sizeof(buffer))) {
    return nullptr;
  }
  auto server = std::make_shared<Server>();
  // The reported name starts with a backslash and its length is in bytes: a length of 10 means 5
  // characters, such as "\abcd", and gives "\\.\pipe\abcd".
  server->name = L"\\\\.\\pipe" + std::wstring(info->FileName, info->FileNameLength / 2);
  HANDLE copy = nullptr;
  // AcceptPipeClient hands out the copy as the first connection, while the original stays open as
  // the table key. With a single handle for both, closing that connection would also close the
  // server's handle.
  if (!DuplicateHandle(GetCurrentProcess(), H(instance), GetCurrentProcess(), &copy, 0, FALSE,
                       DUPLICATE_SAME_ACCESS)) {
    return nullptr;
  }
  server->inherited = H(instance);
  server->instance = copy;
  server->overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (server->overlapped.hEvent == nullptr) {
    ::CloseHandle(copy);
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(TableMutex());
  Servers()[instance] = server;
  return server;
}

// Adopts an unknown handle if it is a pipe; an event that is not in the table gives null.
std::shared_ptr<Server> ServerOf(Handle handle) {
  std::shared_ptr<Server> server = FindServer(handle);
  if (server == nullptr && GetFileType(H(handle)) == FILE_TYPE_PIPE) server = Adopt(handle);
  return server;
}

// The TokenUser record of a process (its SID inside), or null.
std::unique_ptr<unsigned char[]> TokenUserOfProcess(DWORD process_id) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process_id);
  if (process == nullptr) return nullptr;
  HANDLE token = nullptr;
  std::unique_ptr<unsigned char[]> result;
  if (OpenProcessToken(process, TOKEN_QUERY, &token)) {
    DWORD size = 0;
    // This first call is expected to fail and only reports the size needed, which varies with the
    // length of the SID.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::unique_ptr<unsigned char[]> data(new unsigned char[size > 0 ? size : 1]);
    if (size > 0 && GetTokenInformation(token, TokenUser, data.get(), size, &size)) {
      result = std::move(data);
    }
    ::CloseHandle(token);
  }
  ::CloseHandle(process);
  return result;
}

// The pointer leads into the buffer itself, so it is valid only while token_user lives. token_user
// must not be null.
PSID SidOf(const std::unique_ptr<unsigned char[]>& token_user) {
  return reinterpret_cast<TOKEN_USER*>(token_user.get())->User.Sid;
}

// The current process's TokenUser record, read once.
const std::unique_ptr<unsigned char[]>& CurrentTokenUser() {
  static const auto* current =
      new std::unique_ptr<unsigned char[]>(TokenUserOfProcess(GetCurrentProcessId()));
  return *current;
}

// Returns false and leaves user_id unchanged when the process or its token cannot be read.
bool UserOfProcess(DWORD process_id, uint32_t* user_id) {
  const std::unique_ptr<unsigned char[]> token_user = TokenUserOfProcess(process_id);
  if (token_user == nullptr) return false;
  const std::unique_ptr<unsigned char[]>& current = CurrentTokenUser();
  *user_id = UserIdOfSid(SidOf(token_user), current != nullptr ? SidOf(current) : nullptr);
  return true;
}

}  // namespace

// Reduces a SID to its last sub-authority, the relative id. That number repeats across domains, so
// a different account that shares the current user's gets its top bit flipped: if both end in
// 1001, the other becomes 1001 + 2147483648 = 2147484649 and no longer equals the current user's.
// With a null `current` the plain number is returned. Two other accounts can still share a value.
uint32_t UserIdOfSid(PSID sid, PSID current) {
  auto relative_id = [](PSID of) -> uint32_t {
    const DWORD count = *GetSidSubAuthorityCount(of);
    return count > 0 ? *GetSidSubAuthority(of, count - 1) : 0;
  };
  const uint32_t id = relative_id(sid);
  if (current != nullptr && id == relative_id(current) && !EqualSid(sid, current)) {
    return id ^ 0x80000000u;
  }
  return id;
}

std::u16string PipeDirectory() { return kPipePrefix; }

// Accepts a single non-empty part after the prefix. A zero unit is refused because the name is
// later passed as a C string, which would end there and name a different pipe.
bool IsPipeNameInPrivateDirectory(std::u16string_view name) {
  const std::u16string_view prefix = kPipePrefix;
  if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) return false;
  for (char16_t c : name.substr(prefix.size())) {
    if (c == u'/' || c == u'\\' || c == 0) return false;
  }
  return true;
}

// max_instances is not needed, since AcceptPipeClient adds one instance for each client it hands
// out. The handle returned is an event, so it cannot be read or written like a pipe.
Handle CreatePipeServer(std::u16string_view name, uint32_t /*max_instances*/) {
  if (!IsPipeNameInPrivateDirectory(name)) {
    SetLastError(kErrorNotPrivate);
    return kInvalidHandle;
  }
  auto server = std::make_shared<Server>();
  server->name = Wide(name);
  server->instance = NewInstance(server->name, true);
  if (server->instance == INVALID_HANDLE_VALUE) return kInvalidHandle;
  server->overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (server->overlapped.hEvent == nullptr) {
    const DWORD error = ::GetLastError();
    ::CloseHandle(server->instance);
    SetLastError(error);
    return kInvalidHandle;
  }
  // The event names the server: the instance becomes the first connection.
  const Handle handle = reinterpret_cast<Handle>(server->overlapped.hEvent);
  std::lock_guard<std::mutex> lock(TableMutex());
  Servers()[handle] = server;
  return handle;
}

bool RemovePipeName(std::u16string_view /*name*/) {
  // A pipe's name goes with its last instance.
  return true;
}

PipeNameIdentity GetPipeNameIdentity(Handle handle) {
  PipeNameIdentity identity;
  std::shared_ptr<Server> server = FindServer(handle);
  if (server != nullptr) identity.name.assign(server->name.begin(), server->name.end());
  return identity;
}

// The name exists as long as an instance does, and there is no file that could be replaced under a
// live server.
bool PipeNameStillRefersTo(const PipeNameIdentity& /*identity*/) { return true; }

Handle ConnectPipe(std::u16string_view name) {
  if (!IsPipeNameInPrivateDirectory(name)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return kInvalidHandle;
  }
  // SECURITY_IDENTIFICATION: the server may learn who connects, but never
  // act as this user.
  HANDLE pipe =
      CreateFileW(Wide(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                  FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) return kInvalidHandle;
  // A client end starts in byte mode whatever the server chose; without this, reads would not stop
  // at the end of a message.
  DWORD mode = PIPE_READMODE_MESSAGE;
  if (!SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr)) {
    const DWORD error = ::GetLastError();
    ::CloseHandle(pipe);
    SetLastError(error);
    return kInvalidHandle;
  }
  return reinterpret_cast<Handle>(pipe);
}

bool WaitPipe(std::u16string_view name, uint32_t timeout_ms) {
  // WaitNamedPipeW takes 0 as the pipe's default timeout, not as no wait.
  if (timeout_ms == 0) return FailWith(kErrorTimeout);
  if (WaitNamedPipeW(Wide(name).c_str(), timeout_ms)) return true;
  if (::GetLastError() == ERROR_SEM_TIMEOUT) SetLastError(kErrorTimeout);
  return false;
}

// Hands out the current instance as the connection and puts a fresh one in its place. The server's
// own handle does not change, because it is the event or the adopted handle and not the instance.
Handle AcceptPipeClient(Handle handle, uint32_t timeout_ms) {
  std::shared_ptr<Server> server = ServerOf(handle);
  if (server == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return kInvalidHandle;
  }
  std::lock_guard<std::mutex> lock(TableMutex());
  if (!StartConnect(server.get())) return kInvalidHandle;
  if (server->pending) {
    const DWORD wait = WaitForSingleObject(server->overlapped.hEvent, timeout_ms);
    if (wait != WAIT_OBJECT_0) {
      SetLastError(wait == WAIT_TIMEOUT ? kErrorTimeout : ::GetLastError());
      return kInvalidHandle;
    }
    DWORD ignored = 0;
    server->pending = false;
    if (!GetOverlappedResult(server->instance, &server->overlapped, &ignored, FALSE)) {
      // The client went away before it was served: wait for the next one.
      DisconnectNamedPipe(server->instance);
      SetLastError(kErrorTimeout);
      return kInvalidHandle;
    }
    server->connected = true;
  }
  // Made before the old instance is handed out. If this fails, `connected` stays true, so the
  // client keeps its place and the next call comes straight back here without waiting.
  HANDLE next = NewInstance(server->name, false);
  if (next == INVALID_HANDLE_VALUE) return kInvalidHandle;
  const Handle connection = reinterpret_cast<Handle>(server->instance);
  server->instance = next;
  // Cleared first, or StartConnect would return early and leave the event set for a client already
  // handed out. If that connect fails, neither flag is set, so the next accept or wait starts it
  // again.
  server->connected = false;
  StartConnect(server.get());
  return connection;
}

// Starts the connect before returning the event, because without one in progress nothing would set
// it. The server still owns the event; for an adopted server it differs from the handle passed in.
Handle PipeServerEvent(Handle handle) {
  std::shared_ptr<Server> server = ServerOf(handle);
  if (server == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return kInvalidHandle;
  }
  std::lock_guard<std::mutex> lock(TableMutex());
  if (!StartConnect(server.get())) return kInvalidHandle;
  return reinterpret_cast<Handle>(server->overlapped.hEvent);
}

// A server from CreatePipeServer is known by its event, which Adopt could not take over, so the
// child needs the pipe instance instead. The next accept gives that instance away, so the result
// is current only until then.
Handle PipeServerInstanceForChild(Handle handle) {
  std::shared_ptr<Server> server = FindServer(handle);
  return server == nullptr ? handle : reinterpret_cast<Handle>(server->instance);
}

bool internal::SystemGetPeerCredentials(Handle pipe, PeerCredentials* credentials) {
  ULONG process_id = 0;
  // On a server end the client is the peer; on a client end the server.
  if (!GetNamedPipeClientProcessId(H(pipe), &process_id) || process_id == GetCurrentProcessId()) {
    // No client id, or this process's own, points to the client end, so the server is asked for.
    // If both ends are in this process, its own id is the right answer either way.
    ULONG server_id = 0;
    if (GetNamedPipeServerProcessId(H(pipe), &server_id)) process_id = server_id;
  }
  if (process_id == 0) return false;
  credentials->process_id = process_id;
  credentials->user_id = 0;
  if (!UserOfProcess(process_id, &credentials->user_id)) return false;
  return true;
}

uint32_t CurrentUserId() {
  static const uint32_t id = [] {
    uint32_t user = 0;
    UserOfProcess(GetCurrentProcessId(), &user);
    return user;
  }();
  return id;
}

bool WritePipeMessage(Handle pipe, const void* data, uint32_t size, const Handle* handles,
                      size_t handle_count) {
  if (handle_count > kMaxPassedHandles) return FailWith(ERROR_INVALID_PARAMETER);
  // The message is the data, a 4-byte process id, 8 bytes per handle, a 4-byte count and the
  // 4-byte magic. 100 bytes of data with two handles make 100 + 4 + 16 + 4 + 4 = 128. Count and
  // magic come last so that the reader can work back from the end.
  std::string message(static_cast<const char*>(data), size);
  const uint32_t process_id = GetCurrentProcessId();
  message.append(reinterpret_cast<const char*>(&process_id), sizeof(process_id));
  for (size_t i = 0; i < handle_count; ++i) {
    const uint64_t value = static_cast<uint64_t>(handles[i]);
    message.append(reinterpret_cast<const char*>(&value), sizeof(value));
  }
  const uint32_t count = static_cast<uint32_t>(handle_count);
  message.append(reinterpret_cast<const char*>(&count), sizeof(count));
  message.append(reinterpret_cast<const char*>(&kTrailerMagic), sizeof(kTrailerMagic));
  OVERLAPPED overlapped{};
  overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (overlapped.hEvent == nullptr) return false;
  DWORD written = 0;
  bool ok = ::WriteFile(H(pipe), message.data(), static_cast<DWORD>(message.size()), &written,
                        &overlapped) != FALSE;
  if (!ok && ::GetLastError() == ERROR_IO_PENDING) {
    ok = FinishOverlapped(H(pipe), &overlapped, kWriteWaitMs, &written);
  }
  const DWORD error = ::GetLastError();
  ::CloseHandle(overlapped.hEvent);
  if (!ok) {
    // ERROR_NO_DATA means that the reader is closing its end; callers get the usual broken-pipe
    // code.
    SetLastError(error == ERROR_NO_DATA ? ERROR_BROKEN_PIPE : error);
    return false;
  }
  if (written != message.size()) return FailWith(ERROR_WRITE_FAULT);
  return true;
}

bool ReadPipeMessage(Handle pipe, void* buffer, uint32_t size, uint32_t timeout_ms,
                     uint32_t* message_size, std::vector<Handle>* handles,
                     PeerCredentials* sender) {
  if (sender != nullptr) *sender = PeerCredentials();
  OVERLAPPED overlapped{};
  overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (overlapped.hEvent == nullptr) return false;
  std::string message;
  DWORD wait = timeout_ms == kInfinite ? INFINITE : timeout_ms;
  bool ok = false;
  // Collects one message in pieces: a full chunk with more to come ends in ERROR_MORE_DATA, and
  // the loop goes on. A message of 10000 bytes takes reads of 4096, 4096 and 1808.
  for (;;) {
    char chunk[4096];
    DWORD got = 0;
    ResetEvent(overlapped.hEvent);
    bool done = ::ReadFile(H(pipe), chunk, sizeof(chunk), &got, &overlapped) != FALSE;
    DWORD error = done ? 0 : ::GetLastError();
    if (!done && error == ERROR_IO_PENDING) {
      done = FinishOverlapped(H(pipe), &overlapped, wait, &got);
      error = done ? 0 : ::GetLastError();
    }
    if (done || error == ERROR_MORE_DATA) message.append(chunk, got);
    if (done) {
      ok = true;
      break;
    }
    if (error != ERROR_MORE_DATA) {
      if (error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED) {
        // The peer closed: an empty message, as a closed socket reads.
        message.clear();
        *message_size = 0;
        ::CloseHandle(overlapped.hEvent);
        return true;
      }
      SetLastError(error);
      break;
    }
    // The rest of a message is already here.
    wait = 1000;
  }
  const DWORD error = ::GetLastError();
  ::CloseHandle(overlapped.hEvent);
  if (!ok) {
    SetLastError(error);
    return false;
  }
  // The trailer: process id, handle values, their count, the magic.
  uint32_t magic = 0;
  uint32_t count = 0;
  if (message.size() < 12) return FailWith(ERROR_INVALID_DATA);
  std::memcpy(&magic, message.data() + message.size() - 4, 4);
  std::memcpy(&count, message.data() + message.size() - 8, 4);
  // count comes out of the message, so it is bounded before sizes are built on it. At the limit of
  // 8 the trailer takes 12 + 64 = 76 bytes.
  if (magic != kTrailerMagic || count > kMaxPassedHandles ||
      message.size() < 12 + static_cast<size_t>(count) * 8) {
    return FailWith(ERROR_INVALID_DATA);
  }
  // Undoes the layout of WritePipeMessage: 128 bytes with two handles leave 128 - 12 - 16 = 100
  // bytes of data, and the process id starts at offset 100.
  const size_t payload = message.size() - 12 - static_cast<size_t>(count) * 8;
  uint32_t sender_id = 0;
  std::memcpy(&sender_id, message.data() + payload, 4);
  if (sender != nullptr) {
    sender->process_id = sender_id;
    if (!UserOfProcess(sender_id, &sender->user_id)) *sender = PeerCredentials();
  }
  // Without a vector nothing is duplicated, so nothing has to be closed. A value that cannot be
  // duplicated is left out, so handles may gain fewer than count entries.
  if (count > 0 && handles != nullptr) {
    HANDLE source = OpenProcess(PROCESS_DUP_HANDLE, FALSE, sender_id);
    for (uint32_t i = 0; i < count; ++i) {
      uint64_t value = 0;
      std::memcpy(&value, message.data() + payload + 4 + i * 8, 8);
      HANDLE copy = nullptr;
      if (source != nullptr &&
          DuplicateHandle(source, reinterpret_cast<HANDLE>(value), GetCurrentProcess(), &copy, 0,
                          FALSE, DUPLICATE_SAME_ACCESS)) {
        handles->push_back(reinterpret_cast<Handle>(copy));
      }
    }
    if (source != nullptr) ::CloseHandle(source);
  }
  // Data beyond size is dropped, but message_size reports the full length, so the caller can tell.
  std::memcpy(buffer, message.data(), std::min<size_t>(payload, size));
  *message_size = static_cast<uint32_t>(payload);
  return true;
}

// Auto-reset and initially unset, so one successful wait takes the signal. That is why the group
// waits and WaitForAny set events again.
Handle CreateEvent() { return win_impl::ToHandle(CreateEventW(nullptr, FALSE, FALSE, nullptr)); }

bool SetEvent(Handle event) { return ::SetEvent(H(event)) != FALSE; }

WaitResult WaitForEvent(Handle event, uint32_t timeout_ms) {
  switch (WaitForSingleObject(H(event), timeout_ms == kInfinite ? INFINITE : timeout_ms)) {
    case WAIT_OBJECT_0:
      return WaitResult::kSignaled;
    case WAIT_TIMEOUT:
      SetLastError(kErrorTimeout);
      return WaitResult::kTimeout;
    default:
      return WaitResult::kFailed;
  }
}

namespace {

// One system wait takes this many objects; a larger wait is split into
// groups of one less, each waited for on a thread of its own together with
// an event that the first group to wake sets for the others.
constexpr size_t kObjectsPerGroup = MAXIMUM_WAIT_OBJECTS - 1;

// Input and result of one group's wait. `woken` and `failed` are written by the thread that runs
// the group and read after the threads have ended, so they need no lock. The pointers lead into
// the arrays of WaitForAny, which outlast the threads.
struct WaitGroup {
  const HANDLE* objects;
  const WaitItem* items;
  DWORD count;
  HANDLE done;
  DWORD timeout_ms;
  bool woken = false;
  bool failed = false;
};

DWORD WINAPI WaitForGroup(void* raw) {
  WaitGroup* group = static_cast<WaitGroup*>(raw);
  HANDLE objects[MAXIMUM_WAIT_OBJECTS];
  objects[0] = group->done;
  std::copy(group->objects, group->objects + group->count, objects + 1);
  // Slot 0 is `done`, so WAIT_OBJECT_0 means that another group finished first. That result and a
  // timeout leave both flags false.
  const DWORD woken = WaitForMultipleObjects(group->count + 1, objects, FALSE, group->timeout_ms);
  if (woken > WAIT_OBJECT_0 && woken <= WAIT_OBJECT_0 + group->count) {
    // The wait took the signal of the auto-reset event it returned for.
    const DWORD at = woken - WAIT_OBJECT_0 - 1;
    if (group->items[at].kind == WaitKind::kEvent) ::SetEvent(group->objects[at]);
    group->woken = true;
    ::SetEvent(group->done);
  } else if (woken != WAIT_OBJECT_0 && woken != WAIT_TIMEOUT) {
    group->failed = true;
    ::SetEvent(group->done);
  }
  return 0;
}

// True when one object became ready within the time; false after a
// timeout (kErrorTimeout) or a failure.
bool WaitInGroups(const HANDLE* objects, const WaitItem* items, size_t count, DWORD timeout_ms,
                  bool* failed) {
  // Rounds up: with 63 objects per group, 100 objects need (100 + 62) / 63 = 2 groups, of 63 and
  // 37.
  const size_t groups = (count + kObjectsPerGroup - 1) / kObjectsPerGroup;
  // The calling thread takes one group, so 64 groups need 63 threads, few enough for the single
  // wait that joins them. The limit is 64 * 63 = 4032 objects.
  if (groups > MAXIMUM_WAIT_OBJECTS) {
    *failed = true;
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (done == nullptr) {
    *failed = true;
    return false;
  }
  std::vector<WaitGroup> waits(groups);
  std::vector<HANDLE> threads;
  for (size_t g = 0; g < groups; ++g) {
    const size_t first = g * kObjectsPerGroup;
    waits[g] = {objects + first, items + first,
                static_cast<DWORD>(std::min(kObjectsPerGroup, count - first)), done, timeout_ms};
  }
  // The first group is waited for here.
  for (size_t g = 1; g < groups && !*failed; ++g) {
    HANDLE thread = CreateThread(nullptr, 64 * 1024, &WaitForGroup, &waits[g],
                                 STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    // Setting `done` releases the groups already waiting; otherwise the join below would last
    // until their own timeout, which may be infinite.
    if (thread == nullptr) {
      *failed = true;
      ::SetEvent(done);
    } else {
      threads.push_back(thread);
    }
  }
  if (!*failed) WaitForGroup(&waits[0]);
  // The threads use `waits`, `done` and the caller's arrays, so they must have ended before any of
  // these goes away.
  if (!threads.empty())
    WaitForMultipleObjects(static_cast<DWORD>(threads.size()), threads.data(), TRUE, INFINITE);
  for (HANDLE thread : threads) ::CloseHandle(thread);
  ::CloseHandle(done);
  bool woken = false;
  for (const WaitGroup& wait : waits) {
    woken = woken || wait.woken;
    *failed = *failed || wait.failed;
  }
  if (!woken && !*failed) SetLastError(kErrorTimeout);
  return woken && !*failed;
}

}  // namespace

WaitResult WaitForAny(WaitItem* items, size_t count, uint32_t timeout_ms) {
  if (count == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WaitResult::kFailed;
  }
  HANDLE few[kMaxWaitItems];
  std::vector<HANDLE> many;
  if (count > kMaxWaitItems) many.resize(count);
  HANDLE* objects = count > kMaxWaitItems ? many.data() : few;
  for (size_t i = 0; i < count; ++i) {
    items[i].ready = false;
    const Handle object =
        items[i].kind == WaitKind::kPipeServer ? PipeServerEvent(items[i].handle) : items[i].handle;
    if (object == kInvalidHandle) return WaitResult::kFailed;
    objects[i] = H(object);
  }
  const DWORD timeout = timeout_ms == kInfinite ? INFINITE : timeout_ms;
  if (count > MAXIMUM_WAIT_OBJECTS) {
    bool failed = false;
    if (!WaitInGroups(objects, items, count, timeout, &failed))
      return failed ? WaitResult::kFailed : WaitResult::kTimeout;
  } else {
    const DWORD woken = WaitForMultipleObjects(static_cast<DWORD>(count), objects, FALSE, timeout);
    if (woken == WAIT_TIMEOUT) {
      SetLastError(kErrorTimeout);
      return WaitResult::kTimeout;
    }
    if (woken >= WAIT_OBJECT_0 + count) return WaitResult::kFailed;
    // The wait took the signal of the auto-reset event it returned for; the
    // caller takes it with WaitForEvent, as on the other platform.
    if (items[woken - WAIT_OBJECT_0].kind == WaitKind::kEvent) ::SetEvent(objects[woken]);
  }
  // The wait names one object, but several may be ready, so each is tested with a zero timeout.
  // The test takes an event's signal, which is therefore set again. Another waiter can be quicker
  // in between, so kSignaled may come with no item marked.
  for (size_t i = 0; i < count; ++i) {
    items[i].ready = WaitForSingleObject(objects[i], 0) == WAIT_OBJECT_0;
    if (items[i].ready && items[i].kind == WaitKind::kEvent) ::SetEvent(objects[i]);
  }
  return WaitResult::kSignaled;
}

// Closes a plain handle or a whole server. A server leaves the table first, so later calls no
// longer find it while its parts are being closed.
bool CloseHandle(Handle handle) {
  std::shared_ptr<Server> server;
  {
    std::lock_guard<std::mutex> lock(TableMutex());
    auto it = Servers().find(handle);
    if (it != Servers().end()) {
      server = it->second;
      Servers().erase(it);
    }
  }
  if (server == nullptr) return ::CloseHandle(H(handle)) != FALSE;
  // The kernel still points at the OVERLAPPED inside the Server, so the cancelled connect must be
  // over before the event and the memory go.
  if (server->pending) {
    CancelIoEx(server->instance, &server->overlapped);
    DWORD ignored = 0;
    GetOverlappedResult(server->instance, &server->overlapped, &ignored, TRUE);
  }
  ::CloseHandle(server->instance);
  if (server->inherited != INVALID_HANDLE_VALUE) ::CloseHandle(server->inherited);
  if (reinterpret_cast<Handle>(server->overlapped.hEvent) != handle ||
      server->inherited == INVALID_HANDLE_VALUE) {
    ::CloseHandle(server->overlapped.hEvent);
  }
  return true;
}

}  // namespace platform::ipc
