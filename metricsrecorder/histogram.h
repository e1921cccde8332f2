// Histogram: fixed bucket bounds and the counts of the values that fell into
// each bucket, and the process-wide table of the metrics that are counted
// into buckets instead of being sent value by value.
//
// Bucket i covers bounds[i] <= value < bounds[i+1]; a value at or above the
// last bound counts in the last bucket. A histogram has no lock: its owner
// (the metrics queue, under the recorder's queue mutex) serializes Add.
// Counting walks at most the 85 buckets of the largest configuration and
// allocates nothing. The configuration table is built once, thread-safely,
// and only read afterwards.
#ifndef METRICSRECORDER_HISTOGRAM_H_
#define METRICSRECORDER_HISTOGRAM_H_

#include <cstdint>
#include <vector>

#include "keel/container/flat_hash_map.h"

namespace drelm::orvik::metricsrecorder {

class Histogram {
 public:
  struct Bucket {
    int64_t lower = -1;
    int64_t upper = -1;
    int64_t count = 0;
  };

  // No bounds: no buckets, every Add refused.
  Histogram() = default;
  // k bounds give k - 1 buckets with zero counts. The order of the bounds is
  // not checked: buckets past a bound that breaks the order are never hit.
  explicit Histogram(std::vector<int64_t> bounds);

  // Counts `value`; false (and nothing changes) for a negative value or a
  // histogram without buckets.
  bool Add(int64_t value);

  const std::vector<int64_t>& bounds() const { return bounds_; }
  const std::vector<Bucket>& buckets() const { return buckets_; }
  // True until a value was counted.
  bool empty() const { return empty_; }

 private:
  std::vector<int64_t> bounds_;
  std::vector<Bucket> buckets_;
  bool empty_ = true;
};

// The bounds 0, `first` (when at least 1), n - 1 bounds each at least
// `min_step` above the previous and otherwise spaced geometrically towards
// `max`, then `max` and the largest int64. With `first` 0 (or below) the
// list starts 0, `min_step` and holds n + 2 bounds.
Histogram MakeExponentialBucketBounds(int32_t n, int32_t min_step, int64_t first, int64_t max);

// Metric number -> template histogram (zero counts, empty).
using HistogramConfigs = keel::flat_hash_map<int64_t, Histogram>;

// The process-wide table: metrics 10001 (CPU usage), 10005 and 10006
// (network rates) and 10008 (frame time). Never null, never freed.
const HistogramConfigs* GetDefaultHistogramConfigs();

}  // namespace drelm::orvik::metricsrecorder

#endif  // METRICSRECORDER_HISTOGRAM_H_
