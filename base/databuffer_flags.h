// The data-buffer layer's flags; nothing in this library reads them.
#ifndef BASE_DATABUFFER_FLAGS_H_
#define BASE_DATABUFFER_FLAGS_H_

#include <cstdint>

#include "base/commandlineflags.h"

VANDREL_DECLARE_V1_FLAG(int64_t, databuffer_copy_threshold_percent);

#endif  // BASE_DATABUFFER_FLAGS_H_
