// Security descriptors of the Windows implementations (only *_win.cc files
// include this): objects that the current user alone may open.
#ifndef PLATFORM_SECURITY_WIN_H_
#define PLATFORM_SECURITY_WIN_H_

#include "platform/win_api.h"

#include <cstdint>
#include <string>

namespace platform::win_impl {

// The current user's SID in its text form ("S-1-5-21-..."); empty when the
// process token cannot be read.
std::wstring CurrentUserSidString();

// A uint32_t id of the user a SID text names: its last sub-authority (the
// relative id); 0 for an empty or malformed text.
uint32_t UserIdFromSidString(const std::wstring& sid);

// Security attributes whose descriptor grants the current user (and the
// system) full access and nobody else any; never inherited by children.
// The descriptor lives as long as the object. `valid` is false when no
// descriptor could be made: callers then refuse to create the object.
class OwnerOnlySecurity {
 public:
  OwnerOnlySecurity();
  ~OwnerOnlySecurity();
  OwnerOnlySecurity(const OwnerOnlySecurity&) = delete;
  OwnerOnlySecurity& operator=(const OwnerOnlySecurity&) = delete;

  bool valid() const { return descriptor_ != nullptr; }
  SECURITY_ATTRIBUTES* attributes() { return valid() ? &attributes_ : nullptr; }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{};
};

}  // namespace platform::win_impl

#endif  // PLATFORM_SECURITY_WIN_H_
