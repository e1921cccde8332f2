// Reading back and extending a minidump that another writer made (on
// Windows the system's dump writer): the threads with their contexts and
// stack bytes, the exception's thread and context, and the modules; then
// further memory, debug records for modules that have none and a report
// stream in place of the one the file holds. The additions go at the end
// of the file with a new directory (and new memory and module lists) that
// replaces the old one, whose bytes stay in the file unreferenced. Plain
// functions over bytes; thread-safe.
#ifndef CRASHKIT_HANDLER_MINIDUMP_EDIT_H_
#define CRASHKIT_HANDLER_MINIDUMP_EDIT_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crashkit/client/capture_context.h"
#include "crashkit/handler/minidump_writer.h"

namespace crashkit_handler {

struct MinidumpView {
  struct Thread {
    uint32_t thread_id = 0;
    bool has_context = false;
    crashkit::CONTEXT context = {};
    uint64_t stack_start = 0;
    std::string_view stack;  // the stack's bytes in the file; empty when none
  };
  struct Module {
    uint64_t base = 0;
    uint32_t size = 0;
    bool has_debug_record = false;
  };
  std::vector<Thread> threads;
  std::vector<Module> modules;
  bool has_exception = false;
  uint32_t exception_thread_id = 0;
  bool has_exception_context = false;
  crashkit::CONTEXT exception_context = {};
};

// What the file's bytes (which must outlive the view) hold; nothing when
// they are no minidump or its directory lies outside them. A list that
// lies outside the file is left out of the view.
std::optional<MinidumpView> ViewMinidump(std::string_view bytes);

struct MinidumpAdditions {
  // Listed in the memory list after the file's own ranges.
  std::vector<MinidumpContent::Memory> memory;
  // By module base: the CodeView record of a module whose entry has none.
  std::map<uint64_t, std::string> debug_records;
  // Replaces the file's report stream, or is added; nothing when empty.
  std::string report_stream;
};

// Appends the additions to *bytes. False, with *bytes unchanged, when the
// file is no minidump, a list it extends lies outside it, or the result
// would outgrow the format's 32-bit offsets.
bool ExtendMinidump(std::string* bytes, const MinidumpAdditions& additions);

}  // namespace crashkit_handler

#endif  // CRASHKIT_HANDLER_MINIDUMP_EDIT_H_
