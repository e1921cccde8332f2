// The portable half of the pipe layer: the test seams.
#include <atomic>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/ipc/pipes.h"
#include "platform/ipc/pipes_internal.h"
#include "platform/text/utf_conversions.h"

namespace platform::ipc {
namespace {

// Allocated once and not destroyed, like the string below, so both stay usable while the process
// exits.
std::mutex& DirectoryMutex() {
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}
// Use it with DirectoryMutex held; an empty string means no override.
std::string& DirectoryOverride() {
  static std::string* directory = new std::string;
  return *directory;
}

// Initialized at compile time and atomic, so GetPeerCredentials needs no lock.
constinit std::atomic<PeerCredentialsSource> g_credentials_source{nullptr};

}  // namespace

void SetPipeDirectoryForTesting(std::u16string_view directory) {
  std::lock_guard<std::mutex> lock(DirectoryMutex());
  DirectoryOverride() = text::Utf16ToUtf8Lossy(directory);
}

std::string internal::PipeDirectoryForTesting() {
  std::lock_guard<std::mutex> lock(DirectoryMutex());
  return DirectoryOverride();
}

bool GetPeerCredentials(Handle pipe, PeerCredentials* credentials) {
  // Loaded once into a local, so a concurrent reset to null cannot slip in between the test and
  // the call.
  if (PeerCredentialsSource source = g_credentials_source.load()) return source(pipe, credentials);
  return internal::SystemGetPeerCredentials(pipe, credentials);
}

void SetPeerCredentialsSourceForTesting(PeerCredentialsSource source) {
  g_credentials_source.store(source);
}

}  // namespace platform::ipc
