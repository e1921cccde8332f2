// keel::Uniform: a value uniformly distributed in [lo, hi) from 64-bit
// draws (Lemire's multiply-and-shift with rejection); lo itself, without a
// draw, when the range is empty.
#ifndef KEEL_RANDOM_UNIFORM_H_
#define KEEL_RANDOM_UNIFORM_H_

#include <cstdint>

#include "keel/random/bit_gen_ref.h"

namespace keel {

uint64_t Uniform(BitGenRef gen, uint64_t lo, uint64_t hi);

}  // namespace keel

#endif  // KEEL_RANDOM_UNIFORM_H_
