// Random bytes and integers from the system's cryptographic generator. Safe
// on any thread. A failing generator ends the process.
#ifndef MINIBASE_BASE_RAND_UTIL_H_
#define MINIBASE_BASE_RAND_UTIL_H_

#include <cstddef>

namespace base {

void RandBytes(void* output, size_t size);

// A uniformly distributed integer in [min, max]; requires min <= max.
int RandomInRange(int min, int max);

}  // namespace base

#endif  // MINIBASE_BASE_RAND_UTIL_H_
