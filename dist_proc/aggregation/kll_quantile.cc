/*
 * Keeps the exact minimum, maximum and count beside a core sketch that holds the thinned values,
 * and moves the whole between live objects and saved states. Additions and merges go to the core
 * first and then to UpdateRange, which takes a count of 0 to mean that no range exists yet. Saving
 * writes the precision, the range, the sorted levels and the sampler; loading parses all of these
 * into locals before the core is touched. The status forms do the work, and the boolean forms log
 * a failure and return false.
 */
#include "dist_proc/aggregation/kll_quantile.h"

#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "dist_proc/aggregation/value_type.h"
#include "keel/log/log.h"
#include "keel/strings/str_cat.h"
#include "protos/dist_proc/aggregation/proto/kll-quantiles.pb.h"

namespace dist_proc::aggregation {

template <typename T, typename OpsT>
keel::StatusOr<std::unique_ptr<KLLQuantile<T, OpsT>>> KLLQuantile<T, OpsT>::Create(
    const KLLQuantileOptions& options, const OpsT& ops) {
  if (!ops.IsCopyable()) {
    return keel::InvalidArgumentError(
        "Failed to create a KLLQuantile entry. Ops for the Value should be copyable.");
  }
  if (!ops.IsComparable()) {
    return keel::InvalidArgumentError(
        "Failed to create a KLLQuantile entry. Ops for the Value should be comparable");
  }
  // Only negative k is refused here. 0 passes because it asks for a derived size, and 1 or 2 is
  // left to Sketch::Create, which refuses anything below 3.
  if (options.k < 0) return keel::InvalidArgumentError("k must be >= 0");
  keel::StatusOr<std::unique_ptr<Sketch>> sketch = Sketch::Create(options, ops);
  if (!sketch.ok())
    return keel::Status(std::move(sketch).status(), keel::SourceLocation::current());
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<KLLQuantile> quantile(new KLLQuantile(ops, std::move(*sketch)));
  // Reset also fills in value_type_, which the constructor leaves at 0. Without this call the
  // sketch would report the wrong type and refuse states saved with its own type.
  quantile->Reset();
  return quantile;
}

template <typename T, typename OpsT>
KLLQuantile<T, OpsT>::KLLQuantile(const OpsT& ops, std::unique_ptr<Sketch> sketch)
    : ops_(ops), sketch_(std::move(sketch)) {}

// min_ and max_ keep their old contents. That is harmless because a count of 0 makes the next
// UpdateRange overwrite both without comparing.
template <typename T, typename OpsT>
void KLLQuantile<T, OpsT>::Reset() {
  num_values_ = 0;
  sketch_->Reset();
  value_type_ = ops_.GetValueType().id();
}

// Must run while num_values_ still holds the old count, since 0 there means min_ and max_ hold
// nothing meaningful. Adding 7 to a new sketch copies 7 into both; by comparison alone the minimum
// would stay at the initial 0. Callers pass a count above 0, otherwise a range would be stored for
// a sketch that still counts as empty.
template <typename T, typename OpsT>
void KLLQuantile<T, OpsT>::UpdateRange(const T& low, const T& high, int64_t count) {
  if (num_values_ == 0 || ops_.LessThan(low, min_)) ops_.Copy(low, &min_);
  if (num_values_ == 0 || ops_.LessThan(max_, high)) ops_.Copy(high, &max_);
  num_values_ += count;
}

template <typename T, typename OpsT>
bool KLLQuantile<T, OpsT>::Add(const T& value) {
  sketch_->Add(value);
  UpdateRange(value, value, 1);
  return true;
}

template <typename T, typename OpsT>
bool KLLQuantile<T, OpsT>::AddWeighted(const T& value, int weight) {
  // Leaving before UpdateRange keeps a value that is not counted from moving the minimum or
  // maximum.
  if (weight <= 0) return true;
  sketch_->AddWithWeight(value, weight);
  UpdateRange(value, value, weight);
  return true;
}

template <typename T, typename OpsT>
keel::Status KLLQuantile<T, OpsT>::MergeFromAggregatorWithStatus(const KLLQuantile& other) {
  // Checked before the empty case, so even an empty sketch of another value type is refused.
  if (value_type_ != other.value_type_) {
    return keel::InvalidArgumentError(keel::StrCat(
        "ValueOps in this and the other aggregator must be compatible. Instead, this aggregator "
        "has value type ",
        ValueTypeName(value_type_), ", while the other aggregator has value type ",
        ValueTypeName(other.value_type_)));
  }
  // An empty sketch has no meaningful min_ or max_ to fold in. Returning here also keeps its k and
  // inv_eps from affecting this sketch.
  if (other.num_values_ == 0) return keel::OkStatus();
  // Read before the core merge: `other` may be this sketch.
  const T low = other.min_;
  const T high = other.max_;
  const int64_t count = other.num_values_;
  sketch_->MergeFrom(*other.sketch_);
  // num_values_ is still the old count at this point, so a sketch that was empty takes over the
  // other's range as it is. In a self-merge the range stays and the count doubles, for instance
  // from 103 to 206.
  UpdateRange(low, high, count);
  return keel::OkStatus();
}

template <typename T, typename OpsT>
bool KLLQuantile<T, OpsT>::MergeFromAggregator(const KLLQuantile& other) {
  keel::Status status = MergeFromAggregatorWithStatus(other);
  if (!status.ok()) {
    LOG(ERROR) << "Error merging from aggregator: " << status;
    return false;
  }
  return true;
}

template <typename T, typename OpsT>
keel::Status KLLQuantile<T, OpsT>::SerializeToProtoWithStatus(
    AggregatorStateProto* aggregator_state) {
  if (aggregator_state == nullptr) {
    return keel::InvalidArgumentError("aggregator_state is nullptr");
  }
  // Drops whatever the caller's message held, so that no levels or sampler from an earlier save
  // remain beside the new ones.
  aggregator_state->Clear();
  aggregator_state->set_type(KLL_QUANTILES);
  aggregator_state->set_num_values(num_values_);
  SetValueTypeInState(value_type_, aggregator_state);
  // The extension is created for an empty sketch too, so KLLQuantileOptionsFromProto can still
  // recover k and inv_eps from a state of count 0.
  KllQuantilesStateProto* state = aggregator_state->MutableExtension(kll_quantiles_state);
  state->set_k(sketch_->k());
  state->set_inv_eps(sketch_->inv_eps());
  // min_ and max_ mean nothing at count 0, and the reader stops at that count before it looks for
  // them.
  if (num_values_ == 0) return keel::OkStatus();

  ops_.AppendToString(min_, state->mutable_min());
  ops_.AppendToString(max_, state->mutable_max());
  // AppendLevel expects sorted levels: neighbours then lie close together, which keeps the
  // differences small and their varints short.
  sketch_->SortLevels();
  for (const std::vector<T>& level : sketch_->compactors()) {
    // One entry is added per level, empty levels included, because the position in the list is
    // what tells the reader which weight the items carry.
    KllQuantilesStateProto_Compactor* compactor = state->add_compactors();
    const bool diff = sketch_->use_diff_encoding();
    // Calling the mutable accessor selects the oneof case even when no bytes follow. An empty
    // level is thus saved as an empty string; with no case selected the reader would reject it as
    // an unsupported compactor.
    AppendLevel(level, diff,
                diff ? compactor->mutable_diff_encoded_packed_values()
                     : compactor->mutable_packed_values());
  }
  if (const auto* sampler = sketch_->sampler()) {
    KllQuantilesStateProto_Sampler* saved = state->mutable_sampler();
    // At weight 0 there is no candidate to save, so only the capacity is written. The reader then
    // sees no sampled item and a weight of 0.
    if (sampler->sampled_weight() != 0) {
      ops_.AppendToString(sampler->sampled_item(), saved->mutable_sampled_item());
      saved->set_sampled_weight(sampler->sampled_weight());
    }
    saved->set_log_capacity(sampler->log_capacity());
  }
  return keel::OkStatus();
}

template <typename T, typename OpsT>
void KLLQuantile<T, OpsT>::AppendLevel(const std::vector<T>& level, bool diff_encoded,
                                       std::string* out) const {
  if constexpr (std::is_base_of_v<internal::BuiltInNumericOpsBase<T>, OpsT>) {
    // The same bytes as AppendToString, written in one buffer.
    const size_t start = out->size();
    // Ten bytes is the longest varint of a 64-bit value, at seven bits a byte. Three items reserve
    // 30 bytes, and the final resize cuts off what Encode did not use. The data pointer is taken
    // after this resize, which may move the buffer.
    out->resize(start + 10 * level.size());
    uint8_t* const begin = reinterpret_cast<uint8_t*>(out->data());
    uint8_t* p = begin + start;
    for (size_t i = 0; i < level.size(); ++i) {
      T value = level[i];
      // Subtracts the original neighbour, not the previous difference, so 5, 9, 12 is written as
      // 5, 4, 3. The first item has no predecessor and is written whole.
      if (diff_encoded && i > 0) ops_.SubtractFrom(level[i - 1], &value);
      p = OpsT::Encode(value, p);
    }
    // The length is measured from begin, not from start, so bytes that were in the string before
    // this call are kept.
    out->resize(static_cast<size_t>(p - begin));
  } else {
    for (size_t i = 0; i < level.size(); ++i) {
      T value;
      // SubtractFrom changes its target in place, so it works on a copy and the sketch's own level
      // stays intact. Destroy releases that copy after it is written.
      ops_.Copy(level[i], &value);
      if (diff_encoded && i > 0) ops_.SubtractFrom(level[i - 1], &value);
      ops_.AppendToString(value, out);
      ops_.Destroy(&value);
    }
  }
}

template <typename T, typename OpsT>
bool KLLQuantile<T, OpsT>::SerializeToProto(AggregatorStateProto* aggregator_state) {
  keel::Status status = SerializeToProtoWithStatus(aggregator_state);
  if (!status.ok()) {
    LOG(ERROR) << "Error serializing to proto: " << status;
    return false;
  }
  return true;
}

namespace internal {
namespace {

// Reads varints (plain or as differences of neighbours) until the bytes end.
template <typename T, typename OpsT>
bool ReadPacked(std::string_view bytes, bool diff_encoded, const OpsT& ops, std::vector<T>* level) {
  while (!bytes.empty()) {
    T value;
    const int used = ops.ParseFromBytes(bytes, &value);
    // A read of 0 bytes has to fail as well, because the input would not shrink and the loop would
    // not end. Values read before the failure stay in the level for the caller to destroy.
    if (used <= 0) return false;
    // back() is already a restored value, so one addition is enough: 5, 4, 3 becomes 5, 9, 12.
    if (diff_encoded && !level->empty()) ops.AddTo(level->back(), &value);
    level->push_back(std::move(value));
    bytes.remove_prefix(static_cast<size_t>(used));
  }
  return true;
}

// One value that must take all of `bytes`.
template <typename T, typename OpsT>
bool ReadWhole(std::string_view bytes, const OpsT& ops, T* value) {
  // The sign is tested before the cast, which would turn a negative result into a huge size.
  // Leftover bytes count as failure, while 0 bytes used is accepted for an empty input.
  const int used = ops.ParseFromBytes(bytes, value);
  return used >= 0 && static_cast<size_t>(used) == bytes.size();
}

// clear() runs only T's own destructor, so each value is first released through ops.
template <typename T, typename OpsT>
void DestroyLevels(const OpsT& ops, std::vector<std::vector<T>>* levels) {
  for (std::vector<T>& level : *levels) {
    for (T& value : level) ops.Destroy(&value);
  }
  levels->clear();
}

}  // namespace

// Checks the type, the count, the precision, the range, the levels and the sampler, in that order.
// Outputs are written along the way, so after a failure the caller must not use them. Once the
// levels have been sized, each failure passes through DestroyLevels, and a caller that gets OK
// owns the values in them.
template <typename T, typename OpsT>
keel::Status ParseKllQuantilesState(const AggregatorStateProto& state, const OpsT& ops,
                                    int64_t* inv_eps, T* min, T* max, int32_t* k,
                                    std::vector<std::vector<T>>* compactors, T* sampled_item,
                                    int64_t* sampled_weight, int32_t* log_capacity) {
  if (state.type() != KLL_QUANTILES || !state.HasExtension(kll_quantiles_state)) {
    return keel::InvalidArgumentError("No kll quantiles state in proto.");
  }
  // A negative count would corrupt this sketch's own; no sketch writes one.
  if (state.num_values() < 0) {
    return keel::InvalidArgumentError(keel::StrCat(
        "Invalid number of values found in proto. num_values found in proto: ", state.num_values(),
        " but num_values needs to be >= ", 0, "."));
  }
  // Precedes the checks of inv_eps and k, so an empty state is accepted whatever those fields
  // hold.
  if (state.num_values() == 0) return keel::OkStatus();
  const KllQuantilesStateProto& kll = state.GetExtension(kll_quantiles_state);

  *inv_eps = kll.inv_eps();
  if (*inv_eps <= 0) {
    return keel::InvalidArgumentError(keel::StrCat(
        "Invalid approximation precision (epsilon) found in proto. inv_eps found in proto: ",
        *inv_eps, " but inv_eps needs to be >= ", 1, "."));
  }
  *k = kll.k();
  if (*k <= 2) {
    return keel::InvalidArgumentError(
        keel::StrCat("Invalid max compactor size (k) found in proto. k found in proto: ", *k,
                     " but k needs to be >= ", kMinK, "."));
  }
  if (!kll.has_min()) return keel::InternalError("No min found in non-empty proto.");
  if (!kll.has_max()) return keel::InternalError("No max in non-empty proto.");
  if (!ReadWhole(kll.min(), ops, min)) return keel::InternalError("Error while parsing min.");
  if (!ReadWhole(kll.max(), ops, max)) return keel::InternalError("Error while parsing max.");

  compactors->clear();
  compactors->resize(static_cast<size_t>(kll.compactors_size()));
  for (int i = 0; i < kll.compactors_size(); ++i) {
    const KllQuantilesStateProto_Compactor& compactor = kll.compactors(i);
    std::vector<T>& level = (*compactors)[static_cast<size_t>(i)];
    const char* error = nullptr;
    switch (compactor.compactor_values_case()) {
      case KllQuantilesStateProto_Compactor::kPackedValues:
        // Operations that cannot read packed values are turned away before any byte is parsed.
        if (!ops.IsPackable() || !ReadPacked(compactor.packed_values(), false, ops, &level)) {
          error = "Error while parsing packed_values in compactors.";
        }
        break;
      case KllQuantilesStateProto_Compactor::kDiffEncodedPackedValues:
        if (!ops.IsDiffEncodable() ||
            !ReadPacked(compactor.diff_encoded_packed_values(), true, ops, &level)) {
          error = "Error while parsing diff_encoded_packed_values in compactors.";
        }
        break;
      case KllQuantilesStateProto_Compactor::kOtherValues:
        for (const std::string& bytes : compactor.other_values().values()) {
          T value;
          if (!ReadWhole(bytes, ops, &value)) {
            error = "Error while parsing other_values in compactors.";
            // Leaves only the loop over the values; the break after the loop leaves the switch,
            // and the shared error handling below then runs.
            break;
          }
          level.push_back(std::move(value));
        }
        break;
      // Also reached when the entry has no case set at all.
      default:
        error = "Unsupported compactor encountered.";
    }
    if (error != nullptr) {
      DestroyLevels(ops, compactors);
      return keel::InternalError(error);
    }
  }

  // For a state without a sampler this is the default instance. Weight and capacity then read as 0
  // and pass the checks below, as 0 is less than 1 << 0.
  const KllQuantilesStateProto_Sampler& sampler = kll.sampler();
  if (sampler.has_sampled_item() && !ReadWhole(sampler.sampled_item(), ops, sampled_item)) {
    DestroyLevels(ops, compactors);
    return keel::InternalError("Error while parsing sampled item.");
  }
  *sampled_weight = sampler.sampled_weight();
  *log_capacity = sampler.log_capacity();
  // A sampler no sketch can have: its capacity would not fit, or its
  // candidate would stand for a full sample or a negative one.
  if (*log_capacity < 0 || *log_capacity > kMaxSavedLogCapacity) {
    DestroyLevels(ops, compactors);
    return keel::InvalidArgumentError(keel::StrCat(
        "Invalid sampler capacity found in proto. log_capacity found in proto: ", *log_capacity,
        " but log_capacity needs to be >= ", 0, " and <= ", kMaxSavedLogCapacity, "."));
  }
  // Relies on the capacity check above, which keeps the shift within range. A log_capacity of 3
  // allows weights 0 to 7 and refuses 8.
  if (*sampled_weight < 0 || *sampled_weight >= (int64_t{1} << *log_capacity)) {
    DestroyLevels(ops, compactors);
    return keel::InvalidArgumentError(keel::StrCat(
        "Invalid sampled weight found in proto. sampled_weight found in proto: ", *sampled_weight,
        " but sampled_weight needs to be >= ", 0, " and < ", int64_t{1} << *log_capacity, "."));
  }
  return keel::OkStatus();
}

}  // namespace internal

template <typename T, typename OpsT>
keel::Status KLLQuantile<T, OpsT>::MergeFromProtoWithStatus(const AggregatorStateProto& state) {
  // An unset field reads as 0, so a state without a value type matches only operations whose id is
  // 0.
  const int32_t state_value_type = state.value_type();
  if (value_type_ != state_value_type) {
    return keel::InvalidArgumentError(keel::StrCat(
        "ValueOps in this and the serialized aggregator must be compatible. Instead, this "
        "aggregator has value type ",
        ValueTypeName(value_type_), ", while the serialized aggregator has value type ",
        ValueTypeName(state_value_type)));
  }
  int64_t inv_eps = 0;
  T low{};
  T high{};
  int32_t k = 0;
  std::vector<std::vector<T>> levels;
  T sampled_item{};
  int64_t sampled_weight = 0;
  int32_t log_capacity = 0;
  keel::Status status =
      internal::ParseKllQuantilesState(state, ops_, &inv_eps, &low, &high, &k, &levels,
                                       &sampled_item, &sampled_weight, &log_capacity);
  if (!status.ok()) return keel::Status(std::move(status), keel::SourceLocation::current());
  // The parser read nothing in this case, so k and inv_eps are still 0 here and must not reach the
  // core.
  if (state.num_values() == 0) return keel::OkStatus();
  // Comparing against the maximum minus the new count avoids the very overflow being tested for;
  // the subtraction cannot wrap because the saved count is positive here.
  if (num_values_ > std::numeric_limits<int64_t>::max() - state.num_values()) {
    return keel::InvalidArgumentError(keel::StrCat("Merging ", state.num_values(),
                                                   " values into a sketch of ", num_values_,
                                                   " would overflow its count."));
  }

  // The last step that can fail. The range and count change only after it succeeds, so a refused
  // state leaves them as they were.
  status = sketch_->MergeSavedState(log_capacity, sampled_item, sampled_weight, inv_eps, k, levels);
  if (!status.ok()) return keel::Status(std::move(status), keel::SourceLocation::current());
  UpdateRange(low, high, state.num_values());
  for (std::vector<T>& level : levels) {
    for (T& value : level) ops_.Destroy(&value);
  }
  return keel::OkStatus();
}

template <typename T, typename OpsT>
bool KLLQuantile<T, OpsT>::MergeFromProto(const AggregatorStateProto& state) {
  keel::Status status = MergeFromProtoWithStatus(state);
  if (!status.ok()) {
    LOG(ERROR) << "Error merging from proto: " << status;
    return false;
  }
  return true;
}

// The core is a separate allocation behind a pointer, so its size is added to that of this object.
template <typename T, typename OpsT>
int64_t KLLQuantile<T, OpsT>::MemoryUsage() const {
  return static_cast<int64_t>(sizeof(*this) + sizeof(Sketch)) + sketch_->HeldBytes();
}

template <typename T, typename OpsT>
AggregatorStatsProto KLLQuantile<T, OpsT>::GetStats() {
  return AggregatorStatsProto();
}

template <typename T, typename OpsT>
std::unique_ptr<AggregatorResultIterator<T>> KLLQuantile<T, OpsT>::CreateResultIterator() {
  return std::make_unique<internal::EmptyResultIterator<T, int>>();
}

template <typename T, typename OpsT>
const EmptyResult& KLLQuantile<T, OpsT>::Result() {
  // Initialised once, even when threads race to the first call. Holding a pointer means no
  // destructor runs at exit, so the reference stays valid.
  static const EmptyResult* const result = new EmptyResult();
  return *result;
}

// Copies k and inv_eps without checking their ranges; KLLQuantile::Create refuses unusable ones.
keel::StatusOr<KLLQuantileOptions> KLLQuantileOptionsFromProto(const AggregatorStateProto& state) {
  if (state.type() != KLL_QUANTILES) {
    return keel::InvalidArgumentError(keel::StrCat(
        "Aggregator is of type ", AggregatorType_Name(state.type()), "; expected KLL_QUANTILES"));
  }
  if (!state.HasExtension(kll_quantiles_state)) {
    return keel::InvalidArgumentError("AggregatorStateProto missing kll_quantiles_state extension");
  }
  const KllQuantilesStateProto& kll = state.GetExtension(kll_quantiles_state);
  KLLQuantileOptions options;
  options.inv_eps = kll.inv_eps();
  // Not read from the state. It matters when k is 0 and a size has to be derived.
  options.inv_delta = 100000;
  options.use_diff_encoding = false;
  options.k = kll.k();
  return options;
}

// The member definitions live in this source file and the header declares this instantiation
// extern, so another value type needs its own line here to link.
template class KLLQuantile<int64_t>;
// Instantiating the class does not export this free function template, so callers elsewhere need
// it named explicitly.
template keel::Status internal::ParseKllQuantilesState<int64_t, DefaultOps<int64_t>>(
    const AggregatorStateProto&, const DefaultOps<int64_t>&, int64_t*, int64_t*, int64_t*, int32_t*,
    std::vector<std::vector<int64_t>>*, int64_t*, int64_t*, int32_t*);

}  // namespace dist_proc::aggregation
