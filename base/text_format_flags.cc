// The message text format's legacy flags. Nothing reads them: doubles,
// floats and 64-bit integers always print the same way.
#include "base/text_format_flags.h"

#include <string>

namespace {
constexpr char kTextFormatFile[] = "third_party/tessera/text_format_vandrel3.cc";
}  // namespace

VANDREL_DEFINE_V1_FLAG(string, std::string, format_for_double, "%g",
                       "format string to use when printing double", kTextFormatFile);
VANDREL_DEFINE_V1_FLAG(string, std::string, format_for_float, "%f",
                       "format string to use when printing float", kTextFormatFile);
VANDREL_DEFINE_V1_FLAG(bool, bool, protocol_printer_format_large_ints_as_decimal, false,
                       "Force int64_t to be printed as decimal", kTextFormatFile);
