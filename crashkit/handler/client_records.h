// Reading a crash client's records out of its memory: plain copies, strings,
// the client's crash information record (found by its section in the
// modules the client has loaded) and what a report takes from them: the
// exception as the client published it, the annotations and the memory
// ranges it named. Every read is checked; what cannot be read is left out
// and noted. One object per client; not shared between threads.
#ifndef CRASHKIT_HANDLER_CLIENT_RECORDS_H_
#define CRASHKIT_HANDLER_CLIENT_RECORDS_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "crashkit/client/capture_context.h"
#include "crashkit/client/process_records.h"
#include "crashkit/client/registration_protocol.h"
#include "crashkit/minidump/report_stream.h"
#include "platform/handle.h"

namespace crashkit_handler {

class ClientMemory {
 public:
  // process: a handle of the client with the right to read its memory.
  ClientMemory(uint32_t process_id, platform::Handle process)
      : process_id_(process_id), process_(process) {}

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
  platform::Handle process_;
};

// What the client published for one dump request.
struct ClientException {
  bool readable = false;  // the record, its pointers and the exception were read
  uint32_t thread_id = 0;
  uint64_t exception_pointers = 0;  // the client's EXCEPTION_POINTERS
  crashkit::EXCEPTION_RECORD record = {};
  bool has_context = false;
  crashkit::CONTEXT context = {};
  int signal_number = 0;  // from the record's parameters, 0 when none
  uint64_t fault_address = 0;
};
// Reads the exception information record at info_address and what it
// points to.
ClientException ReadClientException(const ClientMemory& memory, uint64_t info_address);

// A memory range the client named, with what could be read of it.
struct ClientRange {
  uint64_t base = 0;
  uint64_t size = 0;
  std::string bytes;  // from base on, at most kMaxRangeBytes
};
inline constexpr size_t kMaxRangeBytes = 1 << 20;

// The simple annotation table, the annotation list and the memory ranges
// the client's crash information record leads to, into info (its
// simple_annotations, list_annotations, memory_ranges and notes); the
// ranges' bytes into *ranges.
void ReadClientAnnotations(const ClientMemory& memory, crashkit::minidump::ReportInfo* info,
                           std::vector<ClientRange>* ranges);

}  // namespace crashkit_handler

#endif  // CRASHKIT_HANDLER_CLIENT_RECORDS_H_
