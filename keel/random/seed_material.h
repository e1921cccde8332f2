// Seed material from the operating system's cryptographic random source.
#ifndef KEEL_RANDOM_SEED_MATERIAL_H_
#define KEEL_RANDOM_SEED_MATERIAL_H_

#include <cstdint>
#include <span>

namespace keel::random_internal {

// Fills values from the system source: a null span fails, an empty one
// succeeds at once. Interrupted reads are retried and /dev/urandom stands in
// when getrandom fails. When no source can be opened, writes the raw ERROR
// line "Failed to open crypto provider." and fails.
bool ReadSeedMaterialFromOSEntropy(std::span<uint32_t> values);

}  // namespace keel::random_internal

#endif  // KEEL_RANDOM_SEED_MATERIAL_H_
