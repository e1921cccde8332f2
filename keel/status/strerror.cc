/*
 * Turns error numbers into text, from a table built on first use for 0 to 134 and by a direct
 * query for the rest. Both routes go through the same function, so their texts and fallback agree.
 */
#include "keel/status/strerror.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform/last_error.h"

namespace keel::base_internal {
namespace {

constexpr int kCachedErrors = 135;

std::string StrErrorUncached(int error_number) {
  char buf[100];
  buf[0] = '\0';
  const char* text = platform::RuntimeErrorText(error_number, buf, sizeof(buf));
  buf[sizeof(buf) - 1] = '\0';
  std::string_view view = text == nullptr ? std::string_view() : std::string_view(text);
  if (text == nullptr || view.empty() || view == "Unknown error") {
    std::snprintf(buf, sizeof(buf), "Unknown error %d", error_number);
    return buf;
  }
  return std::string(view);
}

const std::array<std::string, kCachedErrors>& ErrorTable() {
  // Never freed, so static destructors can still look texts up; threads racing for the first call
  // wait until one has filled it.
  static const auto* table = [] {
    auto* t = new std::array<std::string, kCachedErrors>;
    for (int i = 0; i < kCachedErrors; ++i) (*t)[i] = StrErrorUncached(i);
    return t;
  }();
  return *table;
}

}  // namespace

std::string StrError(int error_number) {
  // Taken before the lookup, since the runtime call may set errno.
  int saved = errno;
  std::string text = error_number >= 0 && error_number < kCachedErrors
                         ? ErrorTable()[error_number]
                         : StrErrorUncached(error_number);
  errno = saved;
  return text;
}

}  // namespace keel::base_internal
