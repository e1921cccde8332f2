// The interfaces every distribution sketch implements: a serializable
// aggregator that can be reset, saved to and merged from an
// AggregatorStateProto; a typed aggregator that takes values of one type and
// merges with another aggregator of its own class; a weighted aggregator that
// also takes integer weights; and result iterators.
//
// Each fallible operation comes twice: returning a keel::Status, and
// returning bool. A class implements one form of each pair and derives the
// other; the defaults here derive the status form from the boolean one, with
// a fixed INTERNAL text that carries no reason.
//
// Aggregators take no locks: one thread at a time.
#ifndef DIST_PROC_AGGREGATION_AGGREGATOR_H_
#define DIST_PROC_AGGREGATION_AGGREGATOR_H_

#include <cstdint>
#include <memory>

#include "keel/status/status.h"
#include "protos/dist_proc/aggregation/proto/aggregator.pb.h"

namespace dist_proc::aggregation {

// The result type of aggregators that have no single result value.
struct EmptyResult {};

template <typename T>
class AggregatorResultIterator {
 public:
  virtual ~AggregatorResultIterator() = default;
  // Advances; false when nothing follows.
  virtual bool Next() = 0;
  virtual bool Done() const = 0;
  virtual const T& value() const = 0;
  virtual const AggregatorValueStatsProto& value_stats() const = 0;
};

template <typename T, typename W>
class WeightedAggregatorResultIterator : public AggregatorResultIterator<T> {
 public:
  virtual const W& weight() const = 0;
};

namespace internal {

// An iterator over nothing: done at once, with a zero value and weight.
template <typename T, typename W>
class EmptyResultIterator final : public WeightedAggregatorResultIterator<T, W> {
 public:
  bool Next() override { return false; }
  bool Done() const override { return true; }
  const T& value() const override { return value_; }
  const W& weight() const override { return weight_; }
  const AggregatorValueStatsProto& value_stats() const override {
    return AggregatorValueStatsProto::default_instance();
  }

 private:
  T value_{};
  W weight_{};
};

}  // namespace internal

class SerializableAggregator {
 public:
  virtual ~SerializableAggregator() = default;

  // Back to the empty state.
  virtual void Reset() = 0;
  // Folds a saved state into this one; false on failure.
  virtual bool MergeFromProto(const AggregatorStateProto& state) = 0;
  // The same with the reason. Default: INTERNAL "MergeFromProto returned
  // false; see ERROR log" when MergeFromProto fails.
  virtual keel::Status MergeFromProtoWithStatus(const AggregatorStateProto& state);
  // Writes the whole state into *aggregator_state (cleared first); false on
  // failure.
  virtual bool SerializeToProto(AggregatorStateProto* aggregator_state) = 0;
  // The same with the reason. Default: INTERNAL "SerializeToProto returned
  // false; see ERROR log" when SerializeToProto fails.
  virtual keel::Status SerializeToProtoWithStatus(AggregatorStateProto* aggregator_state);
  // Bytes held by the aggregator.
  virtual int64_t MemoryUsage() const = 0;
};

// T the value type, R the result type, Derived the concrete class.
template <typename T, typename R, typename Derived>
class Aggregator : public SerializableAggregator {
 public:
  // Takes one value; false on failure.
  virtual bool Add(const T& value) = 0;
  // Folds another aggregator of the same class into this one; `other` is
  // left unchanged.
  virtual bool MergeFromAggregator(const Derived& other) = 0;
  // The same with the reason. Default: INTERNAL "MergeFromAggregator
  // returned false; see ERROR log" when MergeFromAggregator fails.
  virtual keel::Status MergeFromAggregatorWithStatus(const Derived& other) {
    if (MergeFromAggregator(other)) return keel::OkStatus();
    return keel::InternalError("MergeFromAggregator returned false; see ERROR log");
  }
  // Summary statistics as a message.
  virtual AggregatorStatsProto GetStats() = 0;
  // A new iterator over the results, owned by the caller.
  virtual std::unique_ptr<AggregatorResultIterator<T>> CreateResultIterator() = 0;
  // The result value; valid until the next call on this aggregator.
  virtual const R& Result() = 0;
};

// W the weight type (int in this system).
template <typename T, typename W, typename R, typename Derived>
class WeightedAggregator : public Aggregator<T, R, Derived> {
 public:
  // Takes one value with an integer weight; false on failure.
  virtual bool AddWeighted(const T& value, W weight) = 0;
};

}  // namespace dist_proc::aggregation

#endif  // DIST_PROC_AGGREGATION_AGGREGATOR_H_
