#include "keel/random/random_string.h"

#include "keel/base/spinlock.h"
#include "keel/random/randen_engine.h"
#include "keel/random/uniform.h"

namespace keel {

std::string RandomStringWithGenerator(BitGenRef gen, size_t n, std::string_view alphabet) {
  if (alphabet.empty()) return std::string();
  std::string result(n, '\0');
  for (size_t i = 0; i < n; ++i) result[i] = alphabet[Uniform(gen, 0, alphabet.size())];
  return result;
}

std::string RandomString(size_t n, std::string_view alphabet) {
  // One engine for the process, never destroyed; the lock keeps concurrent
  // callers from corrupting it or drawing the same words.
  static base_internal::SpinLock lock(base_internal::SCHEDULE_KERNEL_ONLY);
  static BitGen* engine = new BitGen;
  base_internal::SpinLockHolder l(&lock);
  return RandomStringWithGenerator(*engine, n, alphabet);
}

}  // namespace keel
