// Where the components of one URL lie in a text. A ComponentSpan is an offset
// and a length into a text held elsewhere: length -1 means the component is
// absent, 0 that it is present but empty. A ComponentSet holds the spans of
// all components of one URL (and, for a "filesystem" URL, the set of the URL
// embedded in it), all indexing the same text. Plain values: no locking, one
// owner at a time.
#ifndef URL_URL_COMPONENT_H_
#define URL_URL_COMPONENT_H_

#include <cstdint>
#include <memory>

namespace url {

// Port results of ReadPortNumber and UrlRecord::EffectivePort.
inline constexpr int32_t kPortUnspecified = -1;  // no port
inline constexpr int32_t kPortInvalid = -2;      // not a number from 0 to 65535

struct ComponentSpan {
  constexpr ComponentSpan() = default;
  constexpr ComponentSpan(int32_t b, int32_t len) : begin(b), length(len) {}

  // Present: not absent (possibly empty). Non-empty: at least one character.
  constexpr bool is_present() const { return length != -1; }
  constexpr bool is_nonempty() const { return length > 0; }
  constexpr int32_t end() const { return begin + length; }
  // Makes the span absent.
  constexpr void reset() {
    begin = 0;
    length = -1;
  }
  constexpr bool operator==(const ComponentSpan&) const = default;

  int32_t begin = 0;
  int32_t length = -1;
};

// A span from begin to end (end excluded).
constexpr ComponentSpan MakeRange(int32_t begin, int32_t end) {
  return ComponentSpan(begin, end - begin);
}

struct ComponentSet {
  ComponentSet() = default;
  // Copies own their own inner set.
  ComponentSet(const ComponentSet& other);
  ComponentSet& operator=(const ComponentSet& other);
  ComponentSet(ComponentSet&&) noexcept = default;
  ComponentSet& operator=(ComponentSet&&) noexcept = default;
  ~ComponentSet() = default;

  // Makes every span absent and drops the inner set.
  void Clear();

  ComponentSpan scheme;  // without its colon
  ComponentSpan username;
  ComponentSpan password;
  ComponentSpan host;  // an IPv6 literal with its brackets
  ComponentSpan port;  // digits, without the colon
  ComponentSpan path;
  ComponentSpan query;  // without the "?"
  ComponentSpan ref;    // without the "#"
  // The URL embedded in a "filesystem" URL; its spans index the same text.
  std::unique_ptr<ComponentSet> inner;
};

inline ComponentSet::ComponentSet(const ComponentSet& other)
    : scheme(other.scheme),
      username(other.username),
      password(other.password),
      host(other.host),
      port(other.port),
      path(other.path),
      query(other.query),
      ref(other.ref),
      inner(other.inner ? std::make_unique<ComponentSet>(*other.inner) : nullptr) {}

inline ComponentSet& ComponentSet::operator=(const ComponentSet& other) {
  if (this == &other) return *this;
  scheme = other.scheme;
  username = other.username;
  password = other.password;
  host = other.host;
  port = other.port;
  path = other.path;
  query = other.query;
  ref = other.ref;
  inner = other.inner ? std::make_unique<ComponentSet>(*other.inner) : nullptr;
  return *this;
}

inline void ComponentSet::Clear() {
  scheme.reset();
  username.reset();
  password.reset();
  host.reset();
  port.reset();
  path.reset();
  query.reset();
  ref.reset();
  inner.reset();
}

}  // namespace url

#endif  // URL_URL_COMPONENT_H_
