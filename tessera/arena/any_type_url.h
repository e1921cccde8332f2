// Splitting the type URL of an Any message ("prefix/full.type.Name").
// Stateless and thread-safe.
#ifndef TESSERA_ARENA_ANY_TYPE_URL_H_
#define TESSERA_ARENA_ANY_TYPE_URL_H_

#include <string>
#include <string_view>

namespace tessera {
namespace internal {

// On success `prefix` (when not null) receives the URL up to and including
// its last "/", and `full_type_name` the rest. A URL without a "/" or ending
// in one gives false and leaves the outputs alone.
bool ParseAnyTypeUrl(std::string_view type_url, std::string* prefix, std::string* full_type_name);
inline bool ParseAnyTypeUrl(std::string_view type_url, std::string* full_type_name) {
  return ParseAnyTypeUrl(type_url, nullptr, full_type_name);
}

}  // namespace internal
}  // namespace tessera

#endif  // TESSERA_ARENA_ANY_TYPE_URL_H_
