// The C exports of libsentrel.so (include/sentrel/sentrel.h). Each one
// converts and checks its arguments, takes the global mutex and forwards to
// one operation of the crash handler object.
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "crash_report/crash_handler.h"
#include "crash_report/crash_handler_impl.h"
#include "crash_report/gpu_description.h"
#include "crash_report/process_setup.h"
#include "include/sentrel/sentrel.h"
#include "keel/synchronization/mutex.h"
#include "minibase/base/file_path.h"
#include "minibase/base/logging.h"
#include "minibase/base/utf_conversions.h"
#include "platform/crash/folders.h"
#include "platform/crash/task_memory.h"

namespace {

using crash_reporter::CopyString;
using crash_reporter::g_crash_handler_mutex;
using crash_reporter::GetCrashHandlerLocked;
using crash_reporter::RunGuarded;
using crash_reporter::Utf8OrFailed;

// get_ipc_pipename is given no size and assumes this one, so its caller's buffer must hold 260
// bytes of text and the NUL.
constexpr uint32_t kPipeNameBufferSize = 261;

const char* OrEmpty(const char* text) { return text != nullptr ? text : ""; }
const char16_t* OrEmpty(const char16_t* text) { return text != nullptr ? text : u""; }

// Null and ill-formed UTF-8 both come out empty, so a caller cannot tell either from text that was
// empty to begin with.
std::u16string WideOrEmpty(const char* text) {
  std::optional<std::u16string> wide = TryUtf8ToWide(OrEmpty(text));
  return wide ? *wide : std::u16string();
}

// Runs body with the handler while the global mutex is held. Without a
// handler the not-initialised text is logged and fallback returned.
template <typename Result, typename Body>
Result WithHandler(const char* not_initialized, Result fallback, Body&& body) {
  // Held until body has returned: DestroyGlobalCrashHandler deletes the handler under the same
  // mutex, so the reference stays good for the whole of body.
  keel::MutexLock lock(&g_crash_handler_mutex);
  crash_reporter::CrashHandler* handler = GetCrashHandlerLocked();
  if (handler == nullptr) {
    MB_LOG(ERROR) << not_initialized;
    return fallback;
  }
  return body(*handler);
}

// For bodies that return nothing. Result cannot be void in the overload above, which takes a
// fallback by value, so a dummy 0 goes through it; the number of arguments picks the overload.
template <typename Body>
void WithHandler(const char* not_initialized, Body&& body) {
  WithHandler(not_initialized, 0, [&](crash_reporter::CrashHandler& handler) {
    body(handler);
    return 0;
  });
}

// Both pipe name exports end here. Without a handler the name stays empty and the caller gets an
// empty text; a null buffer or a size of 0 is left alone, with nothing logged.
void GetIpcPipeName(char* buffer, uint32_t size) {
  if (buffer == nullptr || size == 0) return;
  // Ends the text before a step can fail: a name that does not convert to UTF-8 skips CopyString,
  // yet the log line below reads buffer as a C string.
  buffer[0] = '\0';
  keel::MutexLock lock(&g_crash_handler_mutex);
  crash_reporter::CrashHandler* handler = GetCrashHandlerLocked();
  std::u16string name;
  if (handler == nullptr) {
    MB_LOG(ERROR) << "get_ipc_pipe_name: Crash handler is not initialized.";
  } else {
    name = handler->GetIpcPipeName();
  }
  if (std::optional<std::string> text = TryWideToUtf8(name)) CopyString(buffer, size, *text);
  MB_LOG(INFO) << "get_ipc_pipename pipe name is:" << buffer;
}

// filled counts the leading slots that were written in both arrays; later slots hold nothing that
// may be freed. With 0 neither array is indexed, which the call after a failed array allocation
// relies on, as either may then be null.
void FreeAnnotationArrays(char** keys, char** values, uint32_t filled) {
  for (uint32_t i = 0; i < filled; ++i) {
    platform::crash::TaskMemFree(keys[i]);
    platform::crash::TaskMemFree(values[i]);
  }
  platform::crash::TaskMemFree(keys);
  platform::crash::TaskMemFree(values);
}

// Copies text into a block the receiver must free with TaskMemFree, or returns null when there is
// no memory. The extra byte is for the NUL, so nothing is cut: "ab" asks for 3 bytes.
char* TaskMemString(const std::string& text) {
  char* copy = static_cast<char*>(platform::crash::TaskMemAlloc(text.size() + 1));
  if (copy != nullptr) CopyString(copy, text.size() + 1, text);
  return copy;
}

}  // namespace

extern "C" {

SENTREL_EXPORT int32_t DllMain(void*, uint32_t, void*) { return 1; }

// Filters the arrays into a map and a list, then creates the handler if there is none and starts
// it; the result is StartHandler's. A bad entry is skipped with a warning and the rest still
// count. If keys or values is null, no pair is read, whatever count says.
SENTREL_EXPORT bool register_crash_handler(const char16_t* product, const char16_t* version,
                                           const char16_t** keys, const char16_t** values,
                                           uint32_t count, const char16_t** attachments,
                                           uint32_t attachment_count) {
  return RunGuarded("register_crash_handler", [&] {
    const std::u16string product_text = OrEmpty(product);
    const std::u16string version_text = OrEmpty(version);
    keel::flat_hash_map<std::string, std::string> annotations;
    if (keys != nullptr && values != nullptr) {
      for (uint32_t i = 0; i < count; ++i) {
        std::optional<std::string> key;
        if (keys[i] != nullptr) key = TryWideToUtf8(keys[i]);
        if (!key) {
          MB_LOG(WARNING) << "Invalid key string.";
          continue;
        }
        std::optional<std::string> value;
        if (values[i] != nullptr) value = TryWideToUtf8(values[i]);
        if (!value) {
          MB_LOG(WARNING) << "Invalid value string.";
          continue;
        }
        // The last usable pair of a key wins: a=1 then a=2 stores 2, while a later a with a null
        // value is skipped and leaves the 2.
        annotations[*key] = *value;
      }
    }
    std::vector<std::u16string> attachment_list;
    if (attachments != nullptr) {
      for (uint32_t i = 0; i < attachment_count; ++i) {
        if (attachments[i] == nullptr) {
          MB_LOG(WARNING) << "Invalid attachment string.";
          continue;
        }
        attachment_list.emplace_back(attachments[i]);
      }
    }
    // Product and version are not checked before this, so the lossy conversion is needed to print
    // ill-formed text. On the first call logging is not set up yet; InitCrashHandler does that.
    MB_LOG(INFO) << "register_crash_handler Starting handler for "
                 << "product=" << base::Utf16ToUtf8Lossy(product_text)
                 << " version=" << base::Utf16ToUtf8Lossy(version_text);
    // With a handler in place InitCrashHandler drops these arguments and returns the one it has,
    // but StartHandler still runs, so a repeated call starts again with the first product and
    // version.
    return crash_reporter::InitCrashHandler(product_text, version_text, annotations,
                                            std::move(attachment_list))
        .StartHandler();
  });
}

SENTREL_EXPORT bool register_crash_handler_with_version(const char* product, const char* version) {
  return RunGuarded("register_crash_handler_with_version", [&] {
    MB_LOG(INFO) << "register_crash_handler_version Starting handler for "
                 << "product=" << OrEmpty(product) << " version=" << OrEmpty(version);
    const std::u16string version_text = WideOrEmpty(version);
    const std::u16string product_text = WideOrEmpty(product);
    return crash_reporter::InitCrashHandler(product_text, version_text, {}, {}).StartHandler();
  });
}

// Creates the handler if needed but does not call StartHandler. The handler object stays even when
// attaching fails, so later exports no longer find it missing.
SENTREL_EXPORT bool attach_existing_crash_handler_with_version(const char* pipe_name,
                                                               const char* product,
                                                               const char* version) {
  return RunGuarded("attach_existing_crash_handler_with_version", [&] {
    MB_LOG(INFO) << "attach_existing_crash_handler_version Attaching handler for "
                 << "product=" << OrEmpty(product) << " version=" << OrEmpty(version);
    const std::u16string version_text = WideOrEmpty(version);
    const std::u16string product_text = WideOrEmpty(product);
    crash_reporter::CrashHandler& handler =
        crash_reporter::InitCrashHandler(product_text, version_text, {}, {});
    // A null or ill-formed pipe name is not refused here; it reaches the handler as an empty one.
    return handler.AttachExistingHandler(WideOrEmpty(pipe_name));
  });
}

SENTREL_EXPORT bool register_wer_module(const char* dll_path) {
  return RunGuarded("register_wer_module", [&] {
    return WithHandler("register_wer_module: Crash handler not initialized.", false,
                       [&](crash_reporter::CrashHandler& handler) {
                         std::optional<std::u16string> path;
                         if (dll_path != nullptr) path = TryUtf8ToWide(dll_path);
                         if (!path) {
                           MB_LOG(ERROR) << "register_wer_module: Invalid dll path";
                           return false;
                         }
                         MB_LOG(INFO) << "register_wer_module: calling WER registration "
                                         "with path: "
                                      << dll_path << ".";
                         return handler.RegisterWerModule(*path);
                       });
  });
}

SENTREL_EXPORT void get_ipc_pipe_name(char* buffer, uint32_t size) {
  RunGuarded("get_ipc_pipe_name", [&] { GetIpcPipeName(buffer, size); });
}

SENTREL_EXPORT void get_ipc_pipename(char* buffer) {
  RunGuarded("get_ipc_pipe_name", [&] { GetIpcPipeName(buffer, kPipeNameBufferSize); });
}

SENTREL_EXPORT void update_annotation(const char* key, const char* value) {
  RunGuarded("update_annotation", [&] {
    // Replaces the captured pointers themselves, so that neither the handler nor the log line
    // below receives a null. A null value thus sets an empty text.
    key = OrEmpty(key);
    value = OrEmpty(value);
    WithHandler("update_annotation: Crash handler is not initialized.",
                [&](crash_reporter::CrashHandler& handler) {
                  handler.UpdateAnnotation(key, value);
                  // Written whatever became of the pair: an empty key, or a new key beyond the
                  // handler's capacity, is logged just the same.
                  MB_LOG(INFO) << "update_annotation: " << key << " = " << value;
                });
  });
}

SENTREL_EXPORT void update_stack_traces(const char* text) {
  RunGuarded("update_stack_traces", [&] {
    text = OrEmpty(text);
    WithHandler("update_stack_traces: Crash handler not initialized.",
                [&](crash_reporter::CrashHandler& handler) {
                  handler.UpdateStackTraces(text);
                  // The length is that of the caller's text; a report may hold less of it, as with
                  // 20000 bytes, of which 16384 are kept.
                  MB_LOG(INFO) << "update_stack_traces: updated annotation:" << text
                               << ". --Length = " << strlen(text);
                });
  });
}

SENTREL_EXPORT void set_gpu_description(const char* description) {
  RunGuarded("set_gpu_description", [&] {
    description = OrEmpty(description);
    WithHandler("set_gpu_description: Crash handler not initialized.",
                [&](crash_reporter::CrashHandler& handler) {
                  for (const auto& [key, value] : crash_reporter::GetGpuAttributes(description))
                    handler.UpdateAnnotation(key, value);
                });
  });
}

SENTREL_EXPORT void send_simulated_crash_report(void) {
  RunGuarded("send_simulated_crash_report", [&] {
    WithHandler("send_simulated_crash_report: Crash handler not initialized.",
                [&](crash_reporter::CrashHandler&) {
                  // The handler argument goes unused: WithHandler serves for the check that one
                  // exists and for the mutex, which is held until the dump call returns. The
                  // process then carries on.
                  MB_LOG(INFO) << "send_simulated_crash_report: triggering crash dump";
                  crash_reporter::DumpWithoutCrashHere();
                });
  });
}

SENTREL_EXPORT void trigger_ud2_crash(void) {
  MB_LOG(INFO) << "trigger_ud2_crash: calling UD2";
  __asm__ volatile("ud2");
  __builtin_unreachable();
}

SENTREL_EXPORT void trigger_debugbreak(void) {
  MB_LOG(INFO) << "trigger_debugbreak: calling __debugbreak";
  // int3 is a trap: execution can resume after it, under a debugger for example, and the function
  // then returns normally.
  __asm__ volatile("int3");
}

SENTREL_EXPORT void get_client_id(char* buffer, uint32_t size) {
  RunGuarded("get_client_id", [&] {
    if (buffer == nullptr || size == 0) return;
    buffer[0] = '\0';
    keel::MutexLock lock(&g_crash_handler_mutex);
    crash_reporter::CrashHandler* handler = GetCrashHandlerLocked();
    std::string id;
    if (handler == nullptr) {
      MB_LOG(ERROR) << "get_client_id: Crash handler is not initialized.";
    } else {
      id = handler->GetClientId();
    }
    // A size of 37 takes the whole 36-character id; with 9 the caller gets the first 8 characters
    // and the NUL.
    CopyString(buffer, size, id);
    MB_LOG(INFO) << "get_client_id guid is: " << buffer;
  });
}

// On success the caller owns both arrays and each string in them, and frees them one by one with
// task_mem_free. A result of 0 covers failure and an empty set alike; the arrays tell them apart,
// null after a failure and allocated for an empty set, which is also the answer without a handler.
SENTREL_EXPORT uint32_t get_annotations(char*** keys, char*** values) {
  return RunGuarded("get_annotations", [&]() -> uint32_t {
    // Cleared before the arguments are judged, so that a caller that passes just one of them, or
    // meets a failure later, is not left with an old pointer to free.
    if (keys != nullptr) *keys = nullptr;
    if (values != nullptr) *values = nullptr;
    if (keys == nullptr || values == nullptr) return 0;
    keel::MutexLock lock(&g_crash_handler_mutex);
    crash_reporter::CrashHandler* handler = GetCrashHandlerLocked();
    keel::flat_hash_map<std::string, std::string> annotations;
    if (handler == nullptr) {
      MB_LOG(ERROR) << "get_annotations: Crash handler is not initialized.";
    } else {
      annotations = handler->GetAnnotations();
    }
    const uint32_t count = static_cast<uint32_t>(annotations.size());
    // count may be 0. The allocator has to return a block for 0 bytes too, or an empty set would
    // be reported as out of memory.
    char** key_array = static_cast<char**>(platform::crash::TaskMemAlloc(count * sizeof(char*)));
    char** value_array = static_cast<char**>(platform::crash::TaskMemAlloc(count * sizeof(char*)));
    if (key_array == nullptr || value_array == nullptr) {
      MB_LOG(ERROR) << "get_annotations: out of memory";
      FreeAnnotationArrays(key_array, value_array, 0);
      return 0;
    }
    uint32_t filled = 0;
    for (const auto& [key, value] : annotations) {
      key_array[filled] = TaskMemString(key);
      value_array[filled] = TaskMemString(value);
      // Counted before the check, so that the clean-up also frees the one string of this pair that
      // may have been allocated.
      ++filled;
      if (key_array[filled - 1] == nullptr || value_array[filled - 1] == nullptr) {
        MB_LOG(ERROR) << "get_annotations: out of memory";
        FreeAnnotationArrays(key_array, value_array, filled);
        return 0;
      }
    }
    *keys = key_array;
    *values = value_array;
    return count;
  });
}

SENTREL_EXPORT void task_mem_free(void* block) { platform::crash::TaskMemFree(block); }

SENTREL_EXPORT bool add_memory_range(const char* base, size_t size) {
  return RunGuarded("add_memory_range", [&] {
    return WithHandler(
        "add_memory_range: Crash handler is not initialized.", false,
        [&](crash_reporter::CrashHandler& handler) { return handler.AddMemoryRange(base, size); });
  });
}

// A range is known by base and size together: removing (p, 4) leaves (p, 11) in place.
SENTREL_EXPORT bool remove_memory_range(const char* base, size_t size) {
  return RunGuarded("remove_memory_range", [&] {
    return WithHandler("remove_memory_range: Crash handler is not initialized.", false,
                       [&](crash_reporter::CrashHandler& handler) {
                         return handler.RemoveMemoryRange(base, size);
                       });
  });
}

// Works without a handler and without the mutex, so it can come before registration. A bad file
// name is refused, while a bad product name is replaced by "Unknown".
SENTREL_EXPORT bool redirect_stderr(const char* product, const char* file_name) {
  return RunGuarded("redirect_stderr", [&] {
    product = OrEmpty(product);
    if (file_name == nullptr) return false;
    std::optional<std::u16string> file = TryUtf8ToWide(file_name);
    if (!file) return false;
    if (!crash_reporter::IsSafeName(*file)) {
      MB_LOG(ERROR) << "redirect_stderr: refusing \"" << Utf8OrFailed(*file)
                    << "\": not a file name";
      return false;
    }
    std::optional<std::u16string> product_text = TryUtf8ToWide(product);
    // An empty product passes this test, so a null one puts the file in the Vandrel folder itself
    // and not under Unknown.
    if (product_text && !crash_reporter::IsSafeName(*product_text)) {
      MB_LOG(WARNING) << "redirect_stderr: product name \"" << Utf8OrFailed(*product_text)
                      << "\" is not a folder name; using \"Unknown\"";
      product_text.reset();
    }
    if (!product_text) product_text = u"Unknown";
    const std::u16string folder = crash_reporter::LocalAppDataPath(*product_text);
    if (folder.empty()) return false;
    const std::u16string path = base::FilePath(folder).Append(*file).value();
    if (!platform::crash::ReopenStandardErrorForAppend(path)) {
      MB_LOG(ERROR) << "redirect_stderr: can't redirect to " << Utf8OrFailed(path);
      return false;
    }
    return true;
  });
}

SENTREL_EXPORT bool dump_status(int32_t* pending, int32_t* uploaded, int32_t* skipped) {
  return RunGuarded("dump_status", [&] {
    return WithHandler(
        "dump_status: Crash handler is not initialized.", false,
        [&](crash_reporter::CrashHandler& handler) {
          keel::StatusOr<crash_reporter::DatabaseStats> stats = handler.DumpStatus();
          if (!stats.ok()) {
            MB_LOG(ERROR) << "dump_status: failed "
                          << stats.status().ToString(keel::StatusToStringMode::kWithEverything);
            return false;
          }
          // The counts are written only on success and only where the caller gave a pointer; after
          // a failure the caller's variables keep their values.
          if (pending != nullptr) *pending = stats->pending;
          if (uploaded != nullptr) *uploaded = stats->uploaded;
          if (skipped != nullptr) *skipped = stats->skipped;
          return true;
        });
  });
}

}  // extern "C"
