/*
 * Hands out HTTP clients from an installed factory, or a YarlHttpClient when none is set, with a
 * mutex guarding the factory.
 */
#include "drelmlog/cplusplus/http_client_factory.h"

#include <utility>

#include "drelmlog/cplusplus/yarl_http_client.h"
#include "keel/base/const_init.h"
#include "keel/base/thread_annotations.h"
#include "keel/synchronization/mutex.h"

namespace wireless_vistrel_drelm_drelmlog {
namespace {

keel::Mutex factory_mutex(keel::kConstInit);
HttpClientFactory& InstalledFactory() KEEL_EXCLUSIVE_LOCKS_REQUIRED(factory_mutex) {
  static auto* factory = new HttpClientFactory;
  return *factory;
}

}  // namespace

std::unique_ptr<HttpClient> NewHttpClient() {
  HttpClientFactory factory;
  {
    // The factory is copied under the lock but called after its release, so it may use these
    // functions without deadlock.
    keel::MutexLock lock(&factory_mutex);
    factory = InstalledFactory();
  }
  if (factory) return factory();
  return std::make_unique<YarlHttpClient>();
}

// Returns the previous factory, so a test can put it back.
HttpClientFactory SetHttpClientFactoryForTesting(HttpClientFactory factory) {
  keel::MutexLock lock(&factory_mutex);
  std::swap(InstalledFactory(), factory);
  return factory;
}

}  // namespace wireless_vistrel_drelm_drelmlog
