#include "drelmlog/cplusplus/http_client_factory.h"

#include <mutex>
#include <utility>

#include "drelmlog/cplusplus/yarl_http_client.h"

namespace wireless_vistrel_drelm_drelmlog {
namespace {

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
  return std::make_unique<YarlHttpClient>();
}

HttpClientFactory SetHttpClientFactoryForTesting(HttpClientFactory factory) {
  std::lock_guard<std::mutex> lock(factory_mutex);
  std::swap(InstalledFactory(), factory);
  return factory;
}

}  // namespace wireless_vistrel_drelm_drelmlog
