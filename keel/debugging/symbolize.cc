/*
 * Asks the platform for the symbol's name in a local buffer, then copies it to the caller's, cut
 * to fit.
 */
#include "keel/debugging/symbolize.h"

#include <algorithm>
#include <cstring>

#include "platform/symbolize.h"

namespace keel {
namespace {
constexpr int kMaxNameLength = 2000;
}  // namespace

bool Symbolize(const void* pc, char* out, int out_size) {
  if (out_size < 1) return false;
  char name[kMaxNameLength + 1];
  if (!platform::SymbolFromAddress(pc, name, kMaxNameLength)) return false;
  std::strncpy(out, name, static_cast<std::size_t>(out_size));
  // strncpy pads a short name with NULs, so a nonzero last byte means the name did not fit.
  if (out[out_size - 1] != '\0') {
    // Cut: mark it with "..." before the final NUL.
    const int dots = std::min(3, out_size - 1);
    std::memset(out + out_size - 1 - dots, '.', static_cast<std::size_t>(dots));
    out[out_size - 1] = '\0';
  }
  return true;
}

}  // namespace keel
