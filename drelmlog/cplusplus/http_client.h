// The interface through which the uploader posts one upload request, and the
// record of an HTTP reply it gets back. The production implementation,
// YarlHttpClient (yarl_http_client.h), performs the request on a network
// manager's worker threads; tests substitute scripted clients.
//
// A reply with any HTTP status, 4xx and 5xx included, is an HttpResponse; a
// request that got no HTTP reply (refused, cancelled, failed transfer,
// time-out) ends with an error status. Nothing here retries.
//
// Thread-safety: Post may be called from several threads at once. The
// callback runs exactly once per Post, on whichever thread ends the request
// (a worker thread, the posting thread when the request ends at once, or the
// thread destroying the client), so it must be safe on any thread and must
// not destroy the client.
#ifndef DRELMLOG_CPLUSPLUS_HTTP_CLIENT_H_
#define DRELMLOG_CPLUSPLUS_HTTP_CLIENT_H_

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "keel/status/statusor.h"

namespace wireless_vistrel_drelm_drelmlog {

struct HttpResponse {
  // The HTTP status code of the final response.
  int32_t status_code = 0;
  // The reply body as received; the network layer delivers it for status
  // codes 200 to 206 only.
  std::string body;
  // Header lines that hold a colon, split at the first colon: the name
  // before it, the value after it, nothing trimmed (a blank after the colon
  // stays in the value). A later line with the same name replaces the value.
  std::map<std::string, std::string> headers;
  // Header lines without a colon, in order; a leading status line is
  // dropped.
  std::vector<std::string> unparsed_headers;
  // The reason phrase of that status line, when there was one.
  std::string reason;
};

class HttpClient {
 public:
  // Receives the reply, or the failure when no HTTP reply came.
  using ResponseCallback = std::function<void(keel::StatusOr<HttpResponse>)>;
  // Asks for the request to be cancelled (its callback then sees CANCELLED
  // unless the reply came first). Safe to call at any time, also after the
  // client is gone, when it does nothing.
  using CancelHandle = std::function<void()>;

  virtual ~HttpClient() = default;

  // Posts `body` to `url` with the request headers `headers` (name to value;
  // names and values must not hold CR, LF or NUL, or the request fails).
  // Returns at once; `callback` is called exactly once when the request
  // ends, possibly before Post returns.
  virtual CancelHandle Post(std::string url, std::string body,
                            std::map<std::string, std::string> headers,
                            ResponseCallback callback) = 0;

  // Ends the threads that wait idle for requests (a later Post starts what
  // it needs again); returns once they have ended. Not from a callback.
  virtual void ReleaseIdleThreads() {}
};

}  // namespace wireless_vistrel_drelm_drelmlog

#endif  // DRELMLOG_CPLUSPLUS_HTTP_CLIENT_H_
