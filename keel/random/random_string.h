// Random strings of characters drawn uniformly from an alphabet, e.g. the
// recorder's 36-letter session ids. RandomString uses one process-wide
// engine seeded from the pool; calls from several threads are serialised
// inside, so they may run concurrently.
#ifndef KEEL_RANDOM_RANDOM_STRING_H_
#define KEEL_RANDOM_RANDOM_STRING_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "keel/random/bit_gen_ref.h"

namespace keel {

// n characters, character i being alphabet[Uniform(gen, 0, size)], drawn
// first to last. An empty alphabet gives an empty string (nothing to draw).
std::string RandomStringWithGenerator(BitGenRef gen, size_t n, std::string_view alphabet);

std::string RandomString(size_t n, std::string_view alphabet);

}  // namespace keel

#endif  // KEEL_RANDOM_RANDOM_STRING_H_
