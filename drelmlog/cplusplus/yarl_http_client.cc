/*
 * Turns one HttpClient post into a request of the networking base and its outcome into a status or
 * an HttpResponse. Post hands the network manager a wrapper around the caller's callback; when the
 * request ends, the wrapper sends failures through FailureStatus and everything else through
 * MakeHttpResponse. The text helpers build the error message and blank out credential values in
 * header lines on the way. The only state is the manager, which the destructor winds down before
 * letting it go.
 */
#include "drelmlog/cplusplus/yarl_http_client.h"

// GCC 12 reports a false overflow in the reference counting of a referent
// reached through a base class at an offset (the null path it imagines is
// checked before).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#endif

#include <memory>
#include <utility>

#include "keel/status/status.h"
#include "keel/strings/substitute.h"
#include "url/url_record.h"
#include "yarl/base/allocator.h"
#include "yarl/base/cescape.h"
#include "yarl/net/windows/windowsnetworkmanager.h"

namespace wireless_vistrel_drelm_drelmlog {
namespace {

constexpr yarl::base::AllocationKind kManagerAllocationKind = 2;

// The codes are read as failure codes here, so call this only for a response of type kFailure; in
// an HTTP reply the same field holds the HTTP status.
keel::Status FailureStatus(const yarl::net::ResponseInfo& info) {
  const std::string message = ResponseInfoToString(info);
  switch (info.code) {
    case yarl::net::kCancelled:
      return keel::CancelledError(message);
    case yarl::net::kTransferFailed:
      return keel::InternalError(message);
    default:
      return keel::UnknownError(message);
  }
}

// Headers whose values are credentials.
bool IsCredentialHeader(std::string_view name) {
  // Names must match in full, with ASCII letters compared in lower case: "Cookie" matches,
  // "Cookie2" does not. Comparing lengths first also keeps credential[i] in range.
  for (std::string_view credential :
       {"authorization", "proxy-authorization", "cookie", "set-cookie"}) {
    if (name.size() != credential.size()) continue;
    bool same = true;
    for (size_t i = 0; i < name.size() && same; ++i) {
      char c = name[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == credential[i];
    }
    if (same) return true;
  }
  return false;
}

}  // namespace

std::string RedactedHeaderLine(const std::string& line) {
  const size_t colon = line.find(':');
  // A line without a colon has no name to judge and is returned whole. The temporary from substr
  // lives until the condition is evaluated, so the string_view made from it stays valid.
  if (colon == std::string::npos || !IsCredentialHeader(line.substr(0, colon))) return line;
  return line.substr(0, colon + 1) + " <redacted>";
}

std::string QuoteAndEscape(std::string_view text) {
  return "\"" + yarl::base::CEscapeText(text) + "\"";
}

std::string ResponseInfoToString(const yarl::net::ResponseInfo& info) {
  std::string lines;
  if (info.headers) {
    for (const std::string& line : info.headers->lines)
      lines += "\n\t\t" + RedactedHeaderLine(line);
  }
  return keel::Substitute("ResponseInfo[id: $0, type: $1, code: $2, description: $3, headers: $4]",
                          info.id, info.type, info.code, QuoteAndEscape(info.description), lines);
}

HttpResponse MakeHttpResponse(int32_t status_code, std::string body,
                              const yarl::net::SharedHeaders* headers) {
  HttpResponse response;
  response.status_code = status_code;
  response.body = std::move(body);
  if (headers == nullptr) return response;
  for (size_t index = 0; index < headers->lines.size(); ++index) {
    const std::string& line = headers->lines[index];
    const size_t colon = line.find(':');
    if (colon != std::string::npos) {
      // Only the first colon splits, so "Two: a:b" gives " a:b" with its blank kept. A repeated
      // name overwrites the earlier value.
      response.headers[line.substr(0, colon)] = line.substr(colon + 1);
    } else if (index == 0 && line.size() > 4 && line.compare(0, 5, "HTTP/") == 0) {
      // The status line: "HTTP/1.1 201 Created".
      const size_t code_start = line.find(' ');
      const size_t reason_start =
          code_start == std::string::npos ? std::string::npos : line.find(' ', code_start + 1);
      // In "HTTP/1.1 201 Created" the blanks are at 8 and 12, so the reason starts at 13. Without
      // a second blank the reason stays empty.
      if (reason_start != std::string::npos) response.reason = line.substr(reason_start + 1);
    } else {
      response.unparsed_headers.push_back(line);
    }
  }
  return response;
}

YarlHttpClient::YarlHttpClient()
    : YarlHttpClient(yarl::net::WindowsNetworkManager::Create(
          yarl::base::AllocationManager::GetInstance()->GetDefaultAllocatorForKind(
              kManagerAllocationKind))) {}

YarlHttpClient::YarlHttpClient(
    yarl::base::ReferentPtr<yarl::net::AbstractNetworkManager> network_manager)
    : network_manager_(std::move(network_manager)) {}

// Cancelling comes first, so that requests still running end as cancelled rather than being waited
// for until their replies come.
YarlHttpClient::~YarlHttpClient() {
  network_manager_->CancelAllRequests();
  network_manager_->Shutdown();
  network_manager_.Reset();
}

void YarlHttpClient::ReleaseIdleThreads() { network_manager_->ReleaseIdleThreads(); }

HttpClient::CancelHandle YarlHttpClient::Post(std::string url, std::string body,
                                              std::map<std::string, std::string> headers,
                                              ResponseCallback callback) {
  yarl::net::RequestInfo info;
  info.method = yarl::net::kMethodPost;
  info.headers = std::move(headers);
  info.body = std::move(body);
  url::UrlRecord record(url);
  // Copies of on_response share this one callback object, which lives until the last copy is gone.
  auto owned = std::make_shared<ResponseCallback>(std::move(callback));
  yarl::net::ResponseCallback on_response = [owned](std::string data,
                                                    const yarl::net::ResponseInfo& response) {
    // The type must be tested before the code is used, since code 2 of a failure and status 503 of
    // a reply share one field.
    if (response.type == yarl::net::kFailure) {
      (*owned)(FailureStatus(response));
      return;
    }
    (*owned)(MakeHttpResponse(response.code, std::move(data), response.headers.Get()));
  };
  const uint32_t id =
      network_manager_->Send(std::move(record), std::move(info), std::move(on_response));
  yarl::base::WeakReferentPtr<yarl::net::AbstractNetworkManager> manager(network_manager_);
  return [manager, id] {
    if (auto live = manager.Acquire()) live->CancelRequest(id);
  };
}

}  // namespace wireless_vistrel_drelm_drelmlog
