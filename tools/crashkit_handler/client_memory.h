// Reading a crash client's records out of its memory: plain copies, strings
// and the client's crash information record, found by its section in the
// files the client has mapped. Used by the stand-in handler program only.
#ifndef TOOLS_CRASHKIT_HANDLER_CLIENT_MEMORY_H_
#define TOOLS_CRASHKIT_HANDLER_CLIENT_MEMORY_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "crashkit/client/process_records.h"
#include "crashkit/client/registration_protocol.h"

namespace crashkit_handler {

class ClientMemory {
 public:
  explicit ClientMemory(uint32_t process_id) : process_id_(process_id) {}

  // True when all size bytes at address arrived.
  bool Read(uint64_t address, void* buffer, size_t size) const;
  template <typename T>
  bool Read(uint64_t address, T* value) const {
    return Read(address, value, sizeof(T));
  }
  // Up to size bytes at address; fewer where the memory ends.
  std::string ReadBytes(uint64_t address, size_t size) const;
  // A NUL-terminated text of at most max_size bytes.
  std::string ReadString(uint64_t address, size_t max_size) const;

  // The client's crash information record and its address, when one of its
  // mapped files has the section and the record there is valid.
  std::optional<crashkit::CrashkitInfo> FindCrashkitInfo(uint64_t* address) const;

 private:
  uint32_t process_id_;
};

}  // namespace crashkit_handler

#endif  // TOOLS_CRASHKIT_HANDLER_CLIENT_MEMORY_H_
