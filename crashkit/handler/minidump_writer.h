// Writes a crash report in the minidump layout (crashkit/minidump/
// minidump_format.h) from what the handler gathered of a stopped client:
// system information, the exception, every thread with its context and the
// memory of its stack, the modules with their build ids, further memory
// ranges, the memory map, and the report stream of this system. The
// writer keeps the whole file in memory; plain functions, thread-safe.
#ifndef CRASHKIT_HANDLER_MINIDUMP_WRITER_H_
#define CRASHKIT_HANDLER_MINIDUMP_WRITER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "crashkit/client/capture_context.h"
#include "crashkit/minidump/minidump_format.h"

namespace crashkit_handler {

struct MinidumpContent {
  struct Thread {
    uint32_t thread_id = 0;
    crashkit::CONTEXT context = {};
    uint64_t stack_start = 0;
    std::string stack;  // the stack's bytes from stack_start on; may be empty
  };
  struct Module {
    uint64_t base = 0;
    uint64_t size = 0;
    std::string path;      // UTF-8
    std::string build_id;  // raw bytes; none when empty
  };
  struct Memory {
    uint64_t start = 0;
    std::string bytes;
  };
  struct Region {
    uint64_t base = 0;
    uint64_t size = 0;
    uint32_t protect = 0;  // minidump::kPage*
    uint32_t type = 0;     // minidump::kMem*
  };

  uint32_t time_date_stamp = 0;
  uint32_t platform_id = crashkit::minidump::kPlatformLinux;
  std::string system_version;
  uint32_t major_version = 0, minor_version = 0, build_number = 0;
  uint8_t product_type = 0;  // Windows: 1 a workstation
  uint8_t number_of_processors = 0;
  uint32_t process_id = 0;

  bool has_exception = false;
  uint32_t exception_thread_id = 0;
  crashkit::minidump::Exception exception = {};
  crashkit::CONTEXT exception_context = {};

  std::vector<Thread> threads;
  std::vector<Module> modules;
  std::vector<Memory> memory;  // besides the stacks, which are listed too
  std::vector<Region> regions;
  std::string report_stream;
};

std::string WriteMinidump(const MinidumpContent& content);

}  // namespace crashkit_handler

#endif  // CRASHKIT_HANDLER_MINIDUMP_WRITER_H_
