// Default hashers and equality of the hash containers. String-like keys
// get transparent functors, so a table of std::string can be searched with
// a std::string_view or a C string without building a std::string.
#ifndef KEEL_CONTAINER_INTERNAL_HASH_FUNCTION_DEFAULTS_H_
#define KEEL_CONTAINER_INTERNAL_HASH_FUNCTION_DEFAULTS_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "keel/hash/hash.h"

namespace keel::container_internal {

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view v) const { return keel::Hash<std::string_view>{}(v); }
};

struct StringEq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return a == b; }
};

// Pointer-like keys compare and hash by address, also across smart
// pointer kinds.
template <typename T>
struct HashEq {
  using Hash = keel::Hash<T>;
  using Eq = std::equal_to<T>;
};

struct StringHashEq {
  using Hash = StringHash;
  using Eq = StringEq;
};
template <>
struct HashEq<std::string> : StringHashEq {};
template <>
struct HashEq<std::string_view> : StringHashEq {};

template <typename T>
struct HashEq<T*> {
  struct Hash {
    using is_transparent = void;
    template <typename U>
    size_t operator()(const U& ptr) const {
      return keel::Hash<const T*>{}(ToPtr(ptr));
    }
  };
  struct Eq {
    using is_transparent = void;
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
      return ToPtr(a) == ToPtr(b);
    }
  };

 private:
  static const T* ToPtr(const T* ptr) { return ptr; }
  template <typename U, typename D>
  static const T* ToPtr(const std::unique_ptr<U, D>& ptr) {
    return ptr.get();
  }
  template <typename U>
  static const T* ToPtr(const std::shared_ptr<U>& ptr) {
    return ptr.get();
  }
};
template <typename T, typename D>
struct HashEq<std::unique_ptr<T, D>> : HashEq<T*> {};
template <typename T>
struct HashEq<std::shared_ptr<T>> : HashEq<T*> {};

template <typename T>
using hash_default_hash = typename HashEq<T>::Hash;
template <typename T>
using hash_default_eq = typename HashEq<T>::Eq;

}  // namespace keel::container_internal

#endif  // KEEL_CONTAINER_INTERNAL_HASH_FUNCTION_DEFAULTS_H_
