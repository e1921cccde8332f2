// The text of a runtime-library error number.
//
// Thread-safe. Texts of the common numbers are computed once and cached.
#ifndef KEEL_STATUS_STRERROR_H_
#define KEEL_STATUS_STRERROR_H_

#include <string>

namespace keel::base_internal {

// The system's text for `error_number`, or "Unknown error N" when the
// system has none. `errno` is unchanged afterwards.
std::string StrError(int error_number);

}  // namespace keel::base_internal

#endif  // KEEL_STATUS_STRERROR_H_
