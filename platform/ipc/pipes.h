// Message pipes between the crash library and its handler program, and the
// events they signal each other with. A pipe is named by a path inside one
// private directory of the current user; a server end accepts connections,
// and each connection carries whole messages (one write is one read) plus,
// where the platform allows, handles passed along with a message. Each
// operation maps to one call of the platform the crash library was shaped
// after (named pipes, events); this is the Linux version, over
// SOCK_SEQPACKET Unix sockets (mode 0600 in a 0700 directory) and eventfd.
// Failures return the value named below and set the thread's last error
// (platform/last_error.h). Every operation is safe on any thread; one
// handle is used by one thread at a time. The event operations are also
// safe inside a signal handler.
#ifndef PLATFORM_IPC_PIPES_H_
#define PLATFORM_IPC_PIPES_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files/files.h"

namespace platform::ipc {

using platform::Handle;
using platform::kInvalidHandle;

// Error codes the callers tell apart.
extern const uint32_t kErrorPipeBusy;      // every server instance is busy
extern const uint32_t kErrorTimeout;       // a bounded wait ran out
extern const uint32_t kErrorAccessDenied;  // the peer is another user
extern const uint32_t kErrorNotPrivate;    // the pipe directory is not private

// The directory that holds this user's pipes, ending in "/": created with
// mode 0700 when missing. Empty, with kErrorNotPrivate, when it is not a
// real directory owned by this user with no access for others and cannot be
// made so. It is $XDG_RUNTIME_DIR/crashkit, or /tmp/crashkit-<uid> without
// that variable.
std::u16string PipeDirectory();
// Replaces the directory for the rest of the process (tests); an empty text
// goes back to the default.
void SetPipeDirectoryForTesting(std::u16string_view directory);

// True when name is a plain file name directly inside PipeDirectory().
bool IsPipeNameInPrivateDirectory(std::u16string_view name);

// The server end of a new pipe at name, readable and writable by this user
// only. Fails with kErrorAlreadyExists when the name is taken and with
// kErrorNotPrivate outside the private directory. max_instances bounds the
// connections that may wait to be served at once.
Handle CreatePipeServer(std::u16string_view name, uint32_t max_instances);
// Removes the name of a pipe (its server end keeps working).
bool RemovePipeName(std::u16string_view name);

// What a server end's name refers to, taken by a program that inherited
// the server, so that it can tell later whether the server's creator
// removed the name (or another server took it). A name of the platform the
// crash library was shaped after lasts while any instance of it does, so
// there it always still refers to its server.
struct PipeNameIdentity {
  std::u16string name;  // empty when the server's name is not known
  uint64_t device = 0;
  uint64_t inode = 0;
};
PipeNameIdentity GetPipeNameIdentity(Handle server);
// False once the name is gone or names another file; true when that cannot
// be told.
bool PipeNameStillRefersTo(const PipeNameIdentity& identity);

// The client end of a connection to the pipe. kErrorPipeBusy when no
// instance is free, kErrorFileNotFound when no server has that name.
Handle ConnectPipe(std::u16string_view name);
// Waits until the pipe can be connected to, at most timeout_ms; false with
// kErrorTimeout when the time ran out, or the error of the pipe.
bool WaitPipe(std::u16string_view name, uint32_t timeout_ms);
// The next connection on a server end, waiting at most timeout_ms
// (kErrorTimeout).
Handle AcceptPipeClient(Handle server, uint32_t timeout_ms);

// Who is at the other end of a connection, as the kernel recorded it.
struct PeerCredentials {
  uint32_t process_id = 0;
  uint32_t user_id = 0;
};
bool GetPeerCredentials(Handle pipe, PeerCredentials* credentials);
// Replaces where GetPeerCredentials takes its answer from (tests that need a
// peer of another user); null restores the kernel's answer.
using PeerCredentialsSource = bool (*)(Handle pipe, PeerCredentials* credentials);
void SetPeerCredentialsSourceForTesting(PeerCredentialsSource source);
uint32_t CurrentUserId();

// Sends one message with copies of handles the receiver gets as its own.
bool WritePipeMessage(Handle pipe, const void* data, uint32_t size, const Handle* handles,
                      size_t handle_count);
// Receives one message, waiting at most timeout_ms (kErrorTimeout). At most
// size bytes are stored; *message_size receives the full size of the
// message (0 when the peer closed). Handles that came with it are appended
// to *handles (which may be null: they are closed then). On a client end,
// *sender (when given) receives who sent the message, as the kernel
// vouches for it; both ids are 0 when that is not known.
bool ReadPipeMessage(Handle pipe, void* buffer, uint32_t size, uint32_t timeout_ms,
                     uint32_t* message_size, std::vector<Handle>* handles,
                     PeerCredentials* sender = nullptr);

// Events: auto-reset, initially not signalled, without a name. A handler
// program receives them through inheritance or with a pipe message.
Handle CreateEvent();
bool SetEvent(Handle event);
enum class WaitResult { kSignaled, kTimeout, kFailed };
// Waits for the event and resets it. kInfinite waits without limit.
inline constexpr uint32_t kInfinite = 0xFFFFFFFF;
WaitResult WaitForEvent(Handle event, uint32_t timeout_ms);

// A wait on several handles at once, as the handler program waits for its
// pipe servers, its clients' events and their ends, and the crash path for
// the handler's answer or its end.
enum class WaitKind {
  kEvent,       // an event of CreateEvent is signalled; the wait leaves it so
  kProcess,     // the process a process handle names has ended
  kPipeServer,  // a client waits to be accepted on a server end
};
struct WaitItem {
  Handle handle = kInvalidHandle;
  WaitKind kind = WaitKind::kEvent;
  bool ready = false;  // set by WaitForAny
};
// The most items a wait takes in one call of the platform's own (which has
// this bound), without allocating.
inline constexpr size_t kMaxWaitItems = 64;
// Waits at most timeout_ms (kInfinite: no limit) until at least one item is
// ready, then marks every item that is ready at that moment. kSignaled when
// one is (or, with none marked, when a signal handler of this process ran
// meanwhile), kTimeout (kErrorTimeout) when none became ready in time,
// kFailed for no items or a bad handle. An event keeps its signal:
// WaitForEvent(event, 0) takes it. Any number of items (on Windows up to
// 63 * 64, waited for in groups on threads of their own beyond
// kMaxWaitItems); with at most kMaxWaitItems it takes no locks and
// allocates nothing, so it may run inside a signal handler.
WaitResult WaitForAny(WaitItem* items, size_t count, uint32_t timeout_ms);

// Closes any handle of this layer.
bool CloseHandle(Handle handle);

#if defined(_WIN32)
// A Windows pipe server is a pipe instance waiting for its client; these
// two let a program wait for several servers and events at once, and hand a
// server to a child program. An event that is signalled while a client
// waits to be accepted (a server inherited from another process is adopted
// on first use); kInvalidHandle when handle is no server.
Handle PipeServerEvent(Handle server);
// The value a child program must inherit for the server handle (the
// waiting pipe instance); the handle itself for anything else.
Handle PipeServerInstanceForChild(Handle server);
#endif

}  // namespace platform::ipc

#endif  // PLATFORM_IPC_PIPES_H_
