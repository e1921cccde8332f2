/*
 * Supplies a string literal as the error text, so what() allocates nothing.
 */
#include "keel/random/seed_gen_exception.h"

namespace keel {

SeedGenException::~SeedGenException() = default;

const char* SeedGenException::what() const noexcept {
  return "Failed generating seed-material for URBG.";
}

}  // namespace keel
