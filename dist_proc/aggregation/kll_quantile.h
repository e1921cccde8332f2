// KLLQuantile: the quantile sketch of the system. It keeps a bounded,
// randomly thinned set of the values it was given (each kept item standing
// for a power-of-two number of them, kll_sketch.h) together with the exact
// minimum, maximum and count, and saves itself as an AggregatorStateProto of
// type KLL_QUANTILES with the kll_quantiles_state extension (the layout is
// in doc/kll_sketch_state.md). The sketch has no quantile query: it is
// built, merged and saved, and the receiver of the saved state evaluates it.
//
// A merge either fails before anything changes or applies completely.
// Saving sorts the levels in place and changes nothing else.
//
// No internal locking: one thread at a time, saving included.
#ifndef DIST_PROC_AGGREGATION_KLL_QUANTILE_H_
#define DIST_PROC_AGGREGATION_KLL_QUANTILE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dist_proc/aggregation/aggregator.h"
#include "dist_proc/aggregation/kll_quantile_options.h"
#include "dist_proc/aggregation/kll_sketch.h"
#include "dist_proc/aggregation/ops.h"
#include "keel/status/status.h"
#include "keel/status/statusor.h"
#include "protos/dist_proc/aggregation/proto/aggregator.pb.h"

namespace dist_proc::aggregation {

template <typename T, typename OpsT = DefaultOps<T>>
class KLLQuantile final : public WeightedAggregator<T, int, EmptyResult, KLLQuantile<T, OpsT>> {
 public:
  using Sketch = internal::KLLSketch<T, OpsT>;

  // A new empty sketch, owned by the caller. INVALID_ARGUMENT when the
  // operations cannot copy or compare values, for k < 0, k 1 or 2, or when k
  // is 0 and ComputeK refuses inv_eps and inv_delta.
  static keel::StatusOr<std::unique_ptr<KLLQuantile>> Create(const KLLQuantileOptions& options,
                                                             const OpsT& ops = OpsT());

  KLLQuantile(const KLLQuantile&) = delete;
  KLLQuantile& operator=(const KLLQuantile&) = delete;

  // Empty again; k and inv_eps (possibly lowered by merges) stay.
  void Reset() override;

  // Folds a saved state in. Refused before any change (INVALID_ARGUMENT
  // unless said otherwise): another value type; not a KLL state; a negative
  // count, or one that would overflow this sketch's; inv_eps < 1; k < 3;
  // min or max missing or unreadable (INTERNAL); unreadable levels or
  // sampled item (INTERNAL); a sampler that no sketch can have (log capacity
  // outside 0 to 30, sampled weight outside 0 to 2^log_capacity - 1) or that
  // the merge would have to grow past 2^62. A state of count 0 changes
  // nothing.
  keel::Status MergeFromProtoWithStatus(const AggregatorStateProto& state) override;
  // The boolean form: logs the status at ERROR after "Error merging from
  // proto: ".
  bool MergeFromProto(const AggregatorStateProto& state) override;

  // Writes the whole state (aggregator_state is cleared first). Fails only
  // for a null target: INVALID_ARGUMENT "aggregator_state is nullptr".
  keel::Status SerializeToProtoWithStatus(AggregatorStateProto* aggregator_state) override;
  // The boolean form: logs after "Error serializing to proto: ".
  bool SerializeToProto(AggregatorStateProto* aggregator_state) override;

  // The object with its core, the reserved storage of the levels, the item
  // bytes and the sampler.
  int64_t MemoryUsage() const override;

  // Always true.
  bool Add(const T& value) override;
  // Always true; weight <= 0 changes nothing.
  bool AddWeighted(const T& value, int weight) override;

  // Folds another sketch in (it may be this one). INVALID_ARGUMENT for
  // another value type, before any change.
  keel::Status MergeFromAggregatorWithStatus(const KLLQuantile& other) override;
  // The boolean form: logs after "Error merging from aggregator: ".
  bool MergeFromAggregator(const KLLQuantile& other) override;

  // No field set.
  AggregatorStatsProto GetStats() override;
  std::unique_ptr<AggregatorResultIterator<T>> CreateResultIterator() override;
  // One process-wide empty result, never freed.
  const EmptyResult& Result() override;

  int64_t num_values() const { return num_values_; }
  // Meaningful only while num_values() > 0.
  const T& min() const { return min_; }
  const T& max() const { return max_; }
  int32_t value_type() const { return value_type_; }
  const Sketch& sketch() const { return *sketch_; }

 private:
  KLLQuantile(const OpsT& ops, std::unique_ptr<Sketch> sketch);
  void UpdateRange(const T& low, const T& high, int64_t count);
  // Appends a sorted level's items: each as its encoding, or (diff_encoded)
  // each after the first as the difference to its predecessor.
  void AppendLevel(const std::vector<T>& level, bool diff_encoded, std::string* out) const;

  OpsT ops_;
  T min_{};
  T max_{};
  int64_t num_values_ = 0;
  int32_t value_type_ = 0;
  std::unique_ptr<Sketch> sketch_;
};

// The options of a new sketch for a saved state: {inv_eps and k of the state,
// inv_delta 100000, no diff encoding, no random source}. INVALID_ARGUMENT
// "Aggregator is of type <name>; expected KLL_QUANTILES" for another type,
// or "AggregatorStateProto missing kll_quantiles_state extension".
keel::StatusOr<KLLQuantileOptions> KLLQuantileOptionsFromProto(const AggregatorStateProto& state);

namespace internal {

// Reads a saved state into the given outputs (left to the implementation on
// failure). A state of count 0 is OK with nothing read. The failures and
// their texts are those MergeFromProtoWithStatus lists.
template <typename T, typename OpsT>
keel::Status ParseKllQuantilesState(const AggregatorStateProto& state, const OpsT& ops,
                                    int64_t* inv_eps, T* min, T* max, int32_t* k,
                                    std::vector<std::vector<T>>* compactors, T* sampled_item,
                                    int64_t* sampled_weight, int32_t* log_capacity);

}  // namespace internal

extern template class KLLQuantile<int64_t>;

}  // namespace dist_proc::aggregation

#endif  // DIST_PROC_AGGREGATION_KLL_QUANTILE_H_
