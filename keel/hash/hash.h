// keel::Hash<T>: the per-process hash of every flat-table key.
//
// Values are produced by keel::hash_internal::MixingHashState, whose seed
// is the load address of a static variable, so hash values differ from one
// process (and one load of the library) to the next: never store or send
// them. Stable values come from Fingerprint64 (keel/hash/fingerprint.h).
//
// A type becomes hashable by providing, findable by argument-dependent
// lookup,
//
//   template <typename H>
//   friend H KeelHashValue(H state, const MyType& v) {
//     return H::combine(std::move(state), v.a, v.b);
//   }
//
// All functions here are pure: no locks, no allocation.
#ifndef KEEL_HASH_HASH_H_
#define KEEL_HASH_HASH_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace keel {
namespace hash_internal {

inline constexpr uint64_t kMul = 0x71b1a19b907d6e33ULL;

// The byte-range hash behind CombineContiguousImpl for 17 bytes and more.
uint64_t SpanHash64(const char* data, size_t len);

inline uint64_t Load64(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof(v));
  return v;  // The library targets little-endian machines only.
}
inline uint32_t Load32(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}
inline uint64_t RotateRight(uint64_t x, int r) { return (x >> r) | (x << ((64 - r) & 63)); }

class MixingHashState;

template <typename T, typename = void>
struct HasKeelHashValue : std::false_type {};

// Ranges longer than this are mixed piece by piece, so that feeding whole
// pieces one call at a time gives the same state as one call.
inline constexpr size_t kPieceSize = 1024;

class MixingHashState {
 public:
  MixingHashState() : state_(Seed()) {}

  // Mixes every value into the state, in order.
  template <typename T, typename... Ts>
  static MixingHashState combine(MixingHashState state, const T& value, const Ts&... values);
  static MixingHashState combine(MixingHashState state) { return state; }

  // Mixes `size` bytes (no length) into the state.
  static MixingHashState combine_contiguous(MixingHashState state, const unsigned char* data,
                                            size_t size) {
    return MixingHashState(CombineContiguousImpl(state.state_, data, size));
  }

  // The hash of one value, from the seed.
  template <typename T>
  static size_t hash(const T& value) {
    return static_cast<size_t>(combine(MixingHashState(Seed()), value).state_);
  }

  // Mixes one 64-bit word: the step behind every integer key.
  static MixingHashState MixWord(MixingHashState state, uint64_t v) {
    return MixingHashState(Mix(state.state_, v));
  }

  uint64_t state() const { return state_; }

  // The state after mixing a byte range into `state`.
  static uint64_t CombineContiguousImpl(uint64_t state, const unsigned char* data, size_t len);
  static uint64_t CombineLargeContiguousImpl64(uint64_t state, const unsigned char* data,
                                               size_t len);
  static uint64_t Mix(uint64_t state, uint64_t v) {
    unsigned __int128 m = static_cast<unsigned __int128>(state + v) * kMul;
    return static_cast<uint64_t>(m) ^ static_cast<uint64_t>(m >> 64);
  }
  static uint64_t Seed() { return reinterpret_cast<uintptr_t>(&kSeed); }
  static MixingHashState FromState(uint64_t s) { return MixingHashState(s); }

 private:
  explicit MixingHashState(uint64_t s) : state_(s) {}

  // Holds its own address; that address is the seed.
  static const void* const kSeed;

  uint64_t state_;
};

inline uint64_t MixingHashState::CombineContiguousImpl(uint64_t state, const unsigned char* data,
                                                       size_t len) {
  if (len > 16) {
    if (len > kPieceSize) {
      return CombineLargeContiguousImpl64(state, data, len);
    }
    return Mix(state, SpanHash64(reinterpret_cast<const char*>(data), len));
  }
  if (len >= 9) {
    uint64_t lo = RotateRight(Load64(data), 53);
    uint64_t hi = Load64(data + len - 8);
    uint64_t s = state + kMul;
    lo += s;
    s ^= hi;
    unsigned __int128 m = static_cast<unsigned __int128>(s) * lo;
    return static_cast<uint64_t>(m) ^ static_cast<uint64_t>(m >> 64);
  }
  if (len >= 4) {
    uint64_t v = uint64_t{Load32(data)} | (uint64_t{Load32(data + len - 4)} << (8 * (len - 4)));
    return Mix(state, v);
  }
  if (len > 0) {
    uint64_t v = uint64_t{data[0]} | (uint64_t{data[len / 2]} << (8 * (len / 2))) |
                 (uint64_t{data[len - 1]} << (8 * (len - 1)));
    return Mix(state, v);
  }
  return state;
}

// Integers: one Mix of the value taken as unsigned and zero-extended.
template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
MixingHashState KeelHashValue(MixingHashState state, T value) {
  using U = std::make_unsigned_t<T>;
  return MixingHashState::MixWord(std::move(state), static_cast<uint64_t>(static_cast<U>(value)));
}

inline MixingHashState KeelHashValue(MixingHashState state, bool value) {
  return MixingHashState::MixWord(std::move(state), value ? 1 : 0);
}

template <typename T, std::enable_if_t<std::is_enum_v<T>, int> = 0>
MixingHashState KeelHashValue(MixingHashState state, T value) {
  return KeelHashValue(std::move(state), static_cast<std::underlying_type_t<T>>(value));
}

// Floating point: +0 and -0 compare equal and so hash equal.
template <typename T, std::enable_if_t<std::is_floating_point_v<T>, int> = 0>
MixingHashState KeelHashValue(MixingHashState state, T value) {
  if (value == 0) value = 0;
  if constexpr (sizeof(T) == 4) {
    uint32_t bits;
    std::memcpy(&bits, &value, 4);
    return MixingHashState::MixWord(std::move(state), bits);
  } else if constexpr (sizeof(T) == 8) {
    uint64_t bits;
    std::memcpy(&bits, &value, 8);
    return MixingHashState::MixWord(std::move(state), bits);
  } else {
    // long double: hash its value as a double pair to skip padding bytes.
    double hi = static_cast<double>(value);
    double lo = static_cast<double>(value - static_cast<T>(hi));
    return MixingHashState::combine(std::move(state), hi, lo);
  }
}

// Pointers: the address mixed twice.
template <typename T>
MixingHashState KeelHashValue(MixingHashState state, T* ptr) {
  auto v = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(ptr));
  return MixingHashState::MixWord(MixingHashState::MixWord(std::move(state), v), v);
}
inline MixingHashState KeelHashValue(MixingHashState state, std::nullptr_t) {
  return KeelHashValue(std::move(state), static_cast<const void*>(nullptr));
}
template <typename T, typename D>
MixingHashState KeelHashValue(MixingHashState state, const std::unique_ptr<T, D>& ptr) {
  return KeelHashValue(std::move(state), ptr.get());
}
template <typename T>
MixingHashState KeelHashValue(MixingHashState state, const std::shared_ptr<T>& ptr) {
  return KeelHashValue(std::move(state), ptr.get());
}

// Strings: the bytes, then the length.
inline MixingHashState KeelHashValue(MixingHashState state, std::string_view s) {
  return MixingHashState::combine(
      MixingHashState::combine_contiguous(
          std::move(state), reinterpret_cast<const unsigned char*>(s.data()), s.size()),
      s.size());
}
template <typename Traits, typename Alloc>
MixingHashState KeelHashValue(MixingHashState state,
                              const std::basic_string<char, Traits, Alloc>& s) {
  return KeelHashValue(std::move(state), std::string_view(s.data(), s.size()));
}

template <typename A, typename B>
MixingHashState KeelHashValue(MixingHashState state, const std::pair<A, B>& p) {
  return MixingHashState::combine(std::move(state), p.first, p.second);
}
template <typename... Ts>
MixingHashState KeelHashValue(MixingHashState state, const std::tuple<Ts...>& t) {
  return std::apply(
      [&state](const auto&... v) { return MixingHashState::combine(std::move(state), v...); }, t);
}
template <typename T, typename A>
MixingHashState KeelHashValue(MixingHashState state, const std::vector<T, A>& v) {
  for (const auto& e : v) state = MixingHashState::combine(std::move(state), e);
  return MixingHashState::combine(std::move(state), v.size());
}
template <typename T>
MixingHashState KeelHashValue(MixingHashState state, const std::optional<T>& o) {
  if (!o) return MixingHashState::combine(std::move(state), false);
  return MixingHashState::combine(std::move(state), *o, true);
}

template <typename T>
struct HasKeelHashValue<T, std::void_t<decltype(KeelHashValue(std::declval<MixingHashState>(),
                                                              std::declval<const T&>()))>>
    : std::true_type {};

template <typename T, typename... Ts>
MixingHashState MixingHashState::combine(MixingHashState state, const T& value,
                                         const Ts&... values) {
  if constexpr (HasKeelHashValue<T>::value) {
    state = KeelHashValue(std::move(state), value);
  } else {
    // Types with only a std::hash specialisation.
    state = MixWord(std::move(state), std::hash<T>{}(value));
  }
  return combine(std::move(state), values...);
}

}  // namespace hash_internal

// The default hasher of the containers; transparent for strings so that
// a table of std::string can be searched by a string_view.
template <typename T>
struct Hash {
  size_t operator()(const T& value) const { return hash_internal::MixingHashState::hash(value); }
};

// A hash state seen by KeelHashValue overloads.
using HashState = hash_internal::MixingHashState;

// Hashes several values as one, e.g. for a composite key.
template <typename... Ts>
size_t HashOf(const Ts&... values) {
  return static_cast<size_t>(
      hash_internal::MixingHashState::combine(hash_internal::MixingHashState(), values...).state());
}

}  // namespace keel

#endif  // KEEL_HASH_HASH_H_
