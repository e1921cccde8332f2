#include "crash_report/process_setup.h"

#include <cstring>
#include <memory>
#include <optional>

#include "minibase/base/file_path.h"
#include "minibase/base/logging.h"
#include "minibase/base/utf_conversions.h"
#include "platform/crash/folders.h"

namespace crash_reporter {
namespace {

std::unique_ptr<CrashHandler> g_crash_handler;

// Deletes the handler when the process ends: the library itself is never
// unloaded, since its crash hooks stay installed.
struct ProcessSetupStatics {
  ~ProcessSetupStatics() { DestroyGlobalCrashHandler(); }
};
ProcessSetupStatics g_process_setup_statics;

constexpr size_t kMaxTempPath = 261;

}  // namespace

keel::Mutex g_crash_handler_mutex(keel::kConstInit);

CrashHandler* GetCrashHandlerLocked() {
  g_crash_handler_mutex.AssertHeld();
  return g_crash_handler.get();
}

void DestroyGlobalCrashHandler() {
  keel::MutexLock lock(&g_crash_handler_mutex);
  g_crash_handler.reset();
}

bool IsSafeName(std::u16string_view name) {
  if (name == u".") return false;
  if (name.find(u"..") != std::u16string_view::npos) return false;
  for (char16_t c : name)
    if (c == u'/' || c == u'\\' || c == u'\0') return false;
  if (name.size() >= 2 && name[1] == u':' &&
      ((name[0] >= u'A' && name[0] <= u'Z') || (name[0] >= u'a' && name[0] <= u'z')))
    return false;
  return true;
}

namespace {

// 0 when path is a folder now, else the system's error code.
uint32_t MakeDirectory(std::u16string_view path) {
  const uint32_t result = platform::crash::CreateDirectoryTree(path);
  return result == platform::crash::kDirectoryExists ? 0 : result;
}

void LogDirectoryError(std::u16string_view path, uint32_t error) {
  MB_PLOG_CODE(ERROR, error) << "Error creating directory " << Utf8OrFailed(path);
}

}  // namespace

bool CreateDirectoryW(std::u16string_view path) {
  const uint32_t error = MakeDirectory(path);
  if (error == 0) return true;
  LogDirectoryError(path, error);
  return false;
}

std::u16string LocalAppDataPath(std::u16string_view product) {
  std::u16string base;
  const int32_t result = platform::crash::GetLocalAppDataFolder(&base);
  if (result != 0) {
    MB_LOG(ERROR) << "LocalAppDataPath: can't get %LocalAppData% " << result
                  << ", falling back to temp dir";
    base = platform::crash::GetTempPath(kMaxTempPath);
    const std::u16string path = ProductFolderPath(base, product);
    return !path.empty() && CreateDirectoryW(path) ? path : std::u16string();
  }
  const std::u16string path = ProductFolderPath(base, product);
  if (path.empty()) return path;
  const uint32_t error = MakeDirectory(path);
  if (error == 0) return path;
  // A home that does not exist or cannot be written (a service account's,
  // a read-only one): the temporary folder serves instead.
  const std::u16string fallback =
      ProductFolderPath(platform::crash::GetTempPath(kMaxTempPath), product);
  const bool other = !fallback.empty() && fallback != path;
  const uint32_t fallback_error = other ? MakeDirectory(fallback) : error;
  if (!other || fallback_error != 0) {
    LogDirectoryError(path, error);
    if (other) LogDirectoryError(fallback, fallback_error);
    return std::u16string();
  }
  MB_LOG(WARNING) << "LocalAppDataPath: can't create " << Utf8OrFailed(path) << ": "
                  << logging::SystemErrorText(error) << "; using " << Utf8OrFailed(fallback)
                  << " instead";
  return fallback;
}

std::u16string ProductFolderPath(std::u16string_view base, std::u16string_view product) {
  // Without a base the folder would land at the root of the file system.
  if (base.empty()) return std::u16string();
  return base::FilePath(base).Append(u"Vandrel").Append(product).value();
}

void CopyString(char* buffer, size_t size, const std::string& text) {
  if (size < text.size() + 1) {
    MB_LOG(ERROR) << "Truncating string: bufsize expected=" << text.size() + 1 << " got=" << size;
  }
  if (size == 0) return;
  const size_t length = text.size() < size - 1 ? text.size() : size - 1;
  memcpy(buffer, text.data(), length);
  buffer[length] = '\0';
}

CrashHandler& InitCrashHandler(std::u16string_view product, std::u16string_view version,
                               const keel::flat_hash_map<std::string, std::string>& annotations,
                               std::vector<std::u16string> attachments) {
  keel::MutexLock lock(&g_crash_handler_mutex);
  if (!g_crash_handler) {
    logging::LoggingSettings settings;
    settings.logging_dest = logging::kLogToStderr;
    logging::SetLogDestination(settings);
    // A name that could leave the data folder is not a product name.
    std::u16string product_name(product);
    if (!product_name.empty() && !IsSafeName(product_name)) {
      MB_LOG(WARNING) << "InitCrashHandler: product name \"" << Utf8OrFailed(product_name)
                      << "\" is not a folder name; using \"Unknown\"";
      product_name = u"Unknown";
    }
    if (product_name.empty() || !TryWideToUtf8(product_name)) product_name = u"Unknown";
    std::u16string folder = LocalAppDataPath(product_name);
    if (!folder.empty()) {
      folder = base::FilePath(folder).Append(u"Sentrel").value();
      if (!CreateDirectoryW(folder)) folder.clear();
    }
    const std::optional<std::string> version_text = TryWideToUtf8(version);
    g_crash_handler = MakeCrashHandler(folder, version_text ? *version_text : std::string(),
                                       annotations, std::move(attachments));
    MB_LOG(INFO) << "InitCrashHandler Created instance";
  }
  return *g_crash_handler;
}

}  // namespace crash_reporter
