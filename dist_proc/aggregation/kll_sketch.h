// The core of the KLL quantile sketch: a hierarchy of levels ("compactors")
// where an item on level h stands for 2^h input values, and a sampler that
// stands for the lowest levels once they would be too small to keep.
//
// Level h of L levels holds up to cap(h) = ceil(k * (2/3)^(L-1-h)) items (the
// top level k); a capacity below 3 counts as 0. When the items on all levels
// reach the total capacity, full levels are compacted: sorted, and every
// other item (which half is one random bit) moves up a level while the rest
// are dropped. Once a new level would leave the lowest kept level a capacity
// of 2 or less, the sampler takes that level over instead; each later such
// level doubles the sampler, which hands one item per `capacity` values to
// the first level it does not cover.
//
// The public object is KLLQuantile (kll_quantile.h); this core knows nothing
// of min, max or the value count. No internal locking: one thread at a time,
// and the random source is used without a lock.
#ifndef DIST_PROC_AGGREGATION_KLL_SKETCH_H_
#define DIST_PROC_AGGREGATION_KLL_SKETCH_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "dist_proc/aggregation/kll_quantile_options.h"
#include "dist_proc/aggregation/ops.h"
#include "keel/random/bit_gen_ref.h"
#include "keel/random/randen_engine.h"
#include "keel/status/status.h"
#include "keel/status/statusor.h"

namespace dist_proc::aggregation::internal {

// The smallest k a sketch accepts.
inline constexpr int32_t kMinK = 3;
// The sampler's capacity is a power of two that never passes 2^62.
inline constexpr int32_t kMaxSamplerLogCapacity = 62;
// A saved state's sampler reaches 2^30 at most (the growth target of a
// merge is a 32-bit number); a merge of a state never grows a sampler past
// it, so that what it leaves can be saved and merged again.
inline constexpr int32_t kMaxSavedLogCapacity = 30;

// k from the aimed-at rank error and failure probability: the power of two
// nearest to inv_eps * sqrt(log2(inv_delta)) on a logarithmic scale, as a
// 32-bit signed number (2^31 reads negative, 2^32 and above read 0). Fails
// with INVALID_ARGUMENT for inv_eps < 1, inv_delta < 2 or a k below 3.
keel::StatusOr<int32_t> ComputeK(int64_t inv_eps, int64_t inv_delta);

// (2/3)^n in double precision by repeated squaring; n >= 0.
double TwoThirdsPower(int n);

// ceil(k * (2/3)^depth) as a 32-bit integer; a negative depth counts as 0.
int32_t CapacityAtDepth(int32_t k, int depth);

// A uniform draw from [0, m), m >= 1, from 64-bit words of `gen`: a mask for
// a power of two, else the high half of word * m with rejection of the
// biased low range. Consumes one word unless a rejection needs more.
uint64_t UniformBelow(keel::BitGenRef& gen, uint64_t m);

template <typename T, typename OpsT>
class KLLSketch;

template <typename T, typename OpsT>
class KLLSampler {
 public:
  KLLSampler(KLLSketch<T, OpsT>* sketch, const OpsT& ops) : sketch_(sketch), ops_(ops) {}
  KLLSampler(const KLLSampler&) = delete;
  KLLSampler& operator=(const KLLSampler&) = delete;

  // Takes one value: each of the values seen since the last full sample is
  // the candidate with equal probability; a full sample goes to the sketch.
  void Add(const T& item);
  // Takes n copies of a value (n <= 0: nothing).
  void AddWithWeight(const T& item, int64_t n);

  const T& sampled_item() const { return sampled_item_; }
  int64_t sampled_weight() const { return sampled_weight_; }
  int64_t capacity() const { return capacity_; }
  int32_t log_capacity() const { return log_capacity_; }

 private:
  friend class KLLSketch<T, OpsT>;

  T sampled_item_{};
  // Between calls 0 <= sampled_weight_ < capacity_.
  int64_t sampled_weight_ = 0;
  int64_t capacity_ = 2;
  int32_t log_capacity_ = 1;
  KLLSketch<T, OpsT>* sketch_;
  OpsT ops_;
};

template <typename T, typename OpsT>
class KLLSketch {
 public:
  using Level = std::vector<T>;
  using Sampler = KLLSampler<T, OpsT>;

  // A new empty core from `options` (k 0: from inv_eps and inv_delta; k 1 or
  // 2, or a k that ComputeK refuses: INVALID_ARGUMENT).
  static keel::StatusOr<std::unique_ptr<KLLSketch>> Create(const KLLQuantileOptions& options,
                                                           const OpsT& ops);

  KLLSketch(const KLLSketch&) = delete;
  KLLSketch& operator=(const KLLSketch&) = delete;
  ~KLLSketch();

  // Back to one empty level without a sampler; k, inv_eps and the random
  // source stay.
  void Reset();

  // One value (to the sampler once one exists, else to level 0).
  void Add(const T& item);
  // `weight` copies of a value, placed by the binary digits of the weight
  // above what the sampler takes; weight < 1 does nothing.
  void AddWithWeight(const T& item, int64_t weight);

  // Folds another live core into this one; `other` is left unchanged (it may
  // be this core itself).
  void MergeFrom(const KLLSketch& other);

  // Folds levels read from a saved state: takes the smaller k and inv_eps
  // when the state has two levels or more, appends each level's items and
  // compresses. INVALID_ARGUMENT for inv_eps < 1 or k < 3 before any change.
  keel::Status MergeFromState(int64_t other_inv_eps, int32_t other_k,
                              const std::vector<Level>& levels);

  // The whole merge of a saved state: the sampler grown to at least
  // 2^log_capacity and given the sampled item (when log_capacity > 0), then
  // MergeFromState. All or nothing: it runs on a copy that replaces this
  // core only on success, so a state that would need a sampler beyond 2^30
  // (or beyond this core's own, when larger; INVALID_ARGUMENT) changes
  // nothing. Requires 0 <= log_capacity <= 30 and
  // 0 <= sampled_weight < 2^log_capacity.
  keel::Status MergeSavedState(int32_t log_capacity, const T& sampled_item, int64_t sampled_weight,
                               int64_t other_inv_eps, int32_t other_k,
                               const std::vector<Level>& levels);

  // Sorts every level ascending in place (for saving).
  void SortLevels();

  const std::vector<Level>& compactors() const { return compactors_; }
  int64_t inv_eps() const { return inv_eps_; }
  int32_t k() const { return k_; }
  bool use_diff_encoding() const { return use_diff_encoding_; }
  int32_t total_capacity() const { return total_capacity_; }
  int32_t num_items() const { return num_items_; }
  int64_t item_bytes() const { return item_bytes_; }
  const Sampler* sampler() const { return sampler_.get(); }
  const OpsT& ops() const { return ops_; }
  // The capacity of level h with the current number of levels (0 when it is
  // below 3).
  int32_t LevelCapacity(int h) const;
  // The reserved storage of the level list, of every level and of the
  // sorting scratch space, the item bytes and the sampler (the core object
  // itself is not counted).
  int64_t HeldBytes() const;

 private:
  friend class KLLSampler<T, OpsT>;

  KLLSketch(int64_t inv_eps, int32_t k, bool use_diff_encoding, const OpsT& ops,
            keel::BitGenRef random, std::unique_ptr<keel::BitGen> owned_generator);
  // A copy of `other`'s state that shares its random source.
  struct CopyTag {};
  KLLSketch(const KLLSketch& other, CopyTag);
  // Takes the state of `scratch` (a copy of this core); keeps the random
  // source.
  void CommitFrom(KLLSketch& scratch);

  void AddLevel();
  void GrowSampler();
  void CompactLevel(size_t h);
  void Compact(size_t h);
  void Compress();
  void MergeLevels(const std::vector<Level>& levels);
  void DestroyItems();
  // Sorts one level ascending.
  void SortLevel(Level& level);

  std::vector<Level> compactors_;
  int64_t inv_eps_;
  int32_t k_;
  bool use_diff_encoding_;
  int32_t total_capacity_ = 0;
  int32_t num_items_ = 0;
  int64_t item_bytes_ = 0;
  // Set when the sampler would have had to grow past 2^max_log_capacity_;
  // growth stops and a merge running on a copy is refused.
  bool sampler_overflow_ = false;
  int32_t max_log_capacity_ = kMaxSamplerLogCapacity;
  OpsT ops_;
  // Declared before random_, which may refer to it.
  std::unique_ptr<keel::BitGen> owned_generator_;
  keel::BitGenRef random_;
  std::unique_ptr<Sampler> sampler_;
  // Scratch space of SortLevel, kept between compactions.
  static constexpr size_t kMaxMergedRuns = 16;
  std::vector<size_t> run_starts_;
  Level merge_buffer_;
};

}  // namespace dist_proc::aggregation::internal

#endif  // DIST_PROC_AGGREGATION_KLL_SKETCH_H_
