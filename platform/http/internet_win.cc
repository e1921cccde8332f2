// HTTP requests over WinINet itself: each operation is the call it is named
// after. WinINet verifies every TLS peer against the system's trust store
// (no flag that turns it off is ever set; DRAVOLK_CA_FILE is a setting of
// the Linux layer only: on Windows a test CA goes into the user's root
// store). Redirects are never followed; the time-outs are the options'.
// Cancellation: a watcher closes the request handle's connection when the
// caller's flag is set, which ends a blocked send or read.
#include "platform/win_api.h"
// wininet.h needs the types of windows.h.
#include <wininet.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/failure.h"
#include "platform/http/internet.h"
#include "platform/http/internet_internal.h"
#include "platform/last_error.h"
#include "platform/text/utf_conversions.h"

namespace platform::http {

// The kind is checked before a handle is put to use: Connect wants a session, OpenRequest a
// connection, and the calls that add headers, send, query or read want a request. A mismatch fails
// with kErrorInvalidHandle.
enum class Kind { kSession, kConnection, kRequest };

// What an InternetHandle points to, for all three kinds. OpenSession, Connect and OpenRequest
// allocate it and CloseHandle deletes it. The objects hold no links to each other, so the order in
// which a request, its connection and its session are closed is up to the caller.
struct InternetObject {
  Kind kind = Kind::kSession;
  HINTERNET handle = nullptr;
  // Owned by the caller and polled by the watcher, so it must stay alive until CloseHandle has
  // returned. Null means the request has no watcher.
  const std::atomic<bool>* cancel = nullptr;
  bool sent = false;
  bool secure = false;
  bool decoding = false;
  // Set by the watcher just before it closes the handle; from then on CloseObject must not close
  // it again.
  std::atomic<bool> cancelled{false};
  // Set by CloseObject to make an idle watcher leave its loop.
  std::atomic<bool> done{false};
  std::thread watcher;
};

namespace {

using platform::internal::FailWith;

// The error of this thread's last failed SendRequest or ReadFile; 0 after
// one that succeeded.
thread_local uint32_t t_transfer_error = 0;

// Passes ok through and, on failure, keeps the thread's last error for LastErrorText. It has to
// run right after the failed call, before another call can change that error.
bool TransferResult(bool ok) {
  t_transfer_error = ok ? 0 : ::GetLastError();
  return ok;
}

// For codes from here to kInternetErrorLast, both included, LastErrorText does not consult the
// system's message table.
constexpr uint32_t kInternetErrorBase = 12000;
constexpr uint32_t kInternetErrorLast = 12999;

// The failures a transfer meets, in words, for a system whose internet API
// has no message for them.
struct ErrorWords {
  uint32_t code;
  const char* name;
  const char* words;
};
constexpr ErrorWords kErrorWords[] = {
    {12002, "ERROR_INTERNET_TIMEOUT", "the request timed out"},
    {12004, "ERROR_INTERNET_INTERNAL_ERROR", "the internet API failed internally"},
    {12005, "ERROR_INTERNET_INVALID_URL", "the address is not a valid URL"},
    {12006, "ERROR_INTERNET_UNRECOGNIZED_SCHEME", "the address's scheme is not known"},
    {12007, "ERROR_INTERNET_NAME_NOT_RESOLVED", "the server's name could not be resolved"},
    {12017, "ERROR_INTERNET_OPERATION_CANCELLED", "the request was cancelled"},
    {12029, "ERROR_INTERNET_CANNOT_CONNECT", "the connection to the server failed"},
    {12030, "ERROR_INTERNET_CONNECTION_ABORTED", "the connection was aborted"},
    {12031, "ERROR_INTERNET_CONNECTION_RESET", "the connection was reset"},
    {12037, "ERROR_INTERNET_SEC_CERT_DATE_INVALID",
     "the server's certificate has expired or is not valid yet"},
    {12038, "ERROR_INTERNET_SEC_CERT_CN_INVALID", "the server's certificate names another host"},
    {12044, "ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED", "the server asks for a client certificate"},
    {12045, "ERROR_INTERNET_INVALID_CA", "the certificate authority is invalid or unknown"},
    {12055, "ERROR_INTERNET_SEC_CERT_ERRORS", "the server's certificate has errors"},
    {12056, "ERROR_INTERNET_SEC_CERT_NO_REV",
     "the revocation of the server's certificate cannot be checked"},
    {12057, "ERROR_INTERNET_SEC_CERT_REV_FAILED",
     "the revocation check of the server's certificate failed"},
    {12152, "ERROR_HTTP_INVALID_SERVER_RESPONSE", "the server's reply is not valid HTTP"},
    {12157, "ERROR_INTERNET_SECURITY_CHANNEL_ERROR", "the secure channel failed"},
    {12163, "ERROR_INTERNET_DISCONNECTED", "the network is disconnected"},
    {12164, "ERROR_INTERNET_SERVER_UNREACHABLE", "the server is unreachable"},
    {12165, "ERROR_INTERNET_PROXY_SERVER_UNREACHABLE", "the proxy server is unreachable"},
    {12169, "ERROR_INTERNET_SEC_INVALID_CERT", "the server's certificate is invalid"},
    {12170, "ERROR_INTERNET_SEC_CERT_REVOKED", "the server's certificate was revoked"},
    {12175, "ERROR_INTERNET_DECODING_FAILED", "the reply's content could not be decoded"},
};

// wchar_t has 16 bits on Windows, so the UTF-16 units are taken over one for one.
std::wstring Wide(std::string_view text) {
  const std::u16string wide = text::Utf8ToUtf16Lossy(text);
  return std::wstring(reinterpret_cast<const wchar_t*>(wide.data()), wide.size());
}

// True for a non-empty text of printable ASCII without spaces or HTTP separators: "X-Id" passes,
// "X Id" and "X:Id" do not. The unsigned char puts the bytes of non-ASCII UTF-8 at 128 and above,
// where the range test refuses them.
bool IsToken(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    if (c <= 32 || c >= 127 || std::strchr("\"(),/:;<=>?@[\\]{}", c) != nullptr) return false;
  }
  return true;
}

// Stops the watcher first and closes the handle second. Only after the join is the value of
// cancelled final; reading it earlier could let both threads close the same handle. The join may
// take one polling interval of the watcher.
void CloseObject(InternetObject* object) {
  if (object->watcher.joinable()) {
    object->done.store(true);
    object->watcher.join();
  }
  // A cancelled request's handle was closed by its watcher.
  if (object->handle != nullptr && !object->cancelled.load()) InternetCloseHandle(object->handle);
  object->handle = nullptr;
}

}  // namespace

InternetHandle OpenSession(std::string_view agent, uint32_t access_type) {
  if (internal::Faulted(FaultPoint::kOpenSession)) return nullptr;
  // Other access types are refused here, since the conversion below would silently turn any of
  // them into the preconfigured one.
  if (access_type != kOpenTypePreconfig && access_type != kOpenTypeDirect) {
    SetLastError(kErrorInvalidParameter);
    return nullptr;
  }
  const std::wstring native_agent = Wide(agent);
  HINTERNET session = InternetOpenW(
      agent.empty() ? nullptr : native_agent.c_str(),
      access_type == kOpenTypeDirect ? INTERNET_OPEN_TYPE_DIRECT : INTERNET_OPEN_TYPE_PRECONFIG,
      nullptr, nullptr, 0);
  if (session == nullptr) return nullptr;
  auto* object = new InternetObject();
  object->kind = Kind::kSession;
  object->handle = session;
  return object;
}

// Takes exactly one 4-byte value. The option number goes to WinINet unchanged, so the constants
// named in the switch must have WinINet's own values.
bool SetOption(InternetHandle handle, uint32_t option, const void* buffer, uint32_t length) {
  if (internal::Faulted(FaultPoint::kSetOption)) return false;
  if (handle == nullptr || handle->handle == nullptr) return FailWith(kErrorInvalidHandle);
  if (length != 4 || buffer == nullptr) return FailWith(kErrorInvalidParameter);
  uint32_t value;
  // Copied bytewise because the caller's buffer need not be aligned for a uint32_t.
  std::memcpy(&value, buffer, 4);
  switch (option) {
    case kOptionConnectTimeout:
    case kOptionSendTimeout:
    case kOptionReceiveTimeout:
      // A session or a connection still takes new time-outs at this point; a request does so until
      // SendRequest has been called on it.
      if (handle->kind == Kind::kRequest && handle->sent) {
        return FailWith(kErrorInternetIncorrectHandleState);
      }
      break;
    case kOptionHttpDecoding:
      if (handle->kind != Kind::kRequest) return FailWith(kErrorInternetInvalidOption);
      if (handle->sent) return FailWith(kErrorInternetIncorrectHandleState);
      // Remembered as well as passed on below, because SendRequest switches decoding on once more
      // just before it sends.
      handle->decoding = value != 0;
      break;
    case kOptionMaxConnsPerServer:
      if (handle->kind == Kind::kRequest) return FailWith(kErrorInternetInvalidOption);
      return true;  // kept by the connection; WinINet's own limit serves
    default:
      return FailWith(kErrorInternetInvalidOption);
  }
  DWORD native = value;
  return InternetSetOptionW(handle->handle, option, &native, sizeof(native)) != FALSE;
}

InternetHandle Connect(InternetHandle session, std::string_view server_name, uint16_t port,
                       uint32_t service, uint32_t flags) {
  if (internal::Faulted(FaultPoint::kConnect)) return nullptr;
  if (session == nullptr || session->kind != Kind::kSession || session->handle == nullptr) {
    SetLastError(kErrorInvalidHandle);
    return nullptr;
  }
  if (port == 0 || service != kServiceHttp) {
    SetLastError(kErrorInvalidParameter);
    return nullptr;
  }
  // These characters would bring a path, user information or a second header line into the host
  // name. A NUL would cut the name short, as it is handed on as a C string.
  if (server_name.empty() || server_name.find_first_of(" \r\n\t/\\@") != std::string_view::npos ||
      server_name.find('\0') != std::string_view::npos) {
    SetLastError(kErrorInternetInvalidUrl);
    return nullptr;
  }
  // WinINet takes an IPv6 address without its brackets.
  std::string_view host = server_name;
  // "[::1]" has 5 characters and becomes the 3 characters "::1". A bare "[]" fails the size test
  // and is passed on as it stands.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  HINTERNET connection = InternetConnectW(session->handle, Wide(host).c_str(), port, nullptr,
                                          nullptr, INTERNET_SERVICE_HTTP, flags, 0);
  if (connection == nullptr) return nullptr;
  auto* object = new InternetObject();
  object->kind = Kind::kConnection;
  object->handle = connection;
  return object;
}

// Prepares a request without sending it and, when cancel is given, starts the thread that watches
// the flag. The thread's last transfer error is cleared first, so an argument refused here leaves
// LastErrorText empty; a refusal by WinINet is recorded.
InternetHandle OpenRequest(InternetHandle connection, std::string_view verb,
                           std::string_view object_name, uint32_t flags,
                           const std::atomic<bool>* cancel) {
  t_transfer_error = 0;
  if (internal::Faulted(FaultPoint::kOpenRequest)) return nullptr;
  if (connection == nullptr || connection->kind != Kind::kConnection ||
      connection->handle == nullptr) {
    SetLastError(kErrorInvalidHandle);
    return nullptr;
  }
  if (!IsToken(verb)) {
    SetLastError(kErrorInvalidParameter);
    return nullptr;
  }
  // The explicit length 4 makes the NUL part of the set. Spaces and line breaks would otherwise
  // split the request line.
  if (object_name.empty() || object_name[0] != '/' ||
      object_name.find_first_of(std::string_view(" \r\n\0", 4)) != std::string_view::npos) {
    SetLastError(kErrorInternetInvalidUrl);
    return nullptr;
  }
  // A fragment is not sent to a server: "/a?b#c" becomes "/a?b". Without a '#', find gives npos
  // and substr keeps the whole text.
  std::string_view path = object_name.substr(0, object_name.find('#'));
  // Never a redirect, a cookie, a cache entry or a dialog; TLS only by flag.
  DWORD native_flags = INTERNET_FLAG_NO_AUTO_REDIRECT | INTERNET_FLAG_NO_COOKIES |
                       INTERNET_FLAG_NO_UI | INTERNET_FLAG_NO_CACHE_WRITE |
                       INTERNET_FLAG_PRAGMA_NOCACHE | INTERNET_FLAG_RELOAD;
  if (flags & kFlagSecure) native_flags |= INTERNET_FLAG_SECURE;
  if (flags & kFlagKeepConnection) native_flags |= INTERNET_FLAG_KEEP_CONNECTION;
  const wchar_t* no_types[] = {nullptr};
  HINTERNET request = HttpOpenRequestW(connection->handle, Wide(verb).c_str(), Wide(path).c_str(),
                                       L"HTTP/1.1", nullptr, no_types, native_flags, 0);
  if (request == nullptr) {
    TransferResult(false);  // LastErrorText's words for it
    return nullptr;
  }
  auto* object = new InternetObject();
  object->kind = Kind::kRequest;
  object->handle = request;
  object->cancel = cancel;
  object->secure = (flags & kFlagSecure) != 0;
  // Started last, when the members the thread reads are in place. It holds a bare pointer to the
  // object, which is sound because CloseObject joins it before CloseHandle deletes the object.
  if (cancel != nullptr) {
    object->watcher = std::thread([object] {
      while (!object->done.load()) {
        if (object->cancel->load()) {
          // Stored before the close: the call that the close interrupts then finds it true and
          // reports a cancellation instead of whatever error WinINet gives.
          object->cancelled.store(true);
          // Closing the handle ends a blocked call on it.
          InternetCloseHandle(object->handle);
          return;
        }
        // The polling interval bounds both how late a cancellation is noticed and how long
        // CloseObject waits for this thread.
        Sleep(20);
      }
    });
  }
  return object;
}

// Checks the whole block before WinINet sees any of it, so one bad line means that no header is
// added. The modifiers are passed on unchanged.
bool AddRequestHeaders(InternetHandle request, std::string_view headers, uint32_t modifiers) {
  if (internal::Faulted(FaultPoint::kAddRequestHeaders)) return false;
  if (request == nullptr || request->kind != Kind::kRequest) return FailWith(kErrorInvalidHandle);
  // Every line "Name: value" with a token name, no lone CR, LF or NUL.
  std::string_view rest = headers;
  // "A: 1\r\nB: 2" gives the line "A: 1" with "B: 2" as the rest, then "B: 2" with nothing left. A
  // closing "\r\n" is optional.
  while (!rest.empty()) {
    const size_t end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    // An empty line is accepted at the very end only. Elsewhere it has no colon and is refused
    // below, since it would end the header section early.
    if (line.empty() && rest.empty()) break;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || !IsToken(line.substr(0, colon)) ||
        line.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
      return FailWith(kErrorHttpInvalidHeader);
    }
  }
  const std::wstring native = Wide(headers);
  return HttpAddRequestHeadersW(request->handle, native.c_str(), static_cast<DWORD>(native.size()),
                                modifiers) != FALSE;
}

// Sends the request with its optional body and blocks until WinINet returns. The outcome, good or
// bad, is recorded for LastErrorText.
bool SendRequest(InternetHandle request, const void* optional, uint32_t optional_length) {
  if (internal::Faulted(FaultPoint::kSendRequest)) return TransferResult(false);
  if (request == nullptr || request->kind != Kind::kRequest)
    return TransferResult(FailWith(kErrorInvalidHandle));
  if (request->sent) return TransferResult(FailWith(kErrorInternetIncorrectHandleState));
  // Set before the attempt, so a failed send counts too: trying again takes a new request.
  request->sent = true;
  if (request->decoding) {
    BOOL on = TRUE;
    InternetSetOptionW(request->handle, INTERNET_OPTION_HTTP_DECODING, &on, sizeof(on));
  }
  const BOOL ok =
      HttpSendRequestW(request->handle, nullptr, 0, const_cast<void*>(optional), optional_length);
  // Tested before ok, so a cancelled request fails with the same error whether or not the send got
  // through.
  if (request->cancelled.load()) return TransferResult(FailWith(kErrorInternetOperationCancelled));
  return TransferResult(ok != FALSE);
}

// Answers three questions: the status code and the content length as 4-byte numbers, and the raw
// headers as text. When the buffer is missing or too small, *buffer_length receives the size
// needed, so a caller can ask twice.
bool QueryInfo(InternetHandle request, uint32_t info_level, void* buffer, uint32_t* buffer_length) {
  if (internal::Faulted(FaultPoint::kQueryInfo)) return false;
  if (request == nullptr || request->kind != Kind::kRequest) return FailWith(kErrorInvalidHandle);
  if (!request->sent) return FailWith(kErrorInternetIncorrectHandleState);
  if (buffer_length == nullptr) return FailWith(kErrorInvalidParameter);
  if (info_level == (kQueryStatusCode | kQueryFlagNumber) ||
      info_level == (kQueryContentLength | kQueryFlagNumber)) {
    if (buffer == nullptr || *buffer_length < 4) {
      *buffer_length = 4;
      return FailWith(kErrorInsufficientBuffer);
    }
    DWORD value = 0;
    DWORD size = sizeof(value);
    if (!HttpQueryInfoW(request->handle, info_level, &value, &size, nullptr)) return false;
    const uint32_t out = value;
    std::memcpy(buffer, &out, 4);
    *buffer_length = 4;
    return true;
  }
  if (info_level != kQueryRawHeaders) return FailWith(kErrorHttpInvalidHeader);
  DWORD size = 0;
  // Expected to fail: with no buffer it merely stores the needed size in bytes. A size still 0
  // means there is nothing to fetch.
  HttpQueryInfoA(request->handle, HTTP_QUERY_RAW_HEADERS, nullptr, &size, nullptr);
  std::string text(size + 2, '\0');
  DWORD got = size;
  if (size == 0 ||
      !HttpQueryInfoA(request->handle, HTTP_QUERY_RAW_HEADERS, text.data(), &got, nullptr)) {
    return false;
  }
  // Lines NUL-separated, then one more NUL: the same layout as the call's.
  text.resize(got);
  while (!text.empty() && text.back() == '\0') text.pop_back();
  text.push_back('\0');
  // The size asked for counts the final NUL, the length reported on success does not. The lines
  // "S" and "A: 1" make 6 bytes with the NUL between them and 7 with the one just added, so needed
  // is 8 and the reported length 7.
  const uint32_t needed = static_cast<uint32_t>(text.size()) + 1;
  if (buffer == nullptr || *buffer_length < needed) {
    *buffer_length = needed;
    return FailWith(kErrorInsufficientBuffer);
  }
  std::memcpy(buffer, text.data(), text.size());
  static_cast<char*>(buffer)[text.size()] = '\0';
  *buffer_length = static_cast<uint32_t>(text.size());
  return true;
}

// Reads up to size bytes of the body, blocking as WinINet does. Success with 0 bytes means the end
// of the body. *bytes_read is cleared first, so it is 0 after every failure.
bool ReadFile(InternetHandle request, void* buffer, uint32_t size, uint32_t* bytes_read) {
  if (bytes_read != nullptr) *bytes_read = 0;
  if (internal::Faulted(FaultPoint::kReadFile)) return TransferResult(false);
  if (request == nullptr || request->kind != Kind::kRequest)
    return TransferResult(FailWith(kErrorInvalidHandle));
  if (!request->sent) return TransferResult(FailWith(kErrorInternetIncorrectHandleState));
  DWORD got = 0;
  const BOOL ok = InternetReadFile(request->handle, buffer, size, &got);
  // A cancellation wins even over a read that succeeded; its bytes are not reported.
  if (request->cancelled.load()) return TransferResult(FailWith(kErrorInternetOperationCancelled));
  if (!ok) return TransferResult(false);
  if (bytes_read != nullptr) *bytes_read = got;
  return TransferResult(true);
}

// Describes this thread's last recorded transfer error, or gives an empty text when there is none.
// It tries the message tables first, then kErrorWords, then the bare number.
std::string LastErrorText() {
  const uint32_t error = t_transfer_error;
  if (error == 0) return std::string();
  // The internet API's texts are in its own module's message table; the
  // system's table has the others.
  wchar_t buffer[512];
  DWORD length = 0;
  // GetModuleHandleW adds no reference to the module, so nothing has to be released.
  if (HMODULE module = GetModuleHandleW(L"wininet.dll")) {
    length = FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS, module,
                            error, 0, buffer, static_cast<DWORD>(std::size(buffer)), nullptr);
  }
  if (length == 0 && (error < kInternetErrorBase || error > kInternetErrorLast)) {
    length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                            error, 0, buffer, static_cast<DWORD>(std::size(buffer)), nullptr);
  }
  // System messages end in a full stop and a line break, which would look wrong before the number
  // appended in brackets.
  while (length > 0 && (buffer[length - 1] == L'\n' || buffer[length - 1] == L'\r' ||
                        buffer[length - 1] == L' ' || buffer[length - 1] == L'.')) {
    --length;
  }
  if (length > 0) {
    return text::Utf16ToUtf8Lossy(
               std::u16string_view(reinterpret_cast<const char16_t*>(buffer), length)) +
           " (" + std::to_string(error) + ")";
  }
  // With no message found, 12002 reads "the request timed out (ERROR_INTERNET_TIMEOUT, 12002)".
  for (const ErrorWords& known : kErrorWords) {
    if (known.code == error)
      return std::string(known.words) + " (" + known.name + ", " + std::to_string(error) + ")";
  }
  return "error " + std::to_string(error);
}

// The CA file setting plays no part on Windows, so there is no problem to tell of.
std::string CaFileProblem(const char*) { return std::string(); }

bool CloseHandle(InternetHandle handle) {
  if (handle == nullptr) return FailWith(kErrorInvalidHandle);
  CloseObject(handle);
  delete handle;
  return true;
}

}  // namespace platform::http
