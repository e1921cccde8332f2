// The file-backed store: one folder per key, one text file of values per
// folder (doc/registry_store.md).

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/handle_linux.h"
#include "platform/registry/registry.h"
#include "platform/text/utf_conversions.h"

namespace platform::registry {
namespace {

constexpr char kDefaultRoot[] = "/etc/morvane/registry";
constexpr char kRootVariable[] = "DRAVOLK_REGISTRY_ROOT";
constexpr char kValuesFile[] = "values.reg";
// A values file larger than this is read only this far.
constexpr size_t kMaxValuesFileSize = 1 << 20;

// Bytes outside A to Z are compared as they are, so UTF-8 names with other letters match only in
// the same case.
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A name part that can be a folder name here: not empty, not "." or "..",
// no "/" and no NUL.
bool UsableName(std::string_view part) {
  // Without these checks ".." would climb out of the folder, and a NUL would cut the name short at
  // c_str(). The explicit length 2 keeps the NUL in the set of characters searched for.
  return !part.empty() && part != "." && part != ".." &&
         part.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// Opens the folder `name` below `dir`, matching the name without regard to
// ASCII case when no exact match exists. -1 (errno set) when none exists.
int OpenChild(int dir, const std::string& name) {
  int fd = openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Only a missing name starts the scan; another error, such as EACCES, goes to the caller as it
  // is.
  if (fd >= 0 || errno != ENOENT) return fd;
  // The scan needs a descriptor of its own: fdopendir takes it over and closedir closes it, while
  // `dir` stays the caller's.
  const int scan = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (scan < 0) return -1;
  DIR* listing = fdopendir(scan);
  if (listing == nullptr) {
    close(scan);
    return -1;
  }
  fd = -1;
  // Set before the loop, so that a scan without a match reports a missing folder.
  errno = ENOENT;
  while (dirent* entry = readdir(listing)) {
    if (EqualsIgnoringAsciiCase(entry->d_name, name) && UsableName(entry->d_name)) {
      fd = openat(dir, entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      // A match that cannot be opened, such as a plain file, does not end the scan: another
      // spelling of the name may be a folder.
      if (fd >= 0) break;
    }
  }
  // closedir may change errno, from which OpenKey derives its status code.
  const int saved = errno;
  closedir(listing);
  errno = saved;
  return fd;
}

// The path of the folder behind `dir`, for a refusal.
std::string FolderPath(int dir) {
  // The kernel shows each descriptor as a link to what it has open, so this gives the folder's
  // present path even if it was renamed after the key was opened.
  char link[64];
  std::snprintf(link, sizeof(link), "/proc/self/fd/%d", dir);
  char path[4096];
  const ssize_t n = readlink(link, path, sizeof(path) - 1);
  if (n <= 0) return "<key folder>";
  // readlink writes no terminating NUL, hence the explicit length.
  return std::string(path, static_cast<size_t>(n));
}

// QueryValue reports kMissing as a value that does not exist and kRefused as kErrorCantRead.
enum class ValuesFile { kRead, kMissing, kRefused };

// Reads the values file of the key folder `dir` into *text. Opened without
// blocking, and read only when it is a regular file: a FIFO would make the
// open (or the read) wait for a writer for ever, a device could answer
// anything.
ValuesFile ReadValuesFile(int dir, std::string* text) {
  const char* kind = nullptr;
  const int fd = linux_impl::OpenRegularFile(dir, kValuesFile, &kind);
  if (fd < 0) {
    if (errno == ENOENT) return ValuesFile::kMissing;
    internal::SetLastFailureDetail(
        FolderPath(dir) + "/" + kValuesFile +
        (kind != nullptr ? std::string(" is ") + kind + ", not a regular file"
                         : std::string(" cannot be opened: ") + std::strerror(errno)));
    return ValuesFile::kRefused;
  }
  char buffer[8192];
  // The size is tested before each read, so after short reads the last chunk can pass the limit by
  // up to 8191 bytes; the resize below cuts that off.
  while (text->size() < kMaxValuesFileSize) {
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text->append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  if (text->size() > kMaxValuesFileSize) text->resize(kMaxValuesFileSize);
  return ValuesFile::kRead;
}

// A small reader over one line of the values file.
class LineReader {
 public:
  // Keeps a view and no copy, so the line's text must outlive the reader. The methods consume from
  // the front of rest_.
  explicit LineReader(std::string_view line) : rest_(line) {}

  void SkipSpaces() {
    while (!rest_.empty() && (rest_[0] == ' ' || rest_[0] == '\t')) rest_.remove_prefix(1);
  }
  // A mismatch consumes nothing, which lets ParseLine try one prefix after another.
  bool Take(std::string_view prefix) {
    if (rest_.substr(0, prefix.size()) != prefix) return false;
    rest_.remove_prefix(prefix.size());
    return true;
  }
  bool TakeIgnoringCase(std::string_view prefix) {
    if (rest_.size() < prefix.size() ||
        !EqualsIgnoringAsciiCase(rest_.substr(0, prefix.size()), prefix)) {
      return false;
    }
    rest_.remove_prefix(prefix.size());
    return true;
  }
  // A double-quoted text with \\ and \" escapes.
  std::optional<std::string> Quoted() {
    // A value without an opening quote is left untouched, so ParseLine can go on to the dword,
    // qword and hex forms.
    if (!Take("\"")) return std::nullopt;
    std::string out;
    while (!rest_.empty()) {
      const char c = rest_[0];
      rest_.remove_prefix(1);
      if (c == '"') return out;
      if (c == '\\') {
        // A backslash before another character, as in \n, is an error and not a control character.
        if (rest_.empty() || (rest_[0] != '\\' && rest_[0] != '"')) return std::nullopt;
        out.push_back(rest_[0]);
        rest_.remove_prefix(1);
        continue;
      }
      out.push_back(c);
    }
    return std::nullopt;
  }
  // 1 to max_digits hexadecimal digits.
  std::optional<uint64_t> Hex(size_t max_digits) {
    uint64_t value = 0;
    size_t digits = 0;
    // Accepts one digit more than allowed, so that a number that is too long fails as a whole:
    // with max_digits 8, 123456789 is refused instead of being read as 12345678. With 16, a
    // seventeenth digit shifts the top one out of value, but that result is dropped.
    while (!rest_.empty() && digits < max_digits + 1) {
      const int d = HexDigit(rest_[0]);
      if (d < 0) break;
      value = value << 4 | static_cast<uint64_t>(d);
      ++digits;
      rest_.remove_prefix(1);
    }
    if (digits == 0 || digits > max_digits) return std::nullopt;
    return value;
  }
  // Comma-separated two-digit bytes, possibly none.
  std::optional<std::string> HexBytes() {
    std::string out;
    SkipSpaces();
    // "hex:" with nothing after it is an empty value, not an error.
    if (AtEnd()) return out;
    while (true) {
      SkipSpaces();
      if (rest_.size() < 2 || HexDigit(rest_[0]) < 0 || HexDigit(rest_[1]) < 0) return std::nullopt;
      // "ee,05" gives the bytes EE 05. "1,2" fails because each byte needs two digits, and a comma
      // at the end fails because another byte must follow it.
      out.push_back(static_cast<char>(HexDigit(rest_[0]) << 4 | HexDigit(rest_[1])));
      rest_.remove_prefix(2);
      SkipSpaces();
      if (AtEnd()) return out;
      if (!Take(",")) return std::nullopt;
    }
  }
  bool AtEnd() {
    SkipSpaces();
    return rest_.empty();
  }

 private:
  static int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  std::string_view rest_;
};

// Bits above the requested bytes are dropped. With bytes = 2, the character '1' (0x31) becomes 31
// 00.
std::string LittleEndian(uint64_t value, int bytes) {
  std::string out(static_cast<size_t>(bytes), '\0');
  for (int i = 0; i < bytes; ++i) out[static_cast<size_t>(i)] = static_cast<char>(value >> (8 * i));
  return out;
}

// `type` has no initial value; each branch of ParseLine that yields a value sets it.
struct ParsedValue {
  std::string name;  // UTF-8; empty for the default value "@"
  uint32_t type;
  std::string bytes;
};

// One line of the values file; nothing for blank lines, comments and lines
// that do not follow the format.
std::optional<ParsedValue> ParseLine(std::string_view line) {
  // FindValue splits at the line feed only, so a file with CRLF line ends leaves the CR here.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  LineReader r(line);
  r.SkipSpaces();
  if (r.AtEnd() || r.Take(";") || r.Take("#")) return std::nullopt;
  ParsedValue value;
  // "@" leaves the name empty, which is what a query with an empty name is compared with.
  if (!r.Take("@")) {
    std::optional<std::string> name = r.Quoted();
    if (!name) return std::nullopt;
    value.name = std::move(*name);
  }
  r.SkipSpaces();
  if (!r.Take("=")) return std::nullopt;
  r.SkipSpaces();
  if (std::optional<std::string> text = r.Quoted()) {
    const std::optional<std::u16string> wide = platform::text::TryUtf8ToWide(*text);
    if (!wide) return std::nullopt;
    value.type = kTypeString;
    // "1518" becomes 31 00 35 00 31 00 38 00, and the terminator below makes it 10 bytes.
    for (char16_t c : *wide) value.bytes += LittleEndian(c, 2);
    value.bytes.append(2, '\0');
  } else if (r.TakeIgnoringCase("dword:")) {
    // Leading zeros may be left out: 5ee gives EE 05 00 00.
    std::optional<uint64_t> v = r.Hex(8);
    if (!v) return std::nullopt;
    value.type = kTypeDword;
    value.bytes = LittleEndian(*v, 4);
  } else if (r.TakeIgnoringCase("qword:")) {
    std::optional<uint64_t> v = r.Hex(16);
    if (!v) return std::nullopt;
    value.type = kTypeQword;
    value.bytes = LittleEndian(*v, 8);
  } else if (r.TakeIgnoringCase("hex(")) {
    // The type number is hexadecimal too: hex(7) is kTypeMultiString and hex(b) is kTypeQword. The
    // number is passed on as it stands, and the byte count is not compared with it.
    std::optional<uint64_t> type = r.Hex(8);
    if (!type || !r.Take("):")) return std::nullopt;
    std::optional<std::string> bytes = r.HexBytes();
    if (!bytes) return std::nullopt;
    value.type = static_cast<uint32_t>(*type);
    value.bytes = std::move(*bytes);
  } else if (r.TakeIgnoringCase("hex:")) {
    std::optional<std::string> bytes = r.HexBytes();
    if (!bytes) return std::nullopt;
    value.type = kTypeBinary;
    value.bytes = std::move(*bytes);
  } else {
    return std::nullopt;
  }
  // Text after the value voids the whole line, so "dword:1 trailing" is skipped and not read as 1.
  if (!r.AtEnd()) return std::nullopt;
  return value;
}

// The last definition of `name` in the file.
std::optional<ParsedValue> FindValue(std::string_view text, std::string_view name) {
  // The scan does not stop at a match, because a later definition replaces it. A later malformed
  // line gives no value and leaves the earlier match standing.
  std::optional<ParsedValue> found;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::optional<ParsedValue> value = ParseLine(text.substr(start, end - start));
    if (value && EqualsIgnoringAsciiCase(value->name, name)) found = std::move(value);
    start = end + 1;
  }
  return found;
}

// The registry's code for a key folder that could not be opened: a key is
// missing only when its folder (or one above it) is; running out of
// descriptors or memory is not a missing key.
int32_t CodeOfOpenFailure(int error) {
  switch (error) {
    // ENOTDIR arises where a plain file stands in the place of a key folder, so no key can exist
    // there.
    case ENOENT:
    case ENOTDIR:
      return kErrorFileNotFound;
    case EACCES:
    case EPERM:
      return kErrorAccessDenied;
    case EMFILE:
    case ENFILE:
      return kErrorTooManyOpenFiles;
    case ENOMEM:
      return kErrorNotEnoughMemory;
    case ENAMETOOLONG:
      return kErrorFilenameTooLong;
    default:
      return kErrorCantRead;
  }
}

// The same mask as in the in-memory store, so that both refuse the same requests; a change has to
// be made in both.
bool AccessAllowed(uint32_t access) {
  return (access & ~(kKeyRead | kKeyWow64_64Key | kKeyWow64_32Key)) == 0;
}

// Overriding root() makes each OpenKey look the folder up again, where the base class would use
// the path fixed at construction.
class SystemFileRegistry final : public FileRegistry {
 public:
  SystemFileRegistry() : FileRegistry(kDefaultRoot) {}

 protected:
  std::string root() const override { return SystemRegistryRoot(); }
};

}  // namespace

std::string SystemRegistryRoot() {
  const char* setting = std::getenv(kRootVariable);
  if (setting != nullptr && setting[0] != '\0') return setting;
  return kDefaultRoot;
}

Registry* SystemRegistry() {
  // C++ makes the initialization of a local static thread-safe, and since the object is not
  // destroyed, code running at process exit can still use it.
  static Registry* const registry = new SystemFileRegistry;
  return registry;
}

int32_t FileRegistry::OpenKey(Root root_key, std::u16string_view subkey, uint32_t options,
                              uint32_t access, Key* key) {
  if (options != 0 || key == nullptr) return kErrorInvalidParameter;
  if (!AccessAllowed(access)) return kErrorAccessDenied;
  const std::optional<std::string> path = platform::text::TryWideToUtf8(subkey);
  // A subkey that cannot be converted to UTF-8 can name no folder, so it counts as missing.
  if (!path) return kErrorFileNotFound;
  // The root key is simply the first part, so OpenChild matches its folder without regard to case
  // as well.
  std::vector<std::string> parts = {root_key == Root::kLocalMachine ? "HKEY_LOCAL_MACHINE"
                                                                    : "HKEY_CURRENT_USER"};
  size_t start = 0;
  while (start <= path->size()) {
    size_t end = path->find('\\', start);
    if (end == std::string::npos) end = path->size();
    if (end > start) {
      std::string part = path->substr(start, end - start);
      // All parts are checked before a folder is opened, so SOFTWARE\..\SOFTWARE is refused even
      // though the file system could resolve it.
      if (!UsableName(part)) return kErrorFileNotFound;
      parts.push_back(std::move(part));
    }
    start = end + 1;
  }
  int dir = open(root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Each part is opened relative to the folder before it, which is then closed. Only the last
  // descriptor stays open: it becomes the key, and CloseKey must release it.
  for (const std::string& part : parts) {
    if (dir < 0) break;
    const int child = OpenChild(dir, part);
    close(dir);
    dir = child;
  }
  if (dir < 0) return CodeOfOpenFailure(errno);
  *key = dir;
  return kSuccess;
}

int32_t FileRegistry::QueryValue(Key key, std::u16string_view value_name, uint32_t* type,
                                 void* data, uint32_t* size) {
  // Cleared ahead of the checks, so that an early return does not leave the text of an older query
  // behind.
  internal::SetLastFailureDetail(std::string());
  struct stat st;
  // A key is a plain descriptor number. The range test comes before the cast, which could turn a
  // larger value into another descriptor; fstat then rejects closed numbers, and S_ISDIR those
  // open on something other than a folder.
  if (key < 0 || key > INT32_MAX || fstat(static_cast<int>(key), &st) != 0 ||
      !S_ISDIR(st.st_mode)) {
    return kErrorInvalidHandle;
  }
  if (data != nullptr && size == nullptr) return kErrorInvalidParameter;
  const std::optional<std::string> name = platform::text::TryWideToUtf8(value_name);
  if (!name) return kErrorFileNotFound;
  std::string text;
  // The file is read anew by each query, so an edit of it shows without reopening the key.
  switch (ReadValuesFile(static_cast<int>(key), &text)) {
    case ValuesFile::kMissing:
      return kErrorFileNotFound;
    case ValuesFile::kRefused:
      return kErrorCantRead;
    case ValuesFile::kRead:
      break;
  }
  const std::optional<ParsedValue> value = FindValue(text, *name);
  if (!value) return kErrorFileNotFound;
  if (type != nullptr) *type = value->type;
  if (size == nullptr) return kSuccess;
  const auto length = static_cast<uint32_t>(value->bytes.size());
  // A 10-byte text queried with room for 4 bytes sets *size to 10 and leaves the buffer untouched,
  // so the caller can retry with enough room.
  if (data != nullptr && length > *size) {
    *size = length;
    return kErrorMoreData;
  }
  if (data != nullptr) std::memcpy(data, value->bytes.data(), length);
  *size = length;
  return kSuccess;
}

int32_t FileRegistry::CloseKey(Key key) {
  if (key < 0 || key > INT32_MAX || close(static_cast<int>(key)) != 0) return kErrorInvalidHandle;
  return kSuccess;
}

}  // namespace platform::registry
