// wireless_vistrel_drelm_drelmlog::YarlHttpClient: the uploader's HttpClient
// over the networking base. It owns a Windows network manager of its own
// (one session, up to 20 worker threads, the connection cache), turns each Post
// into one POST request of the network interface and turns the reply back
// into an HttpResponse, or into an error status when no HTTP reply came:
// CANCELLED for a cancelled request, INTERNAL for a failed transfer
// (refused, reset, timed out, TLS failure, a request refused as unsafe),
// UNKNOWN otherwise, each with the ResponseInfoToString text as message.
//
// Every HTTP reply is an HttpResponse, 4xx and 5xx included; a request the
// network layer fails on purpose (its "simulate_failures" setting) comes back
// as status 400 with no body.
//
// The manager's worker threads start when requests come and end when idle
// (yarl/net/windows/windowsnetworkmanager.h).
//
// Lifecycle: the manager lives exactly as long as the client. The destructor
// cancels every request in flight (their callbacks see CANCELLED, on the
// destroying thread or a worker) and returns after all of them ended.
//
// Thread-safety: Post may be called from several threads at once; the
// client has no lock of its own. Callbacks run on a worker thread, on the
// posting thread when the request ends at once, or on the destroying thread;
// they must not destroy the client.
#ifndef DRELMLOG_CPLUSPLUS_YARL_HTTP_CLIENT_H_
#define DRELMLOG_CPLUSPLUS_YARL_HTTP_CLIENT_H_

#include <map>
#include <string>
#include <string_view>

#include "drelmlog/cplusplus/http_client.h"
#include "yarl/base/weakreferent.h"
#include "yarl/net/abstractnetworkmanager.h"
#include "yarl/net/network_interface.h"

namespace wireless_vistrel_drelm_drelmlog {

class YarlHttpClient : public HttpClient {
 public:
  // Creates the client's Windows network manager with the networking base's
  // default allocator of allocation kind 2.
  YarlHttpClient();
  // Uses `network_manager` (held by this client alone from now on); for
  // tests that configure a manager first.
  explicit YarlHttpClient(
      yarl::base::ReferentPtr<yarl::net::AbstractNetworkManager> network_manager);
  ~YarlHttpClient() override;
  YarlHttpClient(const YarlHttpClient&) = delete;
  YarlHttpClient& operator=(const YarlHttpClient&) = delete;

  // See HttpClient. The cancel handle keeps only a weak reference to the
  // manager, so it may outlive the client.
  CancelHandle Post(std::string url, std::string body, std::map<std::string, std::string> headers,
                    ResponseCallback callback) override;
  // Ends the manager's idle worker threads.
  void ReleaseIdleThreads() override;

 private:
  yarl::base::ReferentPtr<yarl::net::AbstractNetworkManager> network_manager_;
};

// "ResponseInfo[id: <id>, type: <type>, code: <code>, description:
// <QuoteAndEscape(description)>, headers: <each line after "\n\t\t">]",
// the values of credential headers redacted (RedactedHeaderLine).
std::string ResponseInfoToString(const yarl::net::ResponseInfo& info);

// `line` ("Name: value"), with the value of an Authorization,
// Proxy-Authorization, Cookie or Set-Cookie header (any case) replaced by
// " <redacted>".
std::string RedactedHeaderLine(const std::string& line);

// A double quote, the text escaped by yarl::base::CEscapeText, a double
// quote.
std::string QuoteAndEscape(std::string_view text);

// The HttpResponse of an HTTP reply: the code, the body, and the raw header
// lines split into parsed and unparsed headers (see HttpResponse).
HttpResponse MakeHttpResponse(int32_t status_code, std::string body,
                              const yarl::net::SharedHeaders* headers);

}  // namespace wireless_vistrel_drelm_drelmlog

#endif  // DRELMLOG_CPLUSPLUS_YARL_HTTP_CLIENT_H_
