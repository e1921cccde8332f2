/*
 * Checks or adjusts a value, then passes it to the platform layer.
 */
#include "crashkit/util/system_helpers.h"

#include "minibase/base/logging.h"
#include "platform/process/library.h"
#include "platform/process/process.h"

namespace crashkit {

int32_t HandleToInt32(platform::files::Handle handle) {
  const auto value = static_cast<int64_t>(handle);
  // -1 survives the narrowing, but 0x80000000 would come back as -2147483648 and ends the process.
  MB_CHECK_EQ(value, static_cast<int64_t>(static_cast<int32_t>(value)));
  return static_cast<int32_t>(value);
}

platform::files::Handle Int32ToHandle(int32_t value) {
  return static_cast<platform::files::Handle>(value);
}

bool IsThreadInLoaderLock() { return platform::process::IsThreadInLoaderLock(); }

void* LoadSystemFunction(const char16_t* library, const char* name) {
  // The tests stop at the first mismatch, so a short name is not read past its NUL.
  if (name[0] == ':' && name[1] == ':' && name[2] != '\0' && name[2] != ':') name += 2;
  return platform::process::LoadLibraryFunction(library, name);
}

}  // namespace crashkit
