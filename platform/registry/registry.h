// Reading values of the machine's registry: open a key, query one value of
// it, close the key. Each operation maps to one call of the platform the
// recorder was shaped after (RegOpenKeyExW, RegQueryValueExW, RegCloseKey)
// and returns that call's status code: 0 or one of the named error codes
// below. Names are UTF-16 and compared without regard to ASCII case; key
// paths separate their parts with "\".
//
// Registry is the seam: SystemRegistry() is the machine's store, and tests
// hand their own store (a FileRegistry over a temporary folder, or an
// InMemoryRegistry) to the code they test. The Linux store is a folder
// tree, one folder per key with a text file of its values; the format and
// the folder's location are in doc/registry_store.md. Nothing here writes to
// the store. Every operation is safe on any thread; one key is used by one
// thread at a time.
#ifndef PLATFORM_REGISTRY_REGISTRY_H_
#define PLATFORM_REGISTRY_REGISTRY_H_

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "platform/handle.h"

namespace platform::registry {

// Status codes.
inline constexpr int32_t kSuccess = 0;
inline constexpr int32_t kErrorFileNotFound = 2;  // no such key or value
inline constexpr int32_t kErrorTooManyOpenFiles = 4;
inline constexpr int32_t kErrorAccessDenied = 5;  // access other than reading asked for
inline constexpr int32_t kErrorInvalidHandle = 6;
inline constexpr int32_t kErrorNotEnoughMemory = 8;
inline constexpr int32_t kErrorInvalidParameter = 87;
inline constexpr int32_t kErrorFilenameTooLong = 206;
inline constexpr int32_t kErrorMoreData = 234;   // the value is longer than the buffer
inline constexpr int32_t kErrorCantRead = 1012;  // the key's values cannot be read

// Value types.
inline constexpr uint32_t kTypeNone = 0;
inline constexpr uint32_t kTypeString = 1;  // UTF-16 text with its terminating NUL
inline constexpr uint32_t kTypeExpandString = 2;
inline constexpr uint32_t kTypeBinary = 3;
inline constexpr uint32_t kTypeDword = 4;  // 32 bits, little-endian
inline constexpr uint32_t kTypeMultiString = 7;
inline constexpr uint32_t kTypeQword = 11;  // 64 bits, little-endian

// Access bits of OpenKey.
inline constexpr uint32_t kKeyQueryValue = 0x0001;
inline constexpr uint32_t kKeyEnumerateSubKeys = 0x0008;
inline constexpr uint32_t kKeyNotify = 0x0010;
inline constexpr uint32_t kReadControl = 0x00020000;
inline constexpr uint32_t kKeyRead = 0x00020019;  // the four above
inline constexpr uint32_t kKeyWow64_64Key = 0x0100;
inline constexpr uint32_t kKeyWow64_32Key = 0x0200;

// The predefined keys the paths start from.
enum class Root { kLocalMachine, kCurrentUser };

// An open key; the invalid handle is never a key.
using Key = platform::Handle;

class Registry {
 public:
  virtual ~Registry() = default;

  // Opens root\subkey (an empty subkey opens the root itself). `options`
  // must be 0; `access` may hold only reading bits and view bits, otherwise
  // kErrorAccessDenied. *key is set on success only. A key that cannot be
  // opened gives the code of the reason: kErrorFileNotFound only for a key
  // that does not exist; kErrorAccessDenied, kErrorTooManyOpenFiles,
  // kErrorNotEnoughMemory, kErrorFilenameTooLong or kErrorCantRead (any
  // other failure of the store) otherwise.
  virtual int32_t OpenKey(Root root, std::u16string_view subkey, uint32_t options, uint32_t access,
                          Key* key) = 0;

  // One value of an open key; an empty name is the key's default value.
  // *type (when not null) receives the value's type whenever the value
  // exists. With `data` null, *size receives the value's byte size. With
  // `data`, up to *size bytes: a longer value gives kErrorMoreData, its size
  // in *size and no bytes; otherwise the bytes and their count in *size.
  virtual int32_t QueryValue(Key key, std::u16string_view value_name, uint32_t* type, void* data,
                             uint32_t* size) = 0;

  virtual int32_t CloseKey(Key key) = 0;
};

// The machine's store: a FileRegistry over the folder that the environment
// variable DRAVOLK_REGISTRY_ROOT names when it is set and not empty, and
// over /etc/morvane/registry otherwise. The variable is read by every
// OpenKey, so a process sees a change of it. Never null, never freed.
Registry* SystemRegistry();

// The folder SystemRegistry reads now.
std::string SystemRegistryRoot();

// Why the last query of this thread failed, when its code alone does not
// say: for kErrorCantRead, the path of the values file and what it is
// instead of a regular file. Empty otherwise; each query clears it.
std::string LastFailureDetail();

// A store over the folder `root` (UTF-8 path): the root keys are its
// folders HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER, each key a folder below,
// each key's values in the file "values.reg" of its folder. A missing
// folder or file is a missing key or value; a line of the values file that
// does not follow the format is skipped. A values file that is not a
// regular file (a FIFO, a folder, a device) is never read: the query fails
// at once with kErrorCantRead (LastFailureDetail names it), so a store
// cannot make its reader wait. Keys are open folders: a key stays readable
// when the tree is renamed meanwhile.
class FileRegistry : public Registry {
 public:
  explicit FileRegistry(std::string root) : root_(std::move(root)) {}

  int32_t OpenKey(Root root, std::u16string_view subkey, uint32_t options, uint32_t access,
                  Key* key) override;
  int32_t QueryValue(Key key, std::u16string_view value_name, uint32_t* type, void* data,
                     uint32_t* size) override;
  int32_t CloseKey(Key key) override;

 protected:
  // The folder this store reads (SystemRegistry reads the setting here).
  virtual std::string root() const { return root_; }

 private:
  const std::string root_;
};

// A store held in memory, for tests of the code above this layer. Values
// are set as raw bytes with their type; keys exist once a value is set in
// them (and every key above them with it).
class InMemoryRegistry : public Registry {
 public:
  void SetValue(Root root, std::u16string_view subkey, std::u16string_view value_name,
                uint32_t type, std::string bytes);
  void SetDword(Root root, std::u16string_view subkey, std::u16string_view value_name,
                uint32_t value);
  void SetString(Root root, std::u16string_view subkey, std::u16string_view value_name,
                 std::u16string_view value);
  // How many keys are open now.
  int open_keys() const;

  int32_t OpenKey(Root root, std::u16string_view subkey, uint32_t options, uint32_t access,
                  Key* key) override;
  int32_t QueryValue(Key key, std::u16string_view value_name, uint32_t* type, void* data,
                     uint32_t* size) override;
  int32_t CloseKey(Key key) override;

 private:
  struct Value {
    uint32_t type;
    std::string bytes;
  };
  // Key path (root name, "\", lower-cased parts) -> lower-cased value name -> value.
  using Values = std::map<std::u16string, Value>;

  mutable std::mutex mu_;
  std::map<std::u16string, Values> keys_;
  std::map<Key, std::u16string> open_;
  Key next_key_ = 1;
};

namespace internal {
void SetLastFailureDetail(std::string detail);
}  // namespace internal

}  // namespace platform::registry

#endif  // PLATFORM_REGISTRY_REGISTRY_H_
