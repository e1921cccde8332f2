/*
 * Builds bucket bounds, counts values into the buckets between them, and holds the shared table of
 * preset histograms. Each pair of neighbouring bounds becomes one bucket when a Histogram is
 * constructed, and Add then only searches and increments. The exponential builder mixes a minimum
 * step with logarithmic spacing, using helpers that saturate instead of overflowing. The table's
 * entries are templates with zero counts, to be copied before counting.
 */
#include "metricsrecorder/histogram.h"

#include <cmath>
#include <limits>
#include <utility>

namespace drelm::orvik::metricsrecorder {
namespace {

constexpr int64_t kTop = std::numeric_limits<int64_t>::max();

// An int64 sum overflows only when both operands have the same sign, so the sign of b alone tells
// which end to clamp to.
int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t sum;
  if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? kTop : std::numeric_limits<int64_t>::min();
  return sum;
}

// round() of a double that may lie outside int64 (or be NaN, for a
// current of 0 with a minimum step of 0): saturates, NaN gives `fallback`.
int64_t RoundToInt64(double x, int64_t fallback) {
  if (std::isnan(x)) return fallback;
  const double r = std::round(x);
  // The literal rounds to 2^63 as a double, which no longer fits in int64, hence >=. The lower
  // limit -2^63 is exact and does fit, hence a plain < below.
  if (r >= 9223372036854775807.0) return kTop;
  if (r < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(r);
}

}  // namespace

Histogram::Histogram(std::vector<int64_t> bounds) : bounds_(std::move(bounds)) {
  // With no bounds, size() - 1 would wrap around to a huge reserve.
  if (bounds_.size() > 1) {
    buckets_.reserve(bounds_.size() - 1);
    for (size_t i = 0; i + 1 < bounds_.size(); ++i) {
      buckets_.push_back(Bucket{bounds_[i], bounds_[i + 1], 0});
    }
  }
}

bool Histogram::Add(int64_t value) {
  if (value < 0 || buckets_.empty()) return false;
  empty_ = false;
  for (Bucket& bucket : buckets_) {
    if (bucket.lower <= value && value < bucket.upper) {
      ++bucket.count;
      return true;
    }
  }
  // Reached when no bucket matched. The largest int64 also ends here, since a bucket's upper bound
  // is exclusive.
  ++buckets_.back().count;
  return true;
}

Histogram MakeExponentialBucketBounds(int32_t n, int32_t min_step, int64_t first, int64_t max) {
  std::vector<int64_t> bounds;
  bounds.reserve(static_cast<size_t>(n > 0 ? n : 0) + 3);
  bounds.push_back(0);
  int64_t current = 0;
  if (first >= 1) {
    bounds.push_back(first);
    current = first;
  }
  const double ln_max = std::log(static_cast<double>(max));
  if (first < 1) {
    bounds.push_back(min_step);
    current = min_step;
    // min_step has taken the place of one of the spaced bounds. For n = 10 the loop then adds 8,
    // giving 0, min_step, 8 bounds, max and the top: 12 in all.
    --n;
  }
  for (; n >= 2; --n) {
    const double x = std::log(static_cast<double>(current));
    const int64_t stepped = SaturatingAdd(current, min_step);
    // Takes one of the n equal logarithmic steps left to max, recomputed from the current bound so
    // that earlier forced minimum steps are made up for. From 2 towards 100 with n = 49 this gives
    // about 2.17, rounded to 2, so the stepped value 4 wins.
    const int64_t candidate = RoundToInt64(std::exp(x + (ln_max - x) / n), stepped);
    current = candidate > stepped ? candidate : stepped;
    bounds.push_back(current);
  }
  bounds.push_back(max);
  bounds.push_back(kTop);
  return Histogram(std::move(bounds));
}

const HistogramConfigs* GetDefaultHistogramConfigs() {
  // A function-local static is initialised once even when threads race here. The table is never
  // deleted, so it stays usable during process exit.
  static const HistogramConfigs* const configs = [] {
    auto* table = new HistogramConfigs;
    // EMULATOR_MAIN_PROCESS_CPU_USAGE, per cent.
    table->emplace(10001, MakeExponentialBucketBounds(49, 2, 2, 100));
    // EMULATOR_NETWORK_TX_RATE and EMULATOR_NETWORK_RX_RATE, bytes per second.
    table->emplace(10005, MakeExponentialBucketBounds(50, 1000, 1000, 150000));
    table->emplace(10006, MakeExponentialBucketBounds(50, 1000, 1000, 150000));
    // EMULATOR_FRAME_TIME, milliseconds: no top bound, so everything from
    // 1000 on counts in the bucket 1000 to 2000.
    std::vector<int64_t> frame;
    // The four loops give 35, 8, 25 and 17 bounds; with the final 2000 that is 86 bounds and 85
    // buckets.
    for (int64_t b = 0; b <= 34; b += 1) frame.push_back(b);
    for (int64_t b = 36; b <= 50; b += 2) frame.push_back(b);
    for (int64_t b = 54; b <= 150; b += 4) frame.push_back(b);
    for (int64_t b = 200; b <= 1000; b += 50) frame.push_back(b);
    frame.push_back(2000);
    table->emplace(10008, Histogram(std::move(frame)));
    return table;
  }();
  return configs;
}

}  // namespace drelm::orvik::metricsrecorder
