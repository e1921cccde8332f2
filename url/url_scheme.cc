#include "url/url_scheme.h"

#include <array>
#include <atomic>

#include "keel/base/call_once.h"
#include "url/url_canon_util.h"

namespace url {
namespace {

constexpr int kStandardSchemeCount = 11;

keel::once_flag standard_schemes_once;
std::array<std::string_view, kStandardSchemeCount> standard_schemes;
std::atomic<int> standard_scheme_fills{0};

void FillStandardSchemes() {
  standard_schemes = {"http", "https",      "file",           "ftp",     "gopher",  "ws",
                      "wss",  "filesystem", "quic-transport", "http-so", "https-so"};
  standard_scheme_fills.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

std::span<const std::string_view> StandardSchemes() {
  keel::call_once(standard_schemes_once, FillStandardSchemes);
  return standard_schemes;
}

bool IsStandardScheme(const char* text, ComponentSpan scheme) {
  const std::span<const std::string_view> schemes = StandardSchemes();
  if (!scheme.is_nonempty()) return false;
  const std::string_view name(text + scheme.begin, static_cast<size_t>(scheme.length));
  for (std::string_view standard : schemes) {
    if (EqualsLowercaseAscii(name, standard)) return true;
  }
  return false;
}

bool SchemeIs(const char* text, ComponentSpan scheme, std::string_view literal) {
  if (!scheme.is_nonempty()) return literal.empty();
  return EqualsLowercaseAscii(
      std::string_view(text + scheme.begin, static_cast<size_t>(scheme.length)), literal);
}

int32_t DefaultPortOf(const char* scheme, int32_t length) {
  struct Entry {
    std::string_view scheme;
    int32_t port;
  };
  static constexpr Entry kDefaults[] = {{"http", 80},    {"https", 443},   {"ftp", 21},
                                        {"gopher", 70},  {"ws", 80},       {"wss", 443},
                                        {"http-so", 80}, {"https-so", 443}};
  if (scheme == nullptr || length <= 0) return kPortUnspecified;
  const std::string_view name(scheme, static_cast<size_t>(length));
  for (const Entry& entry : kDefaults) {
    if (entry.scheme == name) return entry.port;
  }
  return kPortUnspecified;
}

int StandardSchemeFillCountForTesting() {
  return standard_scheme_fills.load(std::memory_order_relaxed);
}

}  // namespace url
