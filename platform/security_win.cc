/*
 * Reads the user SID from the process token as text, then either reduces that text to a number or
 * builds a security descriptor from it. Failure travels as an empty string: the constructor then
 * returns early, descriptor_ stays null and attributes() yields null.
 */
#include "platform/security_win.h"

#include <sddl.h>

#include <cwchar>
#include <vector>

namespace platform::win_impl {

std::wstring CurrentUserSidString() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return std::wstring();
  DWORD size = 0;
  // A SID varies in length, so this call without a buffer only obtains the size.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size > 0 ? size : 1);
  std::wstring result;
  if (size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
    // User.Sid points into buffer, which must outlive the conversion.
    auto* user = reinterpret_cast<TOKEN_USER*>(buffer.data());
    wchar_t* text = nullptr;
    if (ConvertSidToStringSidW(user->User.Sid, &text)) {
      result = text;
      LocalFree(text);
    }
  }
  ::CloseHandle(token);
  return result;
}

uint32_t UserIdFromSidString(const std::wstring& sid) {
  const size_t dash = sid.rfind(L'-');
  if (sid.rfind(L"S-", 0) != 0 || dash == std::wstring::npos || dash + 1 >= sid.size()) return 0;
  uint64_t value = 0;
  for (size_t i = dash + 1; i < sid.size(); ++i) {
    if (sid[i] < L'0' || sid[i] > L'9') return 0;
    value = value * 10 + static_cast<uint64_t>(sid[i] - L'0');
    // Checking after every digit keeps the next multiplication within 64 bits. "S-1-5-21-7-1001"
    // gives 1001; a last part of 4294967296 gives 0.
    if (value > 0xFFFFFFFFu) return 0;
  }
  return static_cast<uint32_t>(value);
}

OwnerOnlySecurity::OwnerOnlySecurity() {
  const std::wstring sid = CurrentUserSidString();
  if (sid.empty()) return;
  // Protected DACL: full access for this user and the system, nobody else.
  const std::wstring sddl = L"D:P(A;;GA;;;" + sid + L")(A;;GA;;;SY)";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    return;
  }
  // The conversion allocated this block; the destructor releases it with LocalFree.
  descriptor_ = descriptor;
  attributes_.nLength = sizeof(attributes_);
  attributes_.lpSecurityDescriptor = descriptor_;
  attributes_.bInheritHandle = FALSE;
}

OwnerOnlySecurity::~OwnerOnlySecurity() {
  if (descriptor_ != nullptr) LocalFree(descriptor_);
}

}  // namespace platform::win_impl
