/*
 * Keeps two settings in file-local atomics and the third, the sample limit, inside a
 * heap-allocated sampler that is built on first use. The two numeric setters check their value
 * before storing it; a refused value is logged and the setter returns early, so the old setting
 * stands.
 */
#include "keel/container/internal/tablestat_sampler.h"

#include "keel/base/raw_logging.h"

namespace keel::container_internal {
namespace {

// The refusal lines carry fixed line numbers, so that they read the same
// whatever moves in this file.
constexpr int kBadSampleRateLine = 266;
// The sampler test expects 266 and 283 literally in the log text, so a change here needs one
// there.
constexpr int kBadMaxSamplesLine = 283;
constexpr const char* kFile = raw_log_internal::Basename(__FILE__);

// Both are constant-initialised, so a setter that runs during static initialisation is not
// overwritten afterwards.
std::atomic<bool> g_sample_enabled{kTablestatSampleEnabledDefault};
std::atomic<int64_t> g_sample_parameter{kTablestatSampleParameterDefault};

}  // namespace

TablestatSampler::TablestatSampler() {
  std::lock_guard<std::mutex> lock(graveyard_.init_mu);
  graveyard_.dead = &graveyard_;
}

TablestatSampler& TablestatSampler::Global() {
  // Never destroyed: tables may outlive static destructors.
  static TablestatSampler* sampler = new TablestatSampler();
  return *sampler;
}

void SetTablestatSampleEnabled(bool enabled) {
  g_sample_enabled.store(enabled, std::memory_order_release);
}

void SetTablestatSampleParameter(int64_t rate) {
  if (rate < 1) {
    raw_log_internal::RawLog(LogSeverity::kError, kFile, kBadSampleRateLine,
                             "Invalid tablestat sample rate: %lld", static_cast<long long>(rate));
    return;
  }
  g_sample_parameter.store(rate, std::memory_order_release);
}

void SetTablestatMaxSamples(int64_t max) {
  if (max == 0) {
    raw_log_internal::RawLog(LogSeverity::kError, kFile, kBadMaxSamplesLine,
                             "Invalid tablestat max samples: 0");
    return;
  }
  // An accepted call may be what creates the sampler; a refused 0 returns before touching it.
  TablestatSampler::Global().SetMaxSamples(static_cast<size_t>(max));
}

bool TablestatSampleEnabled() { return g_sample_enabled.load(std::memory_order_acquire); }

int64_t TablestatSampleParameter() { return g_sample_parameter.load(std::memory_order_acquire); }

}  // namespace keel::container_internal
