/*
 * Splits an Any type URL at its last slash, so "a/b/pkg.T" gives "a/b/" and "pkg.T", and decides
 * on failure before it writes either output.
 */
#include "tessera/arena/any_type_url.h"

#include <string>
#include <string_view>

namespace tessera {
namespace internal {

bool ParseAnyTypeUrl(std::string_view type_url, std::string* prefix, std::string* full_type_name) {
  const size_t slash = type_url.rfind('/');
  if (slash == std::string_view::npos || slash + 1 == type_url.size()) {
    return false;
  }
  if (prefix != nullptr) prefix->assign(type_url.substr(0, slash + 1));
  full_type_name->assign(type_url.substr(slash + 1));
  return true;
}

}  // namespace internal
}  // namespace tessera
