// The options a KLL quantile sketch is created from. A plain value; copy it
// freely. A random source given here is borrowed: it must outlive every
// sketch created with it and be used by one thread at a time.
#ifndef DIST_PROC_AGGREGATION_KLL_QUANTILE_OPTIONS_H_
#define DIST_PROC_AGGREGATION_KLL_QUANTILE_OPTIONS_H_

#include <cstdint>
#include <optional>

#include "keel/random/bit_gen_ref.h"

namespace dist_proc::aggregation {

struct KLLQuantileOptions {
  // Inverse of the rank error the sketch aims at.
  int64_t inv_eps = 1000;
  // Inverse of the probability that the error bound fails.
  int64_t inv_delta = 100000;
  // Levels are saved as differences of sorted neighbours instead of values.
  bool use_diff_encoding = false;
  // Size of the top level; 0 derives it from inv_eps and inv_delta.
  int32_t k = 0;
  // Where compactions draw their random bits. Absent: the sketch owns a
  // generator seeded once from system entropy. A fixed source makes every
  // compaction reproducible.
  std::optional<keel::BitGenRef> random_source;
};

}  // namespace dist_proc::aggregation

#endif  // DIST_PROC_AGGREGATION_KLL_QUANTILE_OPTIONS_H_
