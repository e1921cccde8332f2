// The message text format's legacy flags; no printer reads them.
#ifndef BASE_TEXT_FORMAT_FLAGS_H_
#define BASE_TEXT_FORMAT_FLAGS_H_

#include <string>

#include "base/commandlineflags.h"

VANDREL_DECLARE_V1_FLAG(std::string, format_for_double);
VANDREL_DECLARE_V1_FLAG(std::string, format_for_float);
VANDREL_DECLARE_V1_FLAG(bool, protocol_printer_format_large_ints_as_decimal);

#endif  // BASE_TEXT_FORMAT_FLAGS_H_
