/*
 * Validates a cord chunk by chunk; Done() then rejects a sequence left unfinished at the end.
 */
#include <string_view>

#include "keel/cord/cord.h"
#include "util/coding/utf8.h"

namespace utf8 {

bool IsStructurallyValidCord(const keel::Cord& cord) {
  ChunkedValidator v;
  for (std::string_view chunk : cord.Chunks()) {
    if (!v.Feed(chunk)) return false;
  }
  return v.Done();
}

}  // namespace utf8
