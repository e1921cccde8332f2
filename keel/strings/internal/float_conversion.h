// Floating-point conversions (f F e E g G a A) of the printf engine.
#ifndef KEEL_STRINGS_INTERNAL_FLOAT_CONVERSION_H_
#define KEEL_STRINGS_INTERNAL_FLOAT_CONVERSION_H_

#include "keel/strings/internal/str_format_core.h"

namespace keel {
namespace str_format_internal {

// Prints v for one of f F e E g G a A (v arrives as g); false only for any
// other conversion or when the C library fallback fails.
bool FormatConvertImpl(double v, FormatConversionSpecImpl spec, FormatSinkImpl* sink);

}  // namespace str_format_internal
}  // namespace keel

#endif  // KEEL_STRINGS_INTERNAL_FLOAT_CONVERSION_H_
