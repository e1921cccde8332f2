// HTTP requests, one operation per call of the platform's internet API that
// the network manager was shaped after: open a session, set options, connect
// to a server, open a request, add request headers, send it, query the
// status, the content length and the raw headers, read the body, close a
// handle. The Linux version runs each request over libcurl with OpenSSL.
//
// What every request gets, whatever the caller asks:
//   - HTTP/1.1; the headers sent are the Host line, the session's agent as
//     User-Agent, Content-Length when a body goes out, Accept-Encoding when
//     decoding is on (kOptionHttpDecoding, "gzip, deflate", and such bodies
//     are decoded), and the caller's headers; nothing else is added (no
//     Accept, Content-Type or Expect).
//   - TLS exactly when the request was opened with kFlagSecure, with the
//     peer's certificate and host name always verified against the
//     system's trust store, plus the certificates of the PEM file named by
//     the environment variable DRAVOLK_CA_FILE when it is set (read when a
//     session is opened; a file that cannot be read fails every TLS request
//     of that session with kErrorInternetSecurityChannelError). No option
//     turns verification off.
//   - The proxy configuration of the environment (http_proxy, https_proxy,
//     no_proxy; kOpenTypePreconfig) or none (kOpenTypeDirect). Request
//     headers go to the server only, never to a proxy.
//   - No redirect is followed: a 3xx reply is the final response.
//   - Time-outs from the session's options: the connection (and its TLS
//     handshake) must be made within the connect time-out, and once it is,
//     the transfer fails with kErrorInternetTimeout when no byte goes out
//     while the body is being sent for the send time-out, or no byte comes
//     in for the receive time-out. 0 and 0xFFFFFFFF mean no limit.
//   - Cancellation: a request opened with a cancel flag ends a blocked
//     SendRequest or ReadFile within about 50 ms of the flag being set,
//     failing with kErrorInternetOperationCancelled.
//   - Raw headers are those of the final response only (no informational
//     1xx response, no proxy's reply to CONNECT, no trailers).
//
// Failures return the value named below and leave the reason as the
// thread's last error (platform/last_error.h) in the platform's internet
// numbering (the k* error codes below); the few calls whose results callers
// ignore fail the same way.
//
// Handles: a session outlives nothing; a connection handle keeps what it
// needs of its session, and a request handle of its connection, so handles
// may be closed in any order. Each handle is used by one thread at a time;
// different handles, also of one session, may be used on different threads
// at once. Closing a session makes later Connect calls on it fail; open
// connections and requests go on. Idle connections of ended requests are
// kept by the session for later requests to the same server and closed with
// it.
//
// Test seam: InjectFaultForTesting makes calls of one operation fail with a
// chosen error code, 0 included (a failure that names no reason).
#ifndef PLATFORM_HTTP_INTERNET_H_
#define PLATFORM_HTTP_INTERNET_H_

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform::http {

// A session, connection or request. Opaque; null is no handle.
struct InternetObject;
using InternetHandle = InternetObject*;

// Error codes left as the thread's last error.
inline constexpr uint32_t kErrorInvalidHandle = 6;
inline constexpr uint32_t kErrorNotEnoughMemory = 8;
inline constexpr uint32_t kErrorInvalidParameter = 87;
inline constexpr uint32_t kErrorInsufficientBuffer = 122;
inline constexpr uint32_t kErrorInternetTimeout = 12002;
inline constexpr uint32_t kErrorInternetInternalError = 12004;
inline constexpr uint32_t kErrorInternetInvalidUrl = 12005;
inline constexpr uint32_t kErrorInternetUnrecognizedScheme = 12006;
inline constexpr uint32_t kErrorInternetNameNotResolved = 12007;
inline constexpr uint32_t kErrorInternetInvalidOption = 12009;
inline constexpr uint32_t kErrorInternetOperationCancelled = 12017;
inline constexpr uint32_t kErrorInternetIncorrectHandleType = 12018;
inline constexpr uint32_t kErrorInternetIncorrectHandleState = 12019;
inline constexpr uint32_t kErrorInternetCannotConnect = 12029;
inline constexpr uint32_t kErrorInternetConnectionAborted = 12030;
inline constexpr uint32_t kErrorInternetConnectionReset = 12031;
inline constexpr uint32_t kErrorInternetSecCertDateInvalid = 12037;
inline constexpr uint32_t kErrorInternetSecCertCnInvalid = 12038;
inline constexpr uint32_t kErrorInternetInvalidCa = 12045;
inline constexpr uint32_t kErrorHttpHeaderNotFound = 12150;
inline constexpr uint32_t kErrorHttpInvalidServerResponse = 12152;
inline constexpr uint32_t kErrorHttpInvalidHeader = 12153;
inline constexpr uint32_t kErrorInternetSecurityChannelError = 12157;
inline constexpr uint32_t kErrorInternetDecodingFailed = 12175;

// Access types of OpenSession.
inline constexpr uint32_t kOpenTypePreconfig = 0;
inline constexpr uint32_t kOpenTypeDirect = 1;

// The service of Connect.
inline constexpr uint32_t kServiceHttp = 3;

// Options of SetOption; every value is 4 bytes. The time-outs are in
// milliseconds and may be set on a session (for the requests opened after),
// a connection or a request (before it is sent).
inline constexpr uint32_t kOptionConnectTimeout = 2;
inline constexpr uint32_t kOptionSendTimeout = 5;
inline constexpr uint32_t kOptionReceiveTimeout = 6;
// On a request: 1 switches content decoding on, 0 off.
inline constexpr uint32_t kOptionHttpDecoding = 65;
// On a connection: accepted and kept; the Linux version has no limit of its
// own (the network manager never runs more than 20 requests at once).
inline constexpr uint32_t kOptionMaxConnsPerServer = 73;

// Flags of OpenRequest. Only kFlagSecure and kFlagKeepConnection change
// what the Linux version does (there is no cache and no user interface).
inline constexpr uint32_t kFlagReload = 0x80000000;
inline constexpr uint32_t kFlagNoCacheWrite = 0x04000000;
inline constexpr uint32_t kFlagSecure = 0x00800000;
inline constexpr uint32_t kFlagKeepConnection = 0x00400000;
inline constexpr uint32_t kFlagNoUi = 0x00000200;

// The modifier of AddRequestHeaders.
inline constexpr uint32_t kAddRequestFlagAdd = 0x20000000;

// Info levels of QueryInfo, with kQueryFlagNumber for the numeric forms.
inline constexpr uint32_t kQueryContentLength = 5;
inline constexpr uint32_t kQueryStatusCode = 19;
inline constexpr uint32_t kQueryRawHeaders = 21;
inline constexpr uint32_t kQueryFlagNumber = 0x20000000;

// A session whose requests send `agent` as their user agent (none when
// empty). Null on failure (kErrorInvalidParameter for an unknown access
// type).
InternetHandle OpenSession(std::string_view agent, uint32_t access_type);

// Sets one 4-byte option (see above). False with kErrorInternetInvalidOption
// for an option the handle does not take, kErrorInvalidParameter for a
// length other than 4, kErrorInternetIncorrectHandleState for a request
// already sent.
bool SetOption(InternetHandle handle, uint32_t option, const void* buffer, uint32_t length);

// A connection to `server_name` (a host name, an IPv4 address or a
// bracketed IPv6 address) at `port`. Nothing goes over the network yet.
// Null on failure: kErrorInternetInvalidUrl for an empty or malformed host,
// kErrorInvalidParameter for port 0 or another service,
// kErrorInvalidHandle for a closed or wrong session handle.
InternetHandle Connect(InternetHandle session, std::string_view server_name, uint16_t port,
                       uint32_t service, uint32_t flags);

// A request of `verb` (an HTTP method token) for `object_name` (the path,
// starting with "/", and the query) on `connection`. The URL fragment, if
// the object name has one, is not sent (the transfer library drops it).
// `cancel`, when not null, must outlive the request handle; see the header
// comment. Null on failure: kErrorInternetInvalidUrl for an object name
// that does not start with "/" or holds a blank, CR, LF or NUL,
// kErrorInvalidParameter for a bad verb.
InternetHandle OpenRequest(InternetHandle connection, std::string_view verb,
                           std::string_view object_name, uint32_t flags,
                           const std::atomic<bool>* cancel);

// Adds header lines ("Name: value", separated by CR LF; a trailing CR LF is
// allowed) to the request, with kAddRequestFlagAdd. All or nothing: false
// with kErrorHttpInvalidHeader when a line has no name, a name that is not
// an HTTP token, or a lone CR, LF or NUL.
bool AddRequestHeaders(InternetHandle request, std::string_view headers, uint32_t modifiers);

// Sends the request with `optional_length` body bytes (none when 0) and
// waits until the headers of the final response have arrived. The bytes are
// not copied: they must stay valid and unchanged until the request handle
// is closed (the transfer may still be sending them while the response is
// read). False on failure with the transfer's error (time-out, refused or
// reset connection, TLS failure, cancellation, malformed reply). Once per
// request.
bool SendRequest(InternetHandle request, const void* optional, uint32_t optional_length);

// One piece of information about the response of a sent request:
//   - kQueryStatusCode | kQueryFlagNumber and kQueryContentLength |
//     kQueryFlagNumber write a uint32_t into `buffer` (*buffer_length at
//     least 4, set to 4); a reply without Content-Length fails with
//     kErrorHttpHeaderNotFound;
//   - kQueryRawHeaders writes the final response's header lines, status line
//     first, each without its line end and followed by a NUL, and one more
//     NUL; *buffer_length is set to the bytes written without the last NUL.
//     When `buffer` is null or *buffer_length too small, fails with
//     kErrorInsufficientBuffer and sets *buffer_length to the size needed
//     (all NULs included).
// kErrorInternetIncorrectHandleState before the response has arrived,
// kErrorHttpInvalidHeader for another level.
bool QueryInfo(InternetHandle request, uint32_t info_level, void* buffer, uint32_t* buffer_length);

// Reads up to `size` body bytes of a sent request into `buffer`, waiting
// until some arrive; *bytes_read 0 with true is the end of the body. False
// when the transfer fails before its end (the server closed the connection
// early, time-out, cancellation).
bool ReadFile(InternetHandle request, void* buffer, uint32_t size, uint32_t* bytes_read);

// Words for the last failure of this thread's OpenRequest, SendRequest or
// ReadFile (the transfer library's reason, with the TLS verification
// result; the CA file when it is the cause; what a malformed reply did
// wrong; the loader's reason when the transfer library cannot be loaded; on
// Windows the internet API's own message for the error with its number, or,
// where the system has none, words for it and the error's name), or empty
// when the failure had none or the thread's last call of the three
// succeeded.
std::string LastErrorText();
// What is wrong with `path` as a file of extra CA certificates: "cannot be
// read: REASON" or "holds no PEM certificate"; empty when it looks usable.
// Always empty on Windows, where the system's store decides.
std::string CaFileProblem(const char* path);
// Closes a handle; a request still transferring is aborted. False with
// kErrorInvalidHandle for null.
bool CloseHandle(InternetHandle handle);

// Test seam: the first `skip` calls of the operation after the injection
// succeed, the next `count` fail with `error` (0 allowed), later calls
// succeed again. One fault per operation; process-wide.
enum class FaultPoint {
  kOpenSession,
  kSetOption,
  kConnect,
  kOpenRequest,
  kAddRequestHeaders,
  kSendRequest,
  kQueryInfo,
  kReadFile,
  kCount
};
void InjectFaultForTesting(FaultPoint point, uint32_t error, int skip = 0, int count = 1);
void ClearFaultsForTesting();

}  // namespace platform::http

#endif  // PLATFORM_HTTP_INTERNET_H_
