// Move-only owners of platform handles: a file or pipe, a kernel object
// (event, process, thread) and a directory search. Each releases its value
// when destroyed or reset; a failed release, and a reset to the value
// already held, end the process (they are programming errors).
#ifndef CRASHKIT_UTIL_SCOPED_HANDLE_H_
#define CRASHKIT_UTIL_SCOPED_HANDLE_H_

#include <utility>

#include "crashkit/util/file_io.h"
#include "minibase/base/logging.h"
#include "platform/files/files.h"

namespace crashkit {

template <typename Traits>
class ScopedGeneric {
 public:
  using T = typename Traits::Type;

  ScopedGeneric() : value_(Traits::InvalidValue()) {}
  explicit ScopedGeneric(T value) : value_(value) {}
  ScopedGeneric(ScopedGeneric&& other) noexcept : value_(other.release()) {}
  ScopedGeneric& operator=(ScopedGeneric&& other) noexcept {
    reset(other.release());
    return *this;
  }
  ScopedGeneric(const ScopedGeneric&) = delete;
  ScopedGeneric& operator=(const ScopedGeneric&) = delete;
  ~ScopedGeneric() { reset(); }

  void reset(T value = Traits::InvalidValue()) {
    MB_CHECK(value == Traits::InvalidValue() || value != value_);
    T old = std::exchange(value_, value);
    if (old != Traits::InvalidValue()) Traits::Free(old);
  }
  [[nodiscard]] T release() { return std::exchange(value_, Traits::InvalidValue()); }
  T get() const { return value_; }
  bool is_valid() const { return value_ != Traits::InvalidValue(); }

 private:
  T value_;
};

struct ScopedFileHANDLECloseTraits {
  using Type = FileHandle;
  static FileHandle InvalidValue() { return kInvalidFileHandle; }
  static void Free(FileHandle handle) { CheckedCloseFile(handle); }
};
using ScopedFileHANDLE = ScopedGeneric<ScopedFileHANDLECloseTraits>;

// Kernel objects are handles of the same kind as files on this platform.
using KernelHandle = platform::files::Handle;
struct ScopedKernelHANDLECloseTraits {
  using Type = KernelHandle;
  static KernelHandle InvalidValue() { return platform::files::kInvalidHandle; }
  static void Free(KernelHandle handle);
};
using ScopedKernelHANDLE = ScopedGeneric<ScopedKernelHANDLECloseTraits>;

struct ScopedSearchHANDLECloseTraits {
  using Type = platform::files::SearchHandle;
  static Type InvalidValue() { return platform::files::kInvalidSearchHandle; }
  static void Free(Type handle);
};
using ScopedSearchHANDLE = ScopedGeneric<ScopedSearchHANDLECloseTraits>;

}  // namespace crashkit

#endif  // CRASHKIT_UTIL_SCOPED_HANDLE_H_
