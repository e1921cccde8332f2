#include <string>
#include <string_view>

#include "keel/cord/cord.h"
#include "util/coding/utf8.h"

namespace utf8 {
namespace {

// Walks the cord's chunks where the cord offers them; a cord without a
// chunk interface is validated as one flat copy.
template <typename CordT>
bool ValidateCord(const CordT& cord) {
  if constexpr (requires { cord.Chunks(); }) {
    ChunkedValidator v;
    for (std::string_view chunk : cord.Chunks()) {
      if (!v.Feed(chunk)) return false;
    }
    return v.Done();
  } else {
    std::string flat = static_cast<std::string>(cord);
    return IsStructurallyValid(flat);
  }
}

}  // namespace

bool IsStructurallyValidCord(const keel::Cord& cord) {
  return ValidateCord(cord);
}

}  // namespace utf8
