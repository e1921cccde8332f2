// Table-sampling flags; their callbacks configure the global table sampler.
#include <cstdint>

#include "keel/container/internal/tablestat_sampler.h"
#include "keel/flags/catalogue/catalogue.h"

namespace {

constexpr char kTablestatFlagsFile[] = "third_party/keel/vandrel/tablestat_flags.cc";

// Like the two callbacks below, it re-reads just its own flag, so the three settings can be
// changed independently and in any order.
void UpdateSampleEnabled() {
  keel::container_internal::SetTablestatSampleEnabled(
      keel::GetFlag(FLAGS_tablestat_sample_enabled));
}

void UpdateSampleParameter() {
  keel::container_internal::SetTablestatSampleParameter(
      keel::GetFlag(FLAGS_tablestat_sample_parameter));
}

// Widens the int32 flag to the int64 passed to the sampler, which loses no value.
void UpdateMaxSamples() {
  keel::container_internal::SetTablestatMaxSamples(
      static_cast<int64_t>(keel::GetFlag(FLAGS_tablestat_max_samples)));
}

}  // namespace

KEEL_FLAG_IN_FILE(kTablestatFlagsFile, bool, tablestat_sample_enabled, true,
                  "Enable the global tablestat sampler.")
    .OnUpdate(UpdateSampleEnabled);
// With 1024, a program creating 10240 tables gets about ten sampled.
KEEL_FLAG_IN_FILE(kTablestatFlagsFile, int32_t, tablestat_sample_parameter, 1024,
                  "Sample 1 in every N hashtables on average.")
    .OnUpdate(UpdateSampleParameter);
// The default is 1024 * 1024, and it fits easily in an int32.
KEEL_FLAG_IN_FILE(kTablestatFlagsFile, int32_t, tablestat_max_samples, 1048576,
                  "Soft limit for number of samples to keep for tablestat.")
    .OnUpdate(UpdateMaxSamples);
