#include "drelmlog/cplusplus/http_client_factory.h"

#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace wireless_vistrel_drelm_drelmlog {
namespace {

// Stands in for the production client until the network bridge is built
// into this library: every post fails at once without an HTTP reply, so the
// events stay stored and nothing is sent anywhere.
class NoNetworkHttpClient : public HttpClient {
 public:
  CancelHandle Post(std::string /*url*/, std::string /*body*/,
                    std::map<std::string, std::string> /*headers*/,
                    ResponseCallback callback) override {
    callback(keel::UnavailableError("No HTTP client is built into this library"));
    return [] {};
  }
};

std::mutex factory_mutex;
HttpClientFactory& InstalledFactory() {
  static auto* factory = new HttpClientFactory;
  return *factory;
}

}  // namespace

std::unique_ptr<HttpClient> NewHttpClient() {
  HttpClientFactory factory;
  {
    std::lock_guard<std::mutex> lock(factory_mutex);
    factory = InstalledFactory();
  }
  if (factory) return factory();
  return std::make_unique<NoNetworkHttpClient>();
}

HttpClientFactory SetHttpClientFactoryForTesting(HttpClientFactory factory) {
  std::lock_guard<std::mutex> lock(factory_mutex);
  std::swap(InstalledFactory(), factory);
  return factory;
}

}  // namespace wireless_vistrel_drelm_drelmlog
