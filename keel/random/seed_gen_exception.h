// The error of a failed seed generation. The library itself never throws
// it: a seed failure ends the process with its text as a FATAL line.
#ifndef KEEL_RANDOM_SEED_GEN_EXCEPTION_H_
#define KEEL_RANDOM_SEED_GEN_EXCEPTION_H_

#include <exception>

namespace keel {

class SeedGenException : public std::exception {
 public:
  SeedGenException() = default;
  ~SeedGenException() override;
  const char* what() const noexcept override;
};

}  // namespace keel

#endif  // KEEL_RANDOM_SEED_GEN_EXCEPTION_H_
