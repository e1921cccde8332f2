// Stable 64-bit fingerprints of byte strings.
//
// Unlike keel::Hash, these values are the same in every process and every
// build, so they may be stored and sent: the upload client keys its stored
// log contexts by Fingerprint64, and the distribution sketches apply
// LegacyFingerprint64 to 8-byte values. Their output must never change.
// Pure functions: thread-safe, no allocation.
#ifndef KEEL_HASH_FINGERPRINT_H_
#define KEEL_HASH_FINGERPRINT_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace keel {

// The portable 64-bit fingerprint of `n` bytes at `data`.
uint64_t Fingerprint64(const char* data, size_t n);
inline uint64_t Fingerprint64(std::string_view s) { return Fingerprint64(s.data(), s.size()); }

// The older stable fingerprint; never returns 0 or 1.
uint64_t LegacyFingerprint64(const char* data, size_t n);
inline uint64_t LegacyFingerprint64(std::string_view s) {
  return LegacyFingerprint64(s.data(), s.size());
}

}  // namespace keel

#endif  // KEEL_HASH_FINGERPRINT_H_
