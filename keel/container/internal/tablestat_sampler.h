// The process-wide table sampler and its three settings.
//
// No table of this system is ever sampled: the settings are stored (and
// the global sampler is created with its soft limit) but no table reads
// them. The setters are what the flag callbacks call when the flags
// `tablestat_sample_enabled`, `tablestat_sample_parameter` and
// `tablestat_max_samples` are installed or changed.
//
// Thread-safe: the settings are atomics, the sampler is created once.
#ifndef KEEL_CONTAINER_INTERNAL_TABLESTAT_SAMPLER_H_
#define KEEL_CONTAINER_INTERNAL_TABLESTAT_SAMPLER_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace keel::container_internal {

inline constexpr bool kTablestatSampleEnabledDefault = true;
inline constexpr int64_t kTablestatSampleParameterDefault = 1024;
inline constexpr int64_t kTablestatMaxSamplesDefault = 1048576;

// One sampled table's record. Only the sampler's sentinel exists.
struct TablestatInfo {
  std::mutex init_mu;
  TablestatInfo* next = nullptr;
  TablestatInfo* dead = nullptr;
};

class TablestatSampler {
 public:
  using DisposeCallback = void (*)(const TablestatInfo&);

  TablestatSampler();
  TablestatSampler(const TablestatSampler&) = delete;
  TablestatSampler& operator=(const TablestatSampler&) = delete;

  // The one global sampler, created on first use.
  static TablestatSampler& Global();

  void SetMaxSamples(size_t max) { max_samples_.store(max, std::memory_order_release); }
  size_t GetMaxSamples() const { return max_samples_.load(std::memory_order_acquire); }
  int64_t dropped_samples() const { return dropped_samples_.load(std::memory_order_relaxed); }
  int64_t size_estimate() const { return size_estimate_.load(std::memory_order_relaxed); }
  const TablestatInfo* head() const { return all_.load(std::memory_order_acquire); }
  const TablestatInfo& graveyard() const { return graveyard_; }

 private:
  std::atomic<int64_t> dropped_samples_{0};
  std::atomic<int64_t> size_estimate_{0};
  std::atomic<size_t> max_samples_{kTablestatMaxSamplesDefault};
  std::atomic<TablestatInfo*> all_{nullptr};
  std::atomic<DisposeCallback> dispose_{nullptr};
  // The sentinel of the list of retired records; links to itself.
  TablestatInfo graveyard_;
};

// The flag callbacks. Refused values leave the setting unchanged and
// write an ERROR raw-log line.
void SetTablestatSampleEnabled(bool enabled);
void SetTablestatSampleParameter(int64_t rate);
void SetTablestatMaxSamples(int64_t max);

bool TablestatSampleEnabled();
int64_t TablestatSampleParameter();

}  // namespace keel::container_internal

#endif  // KEEL_CONTAINER_INTERNAL_TABLESTAT_SAMPLER_H_
