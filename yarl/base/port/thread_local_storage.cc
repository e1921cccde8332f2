#include "yarl/base/port/thread_local_storage.h"

#include <iostream>
#include <string>

#include "platform/last_error.h"
#include "platform/thread/thread.h"

namespace yarl::port {
namespace {

static_assert(kInvalidThreadLocalKey == platform::kTlsOutOfIndexes);

// One write per message, so that lines of different threads stay whole.
void ReportError(const char* what) {
  std::string text = "***YARL error: ";
  text += what;
  text += std::to_string(platform::GetLastError());
  text += '\n';
  std::cerr.write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace

ThreadLocalKey AllocateThreadLocalKey() {
  // Nothing runs at thread exit: a thread's value stays until its owner frees it.
  const ThreadLocalKey key = platform::TlsAllocate(nullptr);
  if (key == kInvalidThreadLocalKey) {
    ReportError("Unable to create thread-local storage key: ");
  }
  return key;
}

bool SetThreadLocalValue(ThreadLocalKey key, void* value) {
  if (key == kInvalidThreadLocalKey) return false;
  if (!platform::TlsSetValue(key, value)) {
    ReportError("Unable to set thread-local storage pointer: ");
    return false;
  }
  return true;
}

void* GetThreadLocalValue(ThreadLocalKey key) {
  if (key == kInvalidThreadLocalKey) return nullptr;
  return platform::TlsGetValue(key);
}

bool FreeThreadLocalKey(ThreadLocalKey key) {
  if (key == kInvalidThreadLocalKey) return false;
  if (!platform::TlsFree(key)) {
    ReportError("Unable to delete thread-local storage key: ");
    return false;
  }
  return true;
}

}  // namespace yarl::port
