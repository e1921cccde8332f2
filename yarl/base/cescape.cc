/*
 * Escapes text in one pass over its bytes, into a string that may outgrow the reservation, as each
 * escape adds a byte.
 */
#include "yarl/base/cescape.h"

namespace yarl::base {

std::string CEscapeText(std::string_view text) {
  static constexpr char kControlEscapes[] = "abtnvfr";  // bytes 7 to 13
  std::string result;
  result.reserve(text.size());
  for (const char c : text) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte >= 7 && byte <= 13) {
      result += '\\';
      // Byte 10, a newline, picks index 3, the 'n'.
      result += kControlEscapes[byte - 7];
    } else if (c == '"' || c == '\'' || c == '\\') {
      result += '\\';
      result += c;
    } else {
      result += c;
    }
  }
  return result;
}

}  // namespace yarl::base
