/*
 * Implements the pipe layer with Unix sequenced-packet sockets, whose files sit in a directory
 * closed to other users. A server checks its name against that directory, binds and listens; a
 * client connects, and both ends then exchange whole messages that can carry descriptors. Events
 * are eventfd counters, so a single poll can wait for events, servers and processes together. The
 * poll loops measure their timeouts against a fixed deadline on the monotonic clock.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/failure.h"
#include "platform/handle_linux.h"
#include "platform/ipc/pipes.h"
#include "platform/ipc/pipes_internal.h"
#include "platform/last_error.h"
#include "platform/text/utf_conversions.h"

namespace platform::ipc {

const uint32_t kErrorPipeBusy = EAGAIN;
const uint32_t kErrorTimeout = ETIMEDOUT;
const uint32_t kErrorAccessDenied = EACCES;
const uint32_t kErrorNotPrivate = EPERM;

namespace {

using linux_impl::Fd;
using platform::internal::Fail;
using platform::internal::FailHandle;
using platform::internal::FailWith;

constexpr size_t kMaxPassedHandles = 8;

// Takes the test directory first, then XDG_RUNTIME_DIR if it is an absolute path, then a folder
// under /tmp with the effective user id in its name. Nothing is created or checked here;
// PipeDirectory does that.
std::string DirectoryNative() {
  std::string directory = internal::PipeDirectoryForTesting();
  if (!directory.empty()) return directory;
  const char* runtime = getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') return std::string(runtime) + "/crashkit";
  return "/tmp/crashkit-" + std::to_string(geteuid());
}

int64_t NowMs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Polls one descriptor, restarting after signals; 1 ready, 0 timed out,
// -1 failed.
int PollOne(int fd, short events, uint32_t timeout_ms) {
  // Fixed once, so that a signal or a shortened poll does not lengthen the total wait; -1 stands
  // for no deadline.
  const int64_t deadline =
      timeout_ms == kInfinite ? -1 : NowMs() + static_cast<int64_t>(timeout_ms);
  for (;;) {
    int wait = -1;
    if (deadline >= 0) {
      const int64_t left = deadline - NowMs();
      // poll takes an int, which a large uint32_t would overflow. A timeout of 2500000 ms is
      // waited for in rounds of 1000000, 1000000 and about 500000.
      wait = left <= 0 ? 0 : static_cast<int>(left > 1000000 ? 1000000 : left);
    }
    struct pollfd entry = {fd, events, 0};
    const int result = poll(&entry, 1, wait);
    if (result > 0) return 1;
    if (result == 0) {
      if (deadline >= 0 && NowMs() >= deadline) return 0;
      continue;
    }
    if (errno != EINTR) return -1;
  }
}

bool FillAddress(std::u16string_view name, struct sockaddr_un* address) {
  const std::string native = text::Utf16ToUtf8Lossy(name);
  // Counted in UTF-8 bytes, with one left for the terminating zero: of Linux's 108-byte sun_path,
  // 107 can be used. An empty name gets the same error.
  if (native.empty() || native.size() >= sizeof(address->sun_path)) {
    SetLastError(ENAMETOOLONG);
    return false;
  }
  memset(address, 0, sizeof(*address));
  address->sun_family = AF_UNIX;
  memcpy(address->sun_path, native.data(), native.size());
  return true;
}

}  // namespace

// Creates the directory if needed and checks it again on each call. Returns an empty string, with
// the last error set, when it cannot be used.
std::u16string PipeDirectory() {
  const std::string directory = DirectoryNative();
  if (mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
    Fail();
    return {};
  }
  struct stat info;
  // lstat looks at a symbolic link itself, so a link under this name fails the directory test
  // below.
  if (lstat(directory.c_str(), &info) != 0) {
    Fail();
    return {};
  }
  // Never fall back to a directory others can reach: a pipe there would let
  // them register fake clients or pose as the handler.
  if (!S_ISDIR(info.st_mode) || info.st_uid != geteuid()) {
    SetLastError(kErrorNotPrivate);
    return {};
  }
  // Any group or other bit counts: 0755 & 077 is 055, so the mode is tightened to 0700.
  if ((info.st_mode & 077) != 0 && chmod(directory.c_str(), 0700) != 0) {
    SetLastError(kErrorNotPrivate);
    return {};
  }
  // The slash ends the prefix that IsPipeNameInPrivateDirectory compares, so a sibling folder
  // whose name merely starts the same does not match.
  return text::Utf8ToUtf16Lossy(directory + "/");
}

// Accepts a plain file name directly inside the directory. Through PipeDirectory it may create the
// folder and change the last error.
bool IsPipeNameInPrivateDirectory(std::u16string_view name) {
  const std::u16string directory = PipeDirectory();
  if (directory.empty() || name.size() <= directory.size() ||
      name.substr(0, directory.size()) != directory) {
    return false;
  }
  const std::u16string_view file = name.substr(directory.size());
  if (file == u"." || file == u"..") return false;
  for (char16_t c : file) {
    if (c == u'/' || c == u'\\' || c == 0) return false;
  }
  return true;
}

// On success the caller owns the listening socket and its file, which stays after the socket is
// closed until RemovePipeName deletes it.
Handle CreatePipeServer(std::u16string_view name, uint32_t max_instances) {
  if (!IsPipeNameInPrivateDirectory(name)) {
    SetLastError(kErrorNotPrivate);
    return kInvalidHandle;
  }
  struct sockaddr_un address;
  if (!FillAddress(name, &address)) return kInvalidHandle;
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return FailHandle();
  // The socket file takes the socket's mode, so no one else may connect even
  // before the chmod below.
  if (fchmod(fd, 0600) != 0 ||
      bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) != 0) {
    // bind does not replace an existing file, even one whose server is gone. The file is left
    // alone here because it may belong to another server.
    const int error = errno == EADDRINUSE ? EEXIST : errno;
    close(fd);
    SetLastError(error);
    return kInvalidHandle;
  }
  if (chmod(address.sun_path, 0600) != 0 || listen(fd, static_cast<int>(max_instances)) != 0) {
    // After bind the file is this call's own, so it is removed. errno is saved first because
    // unlink and close can change it.
    const int error = errno;
    unlink(address.sun_path);
    close(fd);
    SetLastError(error);
    return kInvalidHandle;
  }
  return fd;
}

bool RemovePipeName(std::u16string_view name) {
  struct sockaddr_un address;
  if (!FillAddress(name, &address)) return false;
  return unlink(address.sun_path) == 0 || Fail();
}

// Device and inode tell the server's file from a later one bound to the same path. On failure the
// identity stays empty, which PipeNameStillRefersTo takes as unchanged.
PipeNameIdentity GetPipeNameIdentity(Handle server) {
  PipeNameIdentity identity;
  struct sockaddr_un address;
  socklen_t size = sizeof(address);
  if (getsockname(Fd(server), reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
      size <= offsetof(struct sockaddr_un, sun_path) || address.sun_path[0] == '\0') {
    return identity;
  }
  const std::string path(address.sun_path, strnlen(address.sun_path, sizeof(address.sun_path)));
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return identity;
  identity.name = text::Utf8ToUtf16Lossy(path);
  identity.device = static_cast<uint64_t>(info.st_dev);
  identity.inode = static_cast<uint64_t>(info.st_ino);
  return identity;
}

bool PipeNameStillRefersTo(const PipeNameIdentity& identity) {
  if (identity.name.empty()) return true;
  struct stat info;
  // Only a missing name counts as changed; another stat error proves nothing and returns true.
  if (stat(text::Utf16ToUtf8Lossy(identity.name).c_str(), &info) != 0) return errno != ENOENT;
  return static_cast<uint64_t>(info.st_dev) == identity.device &&
         static_cast<uint64_t>(info.st_ino) == identity.inode;
}

Handle ConnectPipe(std::u16string_view name) {
  struct sockaddr_un address;
  if (!FillAddress(name, &address)) return kInvalidHandle;
  // Non-blocking for the connect alone: when the server's queue is full it fails with EAGAIN,
  // which is kErrorPipeBusy, where a blocking socket would wait.
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return FailHandle();
  if (connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) != 0) {
    int error = errno;
    // A name left behind by a server that is gone is no pipe.
    if (error == ECONNREFUSED) error = ENOENT;
    close(fd);
    SetLastError(error);
    return kInvalidHandle;
  }
  // Replies then carry their sender's credentials, which matter when the
  // server end was inherited from the process that created it.
  const int pass_credentials = 1;
  // Clearing O_NONBLOCK lets later writes wait for room instead of failing with EAGAIN.
  const int flags = fcntl(fd, F_GETFL);
  if (setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &pass_credentials, sizeof(pass_credentials)) != 0 ||
      flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    const int error = errno;
    close(fd);
    SetLastError(error);
    return kInvalidHandle;
  }
  return fd;
}

// Success means that the name exists and a short pause has passed, not that a slot is free. The
// caller has to try ConnectPipe again and keep its own total time.
bool WaitPipe(std::u16string_view name, uint32_t timeout_ms) {
  struct sockaddr_un address;
  if (!FillAddress(name, &address)) return false;
  struct stat info;
  if (stat(address.sun_path, &info) != 0) return Fail();
  if (timeout_ms == 0) return FailWith(kErrorTimeout);
  // A listening socket has no notification for a free slot; a short sleep
  // lets the caller try again.
  const uint32_t step = timeout_ms < 5 ? timeout_ms : 5;
  struct timespec pause = {0, static_cast<long>(step) * 1000000};
  // nanosleep writes the unslept rest back into the same struct, so a signal does not restart the
  // full pause.
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
  return true;
}

Handle AcceptPipeClient(Handle server, uint32_t timeout_ms) {
  const int ready = PollOne(Fd(server), POLLIN, timeout_ms);
  if (ready == 0) {
    SetLastError(kErrorTimeout);
    return kInvalidHandle;
  }
  if (ready < 0) return FailHandle();
  const int fd = accept4(Fd(server), nullptr, nullptr, SOCK_CLOEXEC);
  return fd >= 0 ? fd : FailHandle();
}

// SO_PEERCRED holds what the kernel recorded at connect or listen. It does not follow a descriptor
// inherited by another process.
bool internal::SystemGetPeerCredentials(Handle pipe, PeerCredentials* credentials) {
  struct ucred peer;
  socklen_t size = sizeof(peer);
  if (getsockopt(Fd(pipe), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return Fail();
  credentials->process_id = static_cast<uint32_t>(peer.pid);
  credentials->user_id = static_cast<uint32_t>(peer.uid);
  return true;
}

uint32_t CurrentUserId() { return static_cast<uint32_t>(geteuid()); }

bool WritePipeMessage(Handle pipe, const void* data, uint32_t size, const Handle* handles,
                      size_t handle_count) {
  if (handle_count > kMaxPassedHandles) return FailWith(EINVAL);
  struct iovec piece = {const_cast<void*>(data), size};
  struct msghdr message = {};
  message.msg_iov = &piece;
  message.msg_iovlen = 1;
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxPassedHandles)];
  if (handle_count > 0) {
    memset(control, 0, sizeof(control));
    message.msg_control = control;
    // CMSG_SPACE includes the padding after the data and CMSG_LEN does not: on a 64-bit system
    // three descriptors take 32 bytes of buffer but a cmsg_len of 28.
    message.msg_controllen = CMSG_SPACE(sizeof(int) * handle_count);
    struct cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int) * handle_count);
    int* fds = reinterpret_cast<int*>(CMSG_DATA(header));
    // The kernel gives the receiver duplicates, so the caller still owns its handles afterwards.
    for (size_t i = 0; i < handle_count; ++i) fds[i] = Fd(handles[i]);
  }
  ssize_t sent;
  do {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that could end the
    // process.
    sent = sendmsg(Fd(pipe), &message, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return Fail();
  if (static_cast<uint32_t>(sent) != size) return FailWith(EIO);
  return true;
}

// A closed peer reads as success with a size of 0. Received descriptors are appended to handles
// and then belong to the caller.
bool ReadPipeMessage(Handle pipe, void* buffer, uint32_t size, uint32_t timeout_ms,
                     uint32_t* message_size, std::vector<Handle>* handles,
                     PeerCredentials* sender) {
  const int ready = PollOne(Fd(pipe), POLLIN, timeout_ms);
  if (ready == 0) return FailWith(kErrorTimeout);
  if (ready < 0) return Fail();
  struct iovec piece = {buffer, size};
  struct msghdr message = {};
  message.msg_iov = &piece;
  message.msg_iovlen = 1;
  alignas(struct cmsghdr) char
      control[CMSG_SPACE(sizeof(int) * kMaxPassedHandles) + CMSG_SPACE(sizeof(struct ucred))];
  message.msg_control = control;
  message.msg_controllen = sizeof(control);
  ssize_t received;
  do {
    // MSG_TRUNC makes recvmsg return the full length even when the message did not fit: 300 bytes
    // read into a 256-byte buffer give a message_size of 300, and the excess is lost.
    received = recvmsg(Fd(pipe), &message, MSG_TRUNC | MSG_CMSG_CLOEXEC);
  } while (received < 0 && errno == EINTR);
  if (received < 0) return Fail();
  if (sender != nullptr) *sender = PeerCredentials();
  for (struct cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
       header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET) continue;
    if (header->cmsg_type == SCM_CREDENTIALS && sender != nullptr &&
        header->cmsg_len >= CMSG_LEN(sizeof(struct ucred))) {
      struct ucred credentials;
      memcpy(&credentials, CMSG_DATA(header), sizeof(credentials));
      sender->process_id = static_cast<uint32_t>(credentials.pid);
      sender->user_id = static_cast<uint32_t>(credentials.uid);
      continue;
    }
    if (header->cmsg_type != SCM_RIGHTS) continue;
    const size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    const int* fds = reinterpret_cast<const int*>(CMSG_DATA(header));
    for (size_t i = 0; i < count; ++i) {
      if (handles != nullptr) {
        handles->push_back(fds[i]);
      } else {
        // The kernel has already opened these descriptors in this process, so they would leak if
        // left alone.
        close(fds[i]);
      }
    }
  }
  *message_size = static_cast<uint32_t>(received);
  return true;
}

// Non-blocking, so that a waiter that lost the race for a signal gets EAGAIN rather than hanging
// in read.
Handle CreateEvent() {
  const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return fd >= 0 ? fd : FailHandle();
}

// Adds 1 to the counter. A read takes the whole count, so three sets before a wait still release
// just one wait.
bool SetEvent(Handle event) {
  const uint64_t one = 1;
  ssize_t written;
  do {
    written = write(Fd(event), &one, sizeof(one));
  } while (written < 0 && errno == EINTR);
  return written == sizeof(one) || Fail();
}

WaitResult WaitForEvent(Handle event, uint32_t timeout_ms) {
  const int64_t deadline =
      timeout_ms == kInfinite ? -1 : NowMs() + static_cast<int64_t>(timeout_ms);
  for (;;) {
    uint32_t left = kInfinite;
    if (deadline >= 0) {
      const int64_t remaining = deadline - NowMs();
      left = remaining <= 0 ? 0 : static_cast<uint32_t>(remaining);
    }
    const int ready = PollOne(Fd(event), POLLIN, left);
    if (ready == 0) {
      SetLastError(kErrorTimeout);
      return WaitResult::kTimeout;
    }
    if (ready < 0) {
      Fail();
      return WaitResult::kFailed;
    }
    uint64_t count;
    const ssize_t got = read(Fd(event), &count, sizeof(count));
    if (got == sizeof(count)) return WaitResult::kSignaled;
    // Another waiter took the signal first; wait on.
    if (got < 0 && errno != EAGAIN && errno != EINTR) {
      Fail();
      return WaitResult::kFailed;
    }
  }
}

// Marks ready items but leaves their signals in place; the caller still has to accept the client,
// or take the event with WaitForEvent.
WaitResult WaitForAny(WaitItem* items, size_t count, uint32_t timeout_ms) {
  if (count == 0) {
    SetLastError(EINVAL);
    return WaitResult::kFailed;
  }
  // Event, process and server handles all become readable when ready.
  struct pollfd few[kMaxWaitItems];
  std::vector<struct pollfd> many;
  if (count > kMaxWaitItems) many.resize(count);
  struct pollfd* const entries = count > kMaxWaitItems ? many.data() : few;
  for (size_t i = 0; i < count; ++i) {
    entries[i] = {Fd(items[i].handle), POLLIN, 0};
    items[i].ready = false;
  }
  const int64_t deadline =
      timeout_ms == kInfinite ? -1 : NowMs() + static_cast<int64_t>(timeout_ms);
  for (;;) {
    int wait = -1;
    if (deadline >= 0) {
      const int64_t left = deadline - NowMs();
      wait = left <= 0 ? 0 : static_cast<int>(left > 1000000 ? 1000000 : left);
    }
    const int result = poll(entries, static_cast<nfds_t>(count), wait);
    if (result > 0) break;
    if (result == 0) {
      if (deadline >= 0 && NowMs() >= deadline) {
        SetLastError(kErrorTimeout);
        return WaitResult::kTimeout;
      }
      continue;
    }
    // A signal handler ran: the caller looks at what it may have changed.
    if (errno == EINTR) return WaitResult::kSignaled;
    Fail();
    return WaitResult::kFailed;
  }
  for (size_t i = 0; i < count; ++i) {
    if ((entries[i].revents & POLLNVAL) != 0) {
      SetLastError(EBADF);
      return WaitResult::kFailed;
    }
    // Tests all of revents rather than POLLIN alone, so a handle with a hang-up or error also
    // counts as ready.
    items[i].ready = entries[i].revents != 0;
  }
  return WaitResult::kSignaled;
}

bool CloseHandle(Handle handle) { return close(Fd(handle)) == 0 || Fail(); }

}  // namespace platform::ipc
