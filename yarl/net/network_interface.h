// The request interface of the networking base: a client hands a URL, a
// RequestInfo and a completion callback to Send and gets a request id back;
// the callback later receives the response body and a ResponseInfo, whatever
// the outcome (completed with an HTTP status, failed, cancelled). Request ids
// are unsigned 32-bit numbers drawn from one process-wide counter; 0 never
// names a request.
//
// Outcomes are data, never exceptions or status objects: a ResponseInfo of
// type kCompleted carries an HTTP status code (or the manager's own 400 for
// a simulated failure), one of type kFailure carries kCancelled or
// kTransferFailed and a description such as "Status_ConnectFailed: 12029".
//
// Thread-safety: Send, CancelRequest and CancelAllRequests may be called on
// any thread; see the manager (abstractnetworkmanager.h) for the threads the
// callbacks run on.
#ifndef YARL_NET_NETWORK_INTERFACE_H_
#define YARL_NET_NETWORK_INTERFACE_H_

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "url/url_record.h"
#include "yarl/base/weakreferent.h"

namespace yarl::net {

// RequestInfo::method values; every other value means GET.
inline constexpr int32_t kMethodGet = 0;
inline constexpr int32_t kMethodPost = 3;
inline constexpr int32_t kMethodPut = 4;
inline constexpr int32_t kMethodDelete = 5;

// ResponseInfo::type and RequestResult::type.
inline constexpr int32_t kFailure = 0;    // ended without an HTTP status
inline constexpr int32_t kCompleted = 1;  // an HTTP status was received (or answered 400)
// ResponseInfo::code with kFailure.
inline constexpr int32_t kCancelled = 1;
inline constexpr int32_t kTransferFailed = 2;

struct RequestInfo {
  int32_t method = kMethodGet;
  // Header name to value, in byte-wise name order; names and values must
  // not hold CR, LF or NUL (such a request fails, see windowsnetworkmanager.h).
  std::map<std::string, std::string> headers;
  // Sent only for POST and PUT.
  std::string body;
};

// The raw response header lines as the platform delivered them (the status
// line first); shared between the ResponseInfo copies of one response.
class SharedHeaders : public base::Referent {
 public:
  explicit SharedHeaders(std::vector<std::string> header_lines) : lines(std::move(header_lines)) {}
  std::vector<std::string> lines;
};

struct ResponseInfo {
  uint32_t id = 0;
  int32_t type = kFailure;
  int32_t code = 0;
  std::string description;
  // Null when no header lines came back.
  base::ReferentPtr<SharedHeaders> headers;
};

// The outcome of a request, or of one step of performing it, before it
// becomes a ResponseInfo. {kCompleted, 200, ""} also means "step done".
struct RequestResult {
  int32_t type = kCompleted;
  int32_t code = 200;
  std::string description;
};

// Receives the response body (empty except for a kCompleted response whose
// body was read) and the response information.
using ResponseCallback = std::function<void(std::string data, const ResponseInfo& info)>;

class NetworkInterface {
 public:
  virtual ~NetworkInterface() = default;

  // Starts a request; returns its id, or 0 when the request ended before it
  // was registered. The callback may run before Send returns.
  virtual uint32_t Send(const url::UrlRecord& url, const RequestInfo& info,
                        ResponseCallback callback) = 0;
  // True for id 0, or when this call delivered the cancellation of a
  // registered request; false when no registered request has the id or it
  // had already finished.
  virtual bool CancelRequest(uint32_t id) = 0;
  // Cancels every registered request and every later Send; returns when no
  // request of this interface is alive.
  virtual void CancelAllRequests() = 0;
};

}  // namespace yarl::net

#endif  // YARL_NET_NETWORK_INTERFACE_H_
