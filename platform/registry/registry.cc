// The in-memory store; portable code shared by every build.

#include <cstring>
#include <string>
#include <utility>

#include "platform/registry/registry.h"
#include "platform/thread/thread_object.h"

namespace platform::registry {
namespace {

// Folds only A to Z; other letters still differ by case.
std::u16string Lower(std::u16string_view s) {
  std::u16string out(s);
  for (char16_t& c : out) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  }
  return out;
}

// Root name and the lower-cased parts of `subkey`, empty parts dropped.
std::u16string KeyPath(Root root, std::u16string_view subkey) {
  std::u16string path = root == Root::kLocalMachine ? u"hkey_local_machine" : u"hkey_current_user";
  size_t start = 0;
  // Two backslashes in a row give end == start, so nothing is added; after the last part start
  // becomes size() + 1, which ends the loop.
  while (start <= subkey.size()) {
    size_t end = subkey.find(u'\\', start);
    if (end == std::u16string_view::npos) end = subkey.size();
    if (end > start) {
      path += u'\\';
      path += Lower(subkey.substr(start, end - start));
    }
    start = end + 1;
  }
  return path;
}

// Masks out the reading and view bits and refuses if a bit is left: 0x20006 leaves 0x6, while 0
// passes.
bool AccessAllowed(uint32_t access) {
  return (access & ~(kKeyRead | kKeyWow64_64Key | kKeyWow64_32Key)) == 0;
}

struct FailureDetail {
  std::string text;
};

}  // namespace

std::string LastFailureDetail() { return ThisThreadObject<FailureDetail>().text; }

void internal::SetLastFailureDetail(std::string detail) {
  ThisThreadObject<FailureDetail>().text = std::move(detail);
}

// Setting a value again replaces its type and bytes. The lock is taken here and not in SetDword or
// SetString, which end in this call: mu_ is not recursive, so they must not hold it.
void InMemoryRegistry::SetValue(Root root, std::u16string_view subkey,
                                std::u16string_view value_name, uint32_t type, std::string bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  std::u16string path = KeyPath(root, subkey);
  keys_[path][Lower(value_name)] = Value{type, std::move(bytes)};
  // Every key above exists too.
  for (size_t cut = path.rfind(u'\\'); cut != std::u16string::npos; cut = path.rfind(u'\\')) {
    path.resize(cut);
    // The [] creates an empty key where none exists and leaves the values of an existing one
    // alone.
    keys_[path];
  }
}

void InMemoryRegistry::SetDword(Root root, std::u16string_view subkey,
                                std::u16string_view value_name, uint32_t value) {
  std::string bytes(4, '\0');
  // Shifting makes the order independent of the host: 1518 (0x5EE) becomes EE 05 00 00.
  for (int i = 0; i < 4; ++i) bytes[static_cast<size_t>(i)] = static_cast<char>(value >> (8 * i));
  SetValue(root, subkey, value_name, kTypeDword, std::move(bytes));
}

void InMemoryRegistry::SetString(Root root, std::u16string_view subkey,
                                 std::u16string_view value_name, std::u16string_view value) {
  std::string bytes;
  for (char16_t c : value) {
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  // The terminating NUL counts in the value's size: four characters give 10 bytes.
  bytes.append(2, '\0');
  SetValue(root, subkey, value_name, kTypeString, std::move(bytes));
}

int InMemoryRegistry::open_keys() const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<int>(open_.size());
}

int32_t InMemoryRegistry::OpenKey(Root root, std::u16string_view subkey, uint32_t options,
                                  uint32_t access, Key* key) {
  if (options != 0 || key == nullptr) return kErrorInvalidParameter;
  if (!AccessAllowed(access)) return kErrorAccessDenied;
  std::lock_guard<std::mutex> lock(mu_);
  std::u16string path = KeyPath(root, subkey);
  if (keys_.find(path) == keys_.end()) return kErrorFileNotFound;
  *key = next_key_++;
  // Each open gets a number of its own, even for the same path, so closing one key leaves the
  // others open.
  open_.emplace(*key, std::move(path));
  return kSuccess;
}

int32_t InMemoryRegistry::QueryValue(Key key, std::u16string_view value_name, uint32_t* type,
                                     void* data, uint32_t* size) {
  std::lock_guard<std::mutex> lock(mu_);
  auto open = open_.find(key);
  if (open == open_.end()) return kErrorInvalidHandle;
  if (data != nullptr && size == nullptr) return kErrorInvalidParameter;
  // OpenKey found this path in keys_ and no method removes keys, so the [] adds nothing here.
  const Values& values = keys_[open->second];
  auto it = values.find(Lower(value_name));
  if (it == values.end()) return kErrorFileNotFound;
  const Value& value = it->second;
  // Set before the size checks, so the caller learns the type with kErrorMoreData too.
  if (type != nullptr) *type = value.type;
  if (size == nullptr) return kSuccess;
  const auto length = static_cast<uint32_t>(value.bytes.size());
  if (data != nullptr && length > *size) {
    *size = length;
    return kErrorMoreData;
  }
  if (data != nullptr) std::memcpy(data, value.bytes.data(), length);
  *size = length;
  return kSuccess;
}

int32_t InMemoryRegistry::CloseKey(Key key) {
  std::lock_guard<std::mutex> lock(mu_);
  return open_.erase(key) == 1 ? kSuccess : kErrorInvalidHandle;
}

}  // namespace platform::registry
