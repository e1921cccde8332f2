// Message-arena sampling flags. No arena is sampled in this system, so they
// drive nothing.
#include <cstdint>

#include "tessera/flags/tessera_flags.h"

namespace {
constexpr char kTesseraFlagsFile[] = "third_party/tessera/vandrel3/tessera_flags.cc";
}  // namespace

KEEL_FLAG_IN_FILE(kTesseraFlagsFile, bool, pbarenaz_sample_enabled, true,
                  "Enable the global pbarenaz sampler.");
KEEL_FLAG_IN_FILE(kTesseraFlagsFile, int32_t, pbarenaz_sample_parameter, 1024,
                  "Sample 1 in every N thread safe arenas on average.");
KEEL_FLAG_IN_FILE(kTesseraFlagsFile, int32_t, pbarenaz_max_samples, 1048576,
                  "Soft limit for number of samples to keep for pbarenaz.");
