/*
 * Keeps a small weighted sample of a stream and folds live or saved sketches into it. Values enter
 * through Add or AddWithWeight, land on a level or in the sampler, and move upward when Compress
 * finds the item count at or above the total capacity. CompactLevel, AddLevel and GrowSampler call
 * one another: compacting the top level adds a level, which may grow the sampler, which compacts a
 * level in turn. The item count, byte count and total capacity are shared by these steps and have
 * to change together with the levels. A new core needs Reset before its first value.
 */
#include "dist_proc/aggregation/kll_sketch.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <utility>

#include "keel/strings/str_cat.h"

namespace dist_proc::aggregation::internal {

keel::StatusOr<int32_t> ComputeK(int64_t inv_eps, int64_t inv_delta) {
  if (inv_eps <= 0) {
    return keel::InvalidArgumentError(
        keel::StrCat("Provided inv_eps:", inv_eps, " but inv_eps needs to be >= ", 1, "."));
  }
  // log2(1) is 0, which would make x 0 and its logarithm minus infinity, and lround has no usable
  // result for that. From 2 on the square root is at least 1, so x is at least inv_eps.
  if (inv_delta <= 1) {
    return keel::InvalidArgumentError(
        keel::StrCat("Provided inv_delta:", inv_delta, " but inv_delta needs to be >= ", 2, "."));
  }
  const double x =
      static_cast<double>(inv_eps) * std::sqrt(std::log2(static_cast<double>(inv_delta)));
  const int32_t n = static_cast<int32_t>(std::lround(std::log2(x)));
  // 2^n in 32-bit signed arithmetic, spelled out: a shift by 32 or more is
  // undefined, and a huge inv_eps gets here.
  int32_t k;
  if (n < 0 || n >= 32) {
    k = 0;
  } else if (n == 31) {
    k = std::numeric_limits<int32_t>::min();
  } else {
    k = int32_t{1} << n;
  }
  // Besides a plain 1 or 2 this catches the wrapped values: an exponent of 31 arrives here as a
  // negative k and a larger one as 0.
  if (k <= 2) {
    return keel::InvalidArgumentError(keel::StrCat(
        "Provided inv_eps (=", inv_eps, ") and inv_delta (=", inv_delta,
        ") resulted in too small compactor size (expected at least ", kMinK, " but obtained ", k,
        "). Please increase the size of inv_eps and/or inv_delta."));
  }
  return k;
}

// The bits of n choose which of (2/3)^1, (2/3)^2, (2/3)^4 and so on are multiplied in. For n = 5,
// binary 101, the result is (2/3) * (2/3)^4; for n = 0 the loop is skipped and the result is 1.
double TwoThirdsPower(int n) {
  double result = 1.0;
  double base = 2.0 / 3.0;
  while (n > 0) {
    if (n & 1) result *= base;
    base *= base;
    n >>= 1;
  }
  return result;
}

// Depth is counted down from the top level. With k 4096, depth 1 gives 2730.67, rounded up to
// 2731.
int32_t CapacityAtDepth(int32_t k, int depth) {
  if (depth < 0) depth = 0;
  return static_cast<int32_t>(std::ceil(static_cast<double>(k) * TwoThirdsPower(depth)));
}

uint64_t UniformBelow(keel::BitGenRef& gen, uint64_t m) {
  uint64_t word = gen();
  // m = 1 also takes this branch: the mask is 0 and so is the result, but one word has been
  // consumed all the same.
  if ((m & (m - 1)) == 0) return word & (m - 1);
  unsigned __int128 product = static_cast<unsigned __int128>(word) * m;
  uint64_t low = static_cast<uint64_t>(product);
  // The threshold is below m, so a low half of m or more is accepted without paying for the
  // division.
  if (low < m) {
    // In unsigned arithmetic 0 - m is 2^64 - m, so this is 2^64 mod m, the number of low halves to
    // reject for each result to be equally likely. For m = 3 it is 1.
    const uint64_t threshold = (0 - m) % m;
    while (low < threshold) {
      word = gen();
      product = static_cast<unsigned __int128>(word) * m;
      low = static_cast<uint64_t>(product);
    }
  }
  return static_cast<uint64_t>(product >> 64);
}

// ---------------------------------------------------------------------------
// Sampler

template <typename T, typename OpsT>
void KLLSampler<T, OpsT>::Add(const T& item) {
  // The w-th value since the last full sample replaces the candidate with probability 1/w, which
  // leaves the w values seen so far equally likely. The first one always replaces it, since a draw
  // below 1 is 0.
  const int64_t w = ++sampled_weight_;
  if (UniformBelow(sketch_->random_, static_cast<uint64_t>(w)) == 0) {
    ops_.Copy(item, &sampled_item_);
  }
  if (w >= capacity_) {
    const T full = sampled_item_;
    // w equals the capacity here, so the sketch's remainder for the sampler is 0 and its quotient
    // 1: the item goes to the level numbered log_capacity_. That call may compress and double
    // capacity_, so the weight is cleared only after it returns.
    sketch_->AddWithWeight(full, w);
    sampled_weight_ = 0;
  }
}

template <typename T, typename OpsT>
void KLLSampler<T, OpsT>::AddWithWeight(const T& item, int64_t n) {
  while (n > 0) {
    // While the weight still fits, the n copies win with probability n / (old weight + n), the
    // same outcome as n single draws. With an empty sampler that is certain.
    if (sampled_weight_ + n < capacity_) {
      sampled_weight_ += n;
      if (UniformBelow(sketch_->random_, static_cast<uint64_t>(sampled_weight_)) <
          static_cast<uint64_t>(n)) {
        ops_.Copy(item, &sampled_item_);
      }
      return;
    }
    // The copies that fill the sampler compete as rem out of capacity_, and the rest start the
    // next sample. With capacity 8, weight 5 and n = 7, rem is 3, the item wins with probability
    // 3/8, a sample of weight 8 moves on and 4 copies remain.
    const int64_t rem = capacity_ - sampled_weight_;
    if (UniformBelow(sketch_->random_, static_cast<uint64_t>(capacity_)) <
        static_cast<uint64_t>(rem)) {
      ops_.Copy(item, &sampled_item_);
    }
    sampled_weight_ = capacity_;
    const T full = sampled_item_;
    sketch_->AddWithWeight(full, capacity_);
    sampled_weight_ = 0;
    n -= rem;
  }
}

// ---------------------------------------------------------------------------
// Core

template <typename T, typename OpsT>
keel::StatusOr<std::unique_ptr<KLLSketch<T, OpsT>>> KLLSketch<T, OpsT>::Create(
    const KLLQuantileOptions& options, const OpsT& ops) {
  int32_t k = options.k;
  if (k < 0) return keel::InvalidArgumentError("k must be >= 0");
  if (k == 0) {
    keel::StatusOr<int32_t> computed = ComputeK(options.inv_eps, options.inv_delta);
    if (!computed.ok()) {
      return keel::Status(std::move(computed).status(), keel::SourceLocation::current());
    }
    k = *computed;
  } else if (k < kMinK) {
    return keel::InvalidArgumentError(
        keel::StrCat("Provided k:", k, " but k needs to be >= ", kMinK, "."));
  }
  // The generator lives on the heap, so the reference taken from it stays valid when ownership
  // moves into the sketch.
  std::unique_ptr<keel::BitGen> owned;
  if (!options.random_source.has_value()) owned = std::make_unique<keel::BitGen>();
  keel::BitGenRef random =
      options.random_source.has_value() ? *options.random_source : keel::BitGenRef(*owned);
  std::unique_ptr<KLLSketch> sketch(
      new KLLSketch(options.inv_eps, k, options.use_diff_encoding, ops, random, std::move(owned)));
  // The constructor leaves the level list empty. Reset adds level 0 and sets the total capacity to
  // k, and Add indexes level 0 without a check.
  sketch->Reset();
  return sketch;
}

template <typename T, typename OpsT>
KLLSketch<T, OpsT>::KLLSketch(int64_t inv_eps, int32_t k, bool use_diff_encoding, const OpsT& ops,
                              keel::BitGenRef random, std::unique_ptr<keel::BitGen> owned_generator)
    : inv_eps_(inv_eps),
      k_(k),
      use_diff_encoding_(use_diff_encoding),
      ops_(ops),
      owned_generator_(std::move(owned_generator)),
      random_(random) {}

// The copy owns no generator and draws from the source of `other`, so that source must outlive it.
// The sampler is rebuilt, not shared, because it points back to its sketch. max_log_capacity_ is
// not copied and starts at its default.
template <typename T, typename OpsT>
KLLSketch<T, OpsT>::KLLSketch(const KLLSketch& other, CopyTag)
    : compactors_(other.compactors_),
      inv_eps_(other.inv_eps_),
      k_(other.k_),
      use_diff_encoding_(other.use_diff_encoding_),
      total_capacity_(other.total_capacity_),
      num_items_(other.num_items_),
      item_bytes_(other.item_bytes_),
      sampler_overflow_(other.sampler_overflow_),
      ops_(other.ops_),
      random_(other.random_) {
  if (other.sampler_ != nullptr) {
    sampler_ = std::make_unique<Sampler>(this, ops_);
    ops_.Copy(other.sampler_->sampled_item_, &sampler_->sampled_item_);
    sampler_->sampled_weight_ = other.sampler_->sampled_weight_;
    sampler_->capacity_ = other.sampler_->capacity_;
    sampler_->log_capacity_ = other.sampler_->log_capacity_;
  }
}

template <typename T, typename OpsT>
KLLSketch<T, OpsT>::~KLLSketch() {
  DestroyItems();
}

template <typename T, typename OpsT>
void KLLSketch<T, OpsT>::DestroyItems() {
  for (Level& level : compactors_) {
    for (T& item : level) ops_.Destroy(&item);
  }
}

// Swapping hands the old state to `scratch`, whose destructor then destroys the old items. Both
// samplers need their back pointers set again, or full samples would go to the wrong sketch.
// max_log_capacity_ stays, so a limit set on the copy for a merge does not carry over.
template <typename T, typename OpsT>
void KLLSketch<T, OpsT>::CommitFrom(KLLSketch& scratch) {
  compactors_.swap(scratch.compactors_);
  std::swap(inv_eps_, scratch.inv_eps_);
  std::swap(k_, scratch.k_);
  std::swap(total_capacity_, scratch.total_capacity_);
  std::swap(num_items_, scratch.num_items_);
  std::swap(item_bytes_, scratch.item_bytes_);
  std::swap(sampler_overflow_, scratch.sampler_overflow_);
  sampler_.swap(scratch.sampler_);
  if (sampler_ != nullptr) sampler_->sketch_ = this;
  if (scratch.sampler_ != nullptr) scratch.sampler_->sketch_ = &scratch;
}

// AddLevel adds to total_capacity_ and works out its depth from the level list and the sampler, so
// these must be cleared before it runs. Items are destroyed while the levels still hold them.
template <typename T, typename OpsT>
void KLLSketch<T, OpsT>::Reset() {
  total_capacity_ = 0;
  DestroyItems();
  compactors_.clear();
  num_items_ = 0;
  item_bytes_ = 0;
  sampler_.reset();
  sampler_overflow_ = false;
  AddLevel();
}

template <typename T, typename OpsT>
int32_t KLLSketch<T, OpsT>::LevelCapacity(int h) const {
  const int32_t c = CapacityAtDepth(k_, static_cast<int>(compactors_.size()) - 1 - h);
  return c < kMinK ? 0 : c;
}

template <typename T, typename OpsT>
void KLLSketch<T, OpsT>::AddLevel() {
  compactors_.emplace_back();
  // This is the depth of the lowest level the sampler does not cover. A new top level pushes the
  // others one deeper, so the total grows by the capacity at that depth: with k 4096, the second
  // level takes it from 4096 to 4096 + 2731 = 6827.
  const int depth = static_cast<int>(compactors_.size()) - 1 -
                    (sampler_ != nullptr ? sampler_->log_capacity_ : 0);
  const int32_t c = CapacityAtDepth(k_, depth);
  if (c >= kMinK) {
    // Saturates: a huge k read from a state must not wrap the total, which
    // would keep Compress running for ever.
    const int64_t total = int64_t{total_capacity_} + c;
    total_capacity_ = total > std::numeric_limits<int32_t>::max()
                          ? std::numeric_limits<int32_t>::max()
                          : static_cast<int32_t>(total);
  } else {
    GrowSampler();
  }
}

// `covered` is the level that the sampler newly takes over; its items must move up, since covered
// levels are meant to stay empty. The capacity and its logarithm change before the compaction
// because that may call AddLevel, which reads the logarithm.
template <typename T, typename OpsT>
void KLLSketch<T, OpsT>::GrowSampler() {
  size_t covered;
  if (sampler_ != nullptr) {
    if (sampler_->log_capacity_ >= max_log_capacity_) {
      sampler_overflow_ = true;
      return;
    }
    covered = static_cast<size_t>(sampler_->log_capacity_);
    sampler_->capacity_ *= 2;
    ++sampler_->log_capacity_;
  } else {
    sampler_ = std::make_unique<Sampler>(this, ops_);
    covered = 0;
  }
  CompactLevel(covered);
}

template <typename T, typename OpsT>
void KLLSketch<T, OpsT>::CompactLevel(size_t h) {
  // AddLevel may grow the sampler, which compacts and appends levels too:
  // levels are addressed by index only.
  if (h + 1 >= compactors_.size()) AddLevel();
  Compact(h);
  // Clearing a vector keeps its storage; swapping with a temporary releases it.
  Level().swap(compactors_[h]);
}

// Level h + 1 must exist. Kept items double in weight: of 5 sorted items, bit 0 keeps 3 (weight 6)
// and bit 1 keeps 2 (weight 4), which averages to the original 5. The counters lose the dropped
// items only.
template <typename T, typename OpsT>
void KLLSketch<T, OpsT>::Compact(size_t h) {
  Level& level = compactors_[h];
  SortLevel(level);
  // One word per compaction, also for an empty level.
  const size_t r = static_cast<size_t>(random_() & 1);
  const size_t n = level.size();
  const size_t dropped = r == 1 ? (n + 1) / 2 : n / 2;
  num_items_ -= static_cast<int32_t>(dropped);
  Level& next = compactors_[h + 1];
  for (size_t i = 0; i < n; ++i) {
    if ((i & 1) == r) {
      next.push_back(std::move(level[i]));
    } else {
      item_bytes_ -= ops_.ValueByteSize(level[i]);
      ops_.Destroy(&level[i]);
    }
  }
  level.clear();
}

// Scans from the lowest level and stops as soon as the count is below the total, so higher levels
// are left alone when a low one frees enough. The size and capacity are read afresh on each step
// because a compaction may append levels. An overflowed sampler ends the loop, as growth has
// stopped.
template <typename T, typename OpsT>
void KLLSketch<T, OpsT>::Compress() {
  while (num_items_ >= total_capacity_) {
    for (size_t h = 0; h < compactors_.size(); ++h) {
      if (compactors_[h].empty()) continue;
      const int32_t c = LevelCapacity(static_cast<int>(h));
      if (static_cast<int64_t>(compactors_[h].size()) >= c) {
        CompactLevel(h);
        if (num_items_ < total_capacity_) return;
      }
      if (sampler_overflow_) return;
    }
    if (sampler_overflow_) return;
  }
}

template <typename T, typename OpsT>
void KLLSketch<T, OpsT>::Add(const T& item) {
  if (sampler_ != nullptr) {
    sampler_->Add(item);
    return;
  }
  compactors_[0].push_back(item);
  ++num_items_;
  item_bytes_ += ops_.ValueByteSize(item);
  if (num_items_ >= total_capacity_) Compress();
}

template <typename T, typename OpsT>
void KLLSketch<T, OpsT>::AddWithWeight(const T& item, int64_t weight) {
  if (weight < 1) return;
  size_t h = 0;
  if (sampler_ != nullptr) {
    // Capacity and start level are read together before the sampler is called, because a full
    // sample may double it, while the quotient below counts units of the old capacity. With
    // capacity 4, a weight of 13 gives the sampler 1 and leaves 3, binary 11, for levels 2 and 3.
    const int64_t capacity = sampler_->capacity_;
    const size_t start = static_cast<size_t>(sampler_->log_capacity_);
    sampler_->AddWithWeight(item, weight % capacity);
    weight /= capacity;
    if (weight == 0) {
      if (num_items_ >= total_capacity_) Compress();
      return;
    }
    h = start;
  }
  for (;; ++h) {
    while (compactors_.size() <= h) AddLevel();
    if (weight & 1) {
      compactors_[h].push_back(item);
      ++num_items_;
      item_bytes_ += ops_.ValueByteSize(item);
    }
    const bool last = weight < 2;
    weight >>= 1;
    if (last) break;
  }
  if (num_items_ >= total_capacity_) Compress();
}

template <typename T, typename OpsT>
void KLLSketch<T, OpsT>::MergeLevels(const std::vector<Level>& levels) {
  for (size_t i = 0; i < levels.size(); ++i) {
    while (compactors_.size() <= i) AddLevel();
    // The remaining levels are left out; MergeSavedState sees the flag and discards the copy.
    if (sampler_overflow_) return;
    Level& level = compactors_[i];
    level.insert(level.end(), levels[i].begin(), levels[i].end());
    for (const T& item : levels[i]) item_bytes_ += ops_.ValueByteSize(item);
    num_items_ += static_cast<int32_t>(levels[i].size());
  }
  if (num_items_ >= total_capacity_) Compress();
}

template <typename T, typename OpsT>
void KLLSketch<T, OpsT>::MergeFrom(const KLLSketch& other) {
  if (&other == this) {
    // Merging a core into itself reads what it writes: merge a snapshot.
    KLLSketch snapshot(*this, CopyTag{});
    MergeFrom(snapshot);
    return;
  }
  if (other.sampler_ != nullptr && other.sampler_->sampled_weight_ != 0) {
    // The loop tests the capacity and does not count calls, since one call can double the sampler
    // more than once through AddLevel.
    while ((sampler_ == nullptr || sampler_->capacity_ < other.sampler_->capacity_) &&
           !sampler_overflow_) {
      GrowSampler();
    }
    sampler_->AddWithWeight(other.sampler_->sampled_item_, other.sampler_->sampled_weight_);
  }
  // A core with one level has never been compacted, so its items are exact and its k and inv_eps
  // say nothing about lost precision.
  if (other.compactors_.size() >= 2) {
    inv_eps_ = std::min(inv_eps_, other.inv_eps_);
    k_ = std::min(k_, other.k_);
  }
  MergeLevels(other.compactors_);
}

template <typename T, typename OpsT>
keel::Status KLLSketch<T, OpsT>::MergeFromState(int64_t other_inv_eps, int32_t other_k,
                                                const std::vector<Level>& levels) {
  if (other_inv_eps < 1) {
    return keel::InvalidArgumentError(
        keel::StrCat("other_inv_eps needs to be >= ", 1, " but ", other_inv_eps, " was provided."));
  }
  if (other_k < kMinK) {
    return keel::InvalidArgumentError(
        keel::StrCat("other_k needs to be >= ", kMinK, " but ", other_k, " was provided."));
  }
  if (levels.size() >= 2) {
    inv_eps_ = std::min(inv_eps_, other_inv_eps);
    k_ = std::min(k_, other_k);
  }
  MergeLevels(levels);
  return keel::OkStatus();
}

template <typename T, typename OpsT>
keel::Status KLLSketch<T, OpsT>::MergeSavedState(int32_t log_capacity, const T& sampled_item,
                                                 int64_t sampled_weight, int64_t other_inv_eps,
                                                 int32_t other_k,
                                                 const std::vector<Level>& levels) {
  // The range check on log_capacity comes first so that the shift is defined. With log_capacity 0
  // the only weight accepted is 0.
  if (log_capacity < 0 || log_capacity > kMaxSavedLogCapacity || sampled_weight < 0 ||
      sampled_weight >= (int64_t{1} << log_capacity)) {
    return keel::InvalidArgumentError(keel::StrCat("Invalid sampler: log_capacity ", log_capacity,
                                                   ", sampled_weight ", sampled_weight, "."));
  }
  // Summed in 64 bits, because num_items_ is a 32-bit count that MergeLevels increases without a
  // check.
  int64_t items = num_items_;
  for (const Level& level : levels) items += static_cast<int64_t>(level.size());
  if (items >= std::numeric_limits<int32_t>::max()) {
    return keel::InvalidArgumentError(
        keel::StrCat("The state holds too many items to merge: ", items - num_items_, "."));
  }
  KLLSketch scratch(*this, CopyTag{});
  // Many levels on a sketch of small k double the sampler once per level:
  // past 2^30 the result could not be saved and merged back.
  scratch.max_log_capacity_ =
      std::max(kMaxSavedLogCapacity, sampler_ != nullptr ? sampler_->log_capacity_ : 0);
  if (log_capacity > 0) {
    const int64_t target = int64_t{1} << log_capacity;
    while ((scratch.sampler_ == nullptr || scratch.sampler_->capacity_ < target) &&
           !scratch.sampler_overflow_) {
      scratch.GrowSampler();
    }
    if (scratch.sampler_ != nullptr) scratch.sampler_->AddWithWeight(sampled_item, sampled_weight);
  }
  keel::Status status = scratch.MergeFromState(other_inv_eps, other_k, levels);
  if (!status.ok()) return status;
  if (scratch.sampler_overflow_) {
    return keel::InvalidArgumentError(
        keel::StrCat("Merging the state would grow the sampler past a capacity of 2^",
                     scratch.max_log_capacity_, "."));
  }
  CommitFrom(scratch);
  return keel::OkStatus();
}

template <typename T, typename OpsT>
void KLLSketch<T, OpsT>::SortLevels() {
  for (Level& level : compactors_) SortLevel(level);
}

template <typename T, typename OpsT>
void KLLSketch<T, OpsT>::SortLevel(Level& level) {
  const auto less = [this](const T& a, const T& b) { return ops_.LessThan(a, b); };
  const size_t n = level.size();
  if (n < 2) return;
  // A level above 0 is mostly the few sorted runs that compactions below
  // appended: merging them takes a fraction of the comparisons of a sort.
  // Random input (level 0) shows many runs at once and is sorted.
  run_starts_.clear();
  run_starts_.push_back(0);
  for (size_t i = 1; i < n; ++i) {
    // Equal neighbours stay in one run. For 10 30 50 20 40 the starts are 0 and 3. A seventeenth
    // run switches to a full sort.
    if (less(level[i], level[i - 1])) {
      if (run_starts_.size() == kMaxMergedRuns) {
        std::sort(level.begin(), level.end(), less);
        return;
      }
      run_starts_.push_back(i);
    }
  }
  while (run_starts_.size() > 1) {
    merge_buffer_.clear();
    size_t kept = 0;
    // Merges neighbouring runs in pairs, so 5 runs become 3, then 2, then 1. A last run without a
    // partner is merged with an empty range, which carries it into the buffer. Writing the kept
    // starts in place is possible because `kept` never passes r.
    for (size_t r = 0; r < run_starts_.size(); r += 2) {
      const size_t begin = run_starts_[r];
      const size_t middle = r + 1 < run_starts_.size() ? run_starts_[r + 1] : n;
      const size_t end = r + 2 < run_starts_.size() ? run_starts_[r + 2] : n;
      std::merge(std::make_move_iterator(level.begin() + begin),
                 std::make_move_iterator(level.begin() + middle),
                 std::make_move_iterator(level.begin() + middle),
                 std::make_move_iterator(level.begin() + end), std::back_inserter(merge_buffer_),
                 less);
      run_starts_[kept++] = begin;
    }
    run_starts_.resize(kept);
    std::move(merge_buffer_.begin(), merge_buffer_.end(), level.begin());
  }
}

// Counts capacity, not size, so storage reserved by the vectors is included even when a level is
// empty.
template <typename T, typename OpsT>
int64_t KLLSketch<T, OpsT>::HeldBytes() const {
  int64_t bytes = static_cast<int64_t>(compactors_.capacity() * sizeof(Level));
  for (const Level& level : compactors_)
    bytes += static_cast<int64_t>(level.capacity() * sizeof(T));
  bytes += item_bytes_;
  bytes += static_cast<int64_t>(merge_buffer_.capacity() * sizeof(T) +
                                run_starts_.capacity() * sizeof(size_t));
  if (sampler_ != nullptr) bytes += static_cast<int64_t>(sizeof(Sampler));
  return bytes;
}

// The template bodies are in this source file, so another item type needs its own pair of
// instantiations here to link.
template class KLLSampler<int64_t, DefaultOps<int64_t>>;
template class KLLSketch<int64_t, DefaultOps<int64_t>>;

}  // namespace dist_proc::aggregation::internal
