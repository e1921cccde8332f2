// Where the upload transports get their HTTP clients: each new transport's
// uploader posts through a client made by NewHttpClient. The process makes
// the production client, a YarlHttpClient (its own network manager with up to 20
// worker threads, yarl_http_client.h); a test may install a factory of its own (a
// scripted, in-process client) for the transports made while it is
// installed, which is how tests reach the transports that the recorder's
// exports create.
//
// Thread-safe: NewHttpClient and SetHttpClientFactoryForTesting may run on
// any thread; the factory runs under no lock of this file's.
#ifndef DRELMLOG_CPLUSPLUS_HTTP_CLIENT_FACTORY_H_
#define DRELMLOG_CPLUSPLUS_HTTP_CLIENT_FACTORY_H_

#include <functional>
#include <memory>

#include "drelmlog/cplusplus/http_client.h"

namespace wireless_vistrel_drelm_drelmlog {

using HttpClientFactory = std::function<std::unique_ptr<HttpClient>()>;

// A new client for one uploader, owned by the caller: from the installed
// test factory when there is one, else the production client.
std::unique_ptr<HttpClient> NewHttpClient();

// Installs `factory` for every later NewHttpClient; an empty factory
// restores the production client. Returns the factory it replaced (empty
// when none was installed).
HttpClientFactory SetHttpClientFactoryForTesting(HttpClientFactory factory);

}  // namespace wireless_vistrel_drelm_drelmlog

#endif  // DRELMLOG_CPLUSPLUS_HTTP_CLIENT_FACTORY_H_
