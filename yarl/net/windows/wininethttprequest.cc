/*
 * Carries one HTTP request through the platform's internet API on a worker thread, over a
 * connection found in or added to a shared cache. Run asks WininetConnection::Get for the
 * connection, then Perform opens, sends and reads in that order, each step starting only when
 * IsDone accepts the result before it. The steps share request_handle_: OpenRequest sets it,
 * SendRequest and ReadResponse work on it, and Run closes it. Cancel only raises an atomic flag,
 * so a request stops where that flag is next looked at.
 */
#include "yarl/net/windows/wininethttprequest.h"

// GCC 12 reports a false overflow in the reference counting of a referent
// reached through a base class at an offset (the null path it imagines is
// checked before).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#endif

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/last_error.h"
#include "yarl/base/logging.h"
#include "yarl/base/mutex.h"

namespace yarl::net {
namespace {

namespace inet = platform::http;

// Gates the next step. A server's 404 is {kCompleted, 404}: not done, yet no failure either, so
// Run reports it to the client without logging an error.
bool IsDone(const RequestResult& result) {
  return result.type == kCompleted && result.code >= 200 && result.code <= 206;
}

RequestResult Done() { return {kCompleted, 200, std::string()}; }
RequestResult CancelledResult() { return {kFailure, kCancelled, std::string()}; }

// The result of a platform call that failed with `error`. A failure that
// names no reason (0) is still a failure: the step was not done.
RequestResult FailedCall(uint32_t error) {
  RequestResult result = WininetStatusFromError(error);
  // WininetStatusFromError maps 0 to {kCompleted, 200}, which would pass IsDone and let the next
  // step run on a null handle. Here 0 becomes "Status_ConnectFailed: 0" instead.
  if (result.type == kCompleted) {
    result = {kFailure, kTransferFailed, "Status_ConnectFailed: " + std::to_string(error)};
  }
  return result;
}

// Flags of every request: reload, no cache write, keep the connection, no
// user interface.
constexpr uint32_t kRequestFlags = 0x84400200;

}  // namespace

// The special numbers and the two lists do not overlap, so the order of the tests does not affect
// the result. A number added to one list must stay out of the other, or the earlier test wins.
RequestResult WininetStatusFromError(uint32_t error) {
  static constexpr uint32_t kInvalid[] = {6,     18,    259,   12005, 12006, 12008, 12012, 12018,
                                          12019, 12020, 12023, 12033, 12047, 12158, 12159, 12167};
  static constexpr uint32_t kConnectFailedOrInvalid[] = {
      12003, 12009, 12011, 12013, 12015, 12016, 12021, 12024, 12025, 12026,
      12028, 12032, 12034, 12036, 12037, 12039, 12040, 12041, 12043, 12045,
      12046, 12048, 12049, 12053, 12157, 12163, 12165, 12169, 12170, 12171};
  const auto in = [error](const auto& list) {
    return std::find(std::begin(list), std::end(list), error) != std::end(list);
  };
  const std::string number = std::to_string(error);
  if (error == 0) return Done();
  if (error == inet::kErrorInternetOperationCancelled) return CancelledResult();
  if (error == inet::kErrorInsufficientBuffer) {
    return {kFailure, kTransferFailed, "Status_URLTooLong: " + number};
  }
  if (in(kInvalid)) return {kFailure, kTransferFailed, "Status_Inval: " + number};
  if (in(kConnectFailedOrInvalid)) {
    return {kFailure, kTransferFailed, "Status_ConnectFailed or Status_Inval: " + number};
  }
  return {kFailure, kTransferFailed, "Status_ConnectFailed: " + number};
}

// ---- WininetConnection ----

WininetConnection::WininetConnection(inet::InternetHandle handle, bool secure)
    : handle_(handle), secure_(secure) {}

WininetConnection::~WininetConnection() {
  if (handle_ != nullptr) inet::CloseHandle(handle_);
}

// Entries are weak, so clearing them closes no connection that a running request still holds;
// later requests just open new ones.
void WininetConnection::ResetCache(Cache* cache, std::function<inet::InternetHandle()> session) {
  base::MutexLock lock(&cache->mutex);
  cache->connections.clear();
  cache->session = std::move(session);
}

std::string WininetConnection::MakeCacheKey(const url::UrlRecord& url) {
  return url.Scheme() + "://" + url.Host() + ":" + std::to_string(url.EffectivePort());
}

// Lookup, connect and insert happen under one lock, so two requests with the same key cannot both
// miss and each open a connection.
RequestResult WininetConnection::Get(Cache* cache, const url::UrlRecord& url,
                                     base::ReferentPtr<WininetConnection>* connection) {
  const std::string key = MakeCacheKey(url);
  base::MutexLock lock(&cache->mutex);
  auto it = cache->connections.find(key);
  if (it != cache->connections.end()) {
    // Acquire yields a strong reference, or null when the connection has already died. A dead
    // entry falls through and is overwritten by the new connection below.
    if (base::ReferentPtr<WininetConnection> live = it->second.Acquire()) {
      *connection = std::move(live);
      return Done();
    }
  }
  // Calling an empty std::function would throw, so a source that was never set counts as having no
  // session.
  const inet::InternetHandle session = cache->session ? cache->session() : nullptr;
  if (session == nullptr) return FailedCall(platform::GetLastError());
  const inet::InternetHandle handle = inet::Connect(
      session, url.Host(), static_cast<uint16_t>(url.EffectivePort()), inet::kServiceHttp, 0);
  if (handle == nullptr) return FailedCall(platform::GetLastError());
  const uint32_t max_connections = 20;
  inet::SetOption(handle, inet::kOptionMaxConnsPerServer, &max_connections, 4);
  // TLS by scheme: an https URL on any port is encrypted, an http one never.
  base::ReferentPtr<WininetConnection> created(
      new WininetConnection(handle, url.Scheme() == "https"));
  // The map keeps only a weak reference; the strong one handed to the caller is what keeps the new
  // connection alive after the return.
  cache->connections[key] = base::WeakReferentPtr<WininetConnection>(created);
  *connection = std::move(created);
  return Done();
}

// ---- WininetHttpRequest ----

WininetHttpRequest::WininetHttpRequest(base::ReferentPtr<ActiveRequest> request,
                                       const RequestInfo& info)
    : request_(std::move(request)),
      method_(info.method),
      headers_(info.headers),
      body_(info.body) {}

WininetHttpRequest::WininetHttpRequest(base::ReferentPtr<ActiveRequest> request, RequestInfo&& info)
    : request_(std::move(request)),
      method_(info.method),
      headers_(std::move(info.headers)),
      body_(std::move(info.body)) {}

// Run closes the handle and nulls it, so this close matters only when the steps were called
// without Run.
WininetHttpRequest::~WininetHttpRequest() {
  if (request_handle_ != nullptr) inet::CloseHandle(request_handle_);
}

// Both paths call Finish before Post, so a thread waiting on completion() wakes only after the
// result has been delivered.
void WininetHttpRequest::Run(WininetConnection::Cache* cache,
                             const std::map<std::string, std::string>& headers) {
  if (cancelled()) {
    request_->Finish(CancelledResult(), nullptr);
    completion_.Post();
    return;
  }
  base::ReferentPtr<WininetConnection> connection;
  RequestResult result = WininetConnection::Get(cache, request_->url(), &connection);
  std::vector<std::string> lines;
  if (IsDone(result)) result = Perform(connection.Get(), headers, &lines);
  if (result.type == kFailure && result.code != kCancelled) {
    // The result's number alone does not tell a refused port from a bad
    // certificate: say where and why.
    const url::UrlRecord& url = request_->url();
    // Only a failed open or send call fills failure_text_; other failures, such as
    // "Status_DownloadFailed", are logged by their description.
    YARL_LOG(ERROR) << "Request " << request_->id() << " to " << url.Host() << ":"
                    << url.EffectivePort()
                    << " failed: " << (failure_text_.empty() ? result.description : failure_text_);
  }
  // The request handle was opened on the connection's handle, so it is closed while `connection`
  // still keeps that one open. Nulling it stops the destructor from closing it twice.
  if (request_handle_ != nullptr) {
    inet::CloseHandle(request_handle_);
    request_handle_ = nullptr;
  }
  // Released before the callback rather than after it: once the client's
  // callback has run, the client may go on to process exit, whose static
  // deleters take the allocator's per-thread records with them, so nothing
  // here frees an allocator-aware object after Finish.
  connection.Reset();
  request_->Finish(std::move(result), &lines);
  completion_.Post();
}

// Checks for cancellation before every step. The result of ReadResponse is passed on unfiltered,
// which is how statuses outside 200 to 206 reach the client.
RequestResult WininetHttpRequest::Perform(WininetConnection* connection,
                                          const std::map<std::string, std::string>& headers,
                                          std::vector<std::string>* lines) {
  if (cancelled()) return CancelledResult();
  RequestResult result = OpenRequest(connection);
  if (!IsDone(result)) return result;
  if (cancelled()) return CancelledResult();
  result = SendRequest(headers);
  if (!IsDone(result)) return result;
  if (cancelled()) return CancelledResult();
  return ReadResponse(lines);
}

RequestResult WininetHttpRequest::OpenRequest(WininetConnection* connection) {
  // Any method other than these three is sent as GET.
  const char* verb = method_ == kMethodPost     ? "POST"
                     : method_ == kMethodPut    ? "PUT"
                     : method_ == kMethodDelete ? "DELETE"
                                                : "GET";
  const url::UrlRecord& url = request_->url();
  std::string object = url.Path();
  if (const std::string query = url.Query(); !query.empty()) object += "?" + query;
  if (const std::string ref = url.Ref(); !ref.empty()) object += "#" + ref;
  const uint32_t flags = kRequestFlags | (connection->secure() ? inet::kFlagSecure : 0);
  // The address of cancelled_ goes along so that a blocked platform call can notice Cancel. This
  // object must therefore outlive the handle.
  request_handle_ = inet::OpenRequest(connection->handle(), verb, object, flags, &cancelled_);
  if (request_handle_ == nullptr) {
    // The number is taken first, since a further platform call could replace the last error.
    const uint32_t error = platform::GetLastError();
    failure_text_ = inet::LastErrorText();
    return FailedCall(error);
  }
  return Done();
}

RequestResult WininetHttpRequest::SendRequest(const std::map<std::string, std::string>& headers) {
  // For GET and DELETE body_ is not sent, even when it is filled.
  const bool with_body = method_ == kMethodPost || method_ == kMethodPut;
  std::string block;
  // With a Cookie header of "a=1" the block holds "Cookie: flush" and then "Cookie: a=1", each
  // ended by CRLF.
  if (headers.count("Cookie") != 0) block = "Cookie: flush\r\n";
  for (const auto& [name, value] : headers) block += name + ": " + value + "\r\n";
  if (!block.empty()) {
    inet::AddRequestHeaders(request_handle_, block, inet::kAddRequestFlagAdd);
  }
  const uint32_t decoding = 1;
  // Lets the platform decode compressed bodies, so the bytes counted against the limit in
  // ReadResponse are decoded ones.
  if (!inet::SetOption(request_handle_, inet::kOptionHttpDecoding, &decoding, 4)) {
    return FailedCall(platform::GetLastError());
  }
  if (!inet::SendRequest(request_handle_, with_body ? body_.data() : nullptr,
                         with_body ? static_cast<uint32_t>(body_.size()) : 0)) {
    const uint32_t error = platform::GetLastError();
    failure_text_ = inet::LastErrorText();
    return FailedCall(error);
  }
  return Done();
}

// The argument changes only the log text. An announced length gets here only when it is over the
// limit, so 0 is free to mean that none was announced.
RequestResult WininetHttpRequest::BodyTooLarge(uint32_t content_length) {
  if (content_length != 0) {
    YARL_LOG(WARNING) << "Reply to request " << request_->id() << " announces a body of "
                      << content_length << " bytes, over the limit of " << kMaxBodyBytes
                      << "; failing the request.";
  } else {
    YARL_LOG(WARNING) << "Reply to request " << request_->id() << " sends a body over the limit of "
                      << kMaxBodyBytes << " bytes; failing the request.";
  }
  return {kFailure, kTransferFailed,
          "Status_BodyTooLarge: over " + std::to_string(kMaxBodyBytes) + " bytes"};
}

RequestResult WininetHttpRequest::ReadResponse(std::vector<std::string>* lines) {
  uint32_t status = 0;
  uint32_t size = sizeof(status);
  if (!inet::QueryInfo(request_handle_, inet::kQueryStatusCode | inet::kQueryFlagNumber, &status,
                       &size)) {
    return {kFailure, kTransferFailed, "Status_DownloadFailed"};
  }
  const int32_t code = static_cast<int32_t>(status);
  // Other statuses end here with neither body nor header lines.
  if (status < 200 || status > 206) return {kCompleted, code, std::string()};

  uint32_t content_length = 0xFFFFFFFF;
  // QueryInfo takes the size as input and may write to it, so it is set again before each query.
  size = sizeof(content_length);
  uint32_t buffer_size = kMaxReadBuffer;
  if (inet::QueryInfo(request_handle_, inet::kQueryContentLength | inet::kQueryFlagNumber,
                      &content_length, &size)) {
    if (content_length > kMaxBodyBytes) return BodyTooLarge(content_length);
    // A length of 500 gives 2048 bytes and 5000 gives 5000. The lower bound also keeps a length of
    // 0 from producing an empty buffer. Without a Content-Length the buffer stays at
    // kMaxReadBuffer.
    buffer_size = std::max(std::min(content_length, kMaxReadBuffer), kMinReadBuffer);
  }
  read_buffer_size_.store(buffer_size);
  std::vector<char> buffer(buffer_size);
  // A reference to the request's own string: the body is appended in place, and whatever it
  // already holds counts towards the limit.
  std::string& data = request_->GetData();
  bool read_failed = false;
  uint32_t read_error = 0;
  while (!cancelled()) {
    uint32_t read = 0;
    if (!inet::ReadFile(request_handle_, buffer.data(), buffer_size, &read)) {
      read_failed = true;
      read_error = platform::GetLastError();
      break;
    }
    if (read == 0) break;
    // Whatever the headers said: a body that outgrows the limit ends here,
    // before it costs more memory.
    if (read > kMaxBodyBytes - data.size()) {
      // Swapping with an empty string releases the memory; clear() would normally keep the
      // capacity.
      std::string().swap(data);
      return BodyTooLarge(0);
    }
    data.append(buffer.data(), read);
  }
  // Tested before read_failed, because a cancelled read can also come back as a failed call and
  // must be reported as cancelled.
  if (cancelled()) return CancelledResult();
  if (read_failed) {
    // The server's status stands; a body cut short is no body at all.
    YARL_LOG(WARNING) << "Body of request " << request_->id() << " ended early (error "
                      << read_error << "); discarding " << data.size() << " bytes.";
    data.clear();
  }

  uint32_t headers_size = 0;
  // Asks for the size only: with no buffer the call is expected to fail with
  // kErrorInsufficientBuffer and leave the needed size in headers_size.
  if (!inet::QueryInfo(request_handle_, inet::kQueryRawHeaders, nullptr, &headers_size) &&
      platform::GetLastError() != inet::kErrorInsufficientBuffer) {
    return {kFailure, kTransferFailed, "Status_IoFailed_1"};
  }
  if (headers_size == 0) return {kCompleted, code, std::string()};
  buffer.resize(std::max(headers_size, kMinReadBuffer));
  headers_size = static_cast<uint32_t>(buffer.size());
  if (!inet::QueryInfo(request_handle_, inet::kQueryRawHeaders, buffer.data(), &headers_size)) {
    return {kFailure, kTransferFailed, "Status_IoFailed_2"};
  }
  // The raw headers are strings that each end in a null, with an empty string closing the list.
  // For "HTTP/1.1 200 OK" and "A: b", `at` goes from 0 to 16 to 21, where the closing null stops
  // the loop. strnlen keeps a missing terminator from running past the buffer.
  for (size_t at = 0; at < buffer.size() && buffer[at] != '\0';) {
    const size_t length = strnlen(&buffer[at], buffer.size() - at);
    lines->emplace_back(&buffer[at], length);
    at += length + 1;
  }
  return {kCompleted, code, std::string()};
}

}  // namespace yarl::net
