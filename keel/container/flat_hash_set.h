// keel::flat_hash_set: an unordered set stored inline in one
// open-addressing array (see internal/raw_hash_set.h for the layout).
//
// Insertion may move elements, invalidating pointers and iterators when
// the table grows or rehashes; erase() never moves other elements. Keys
// are hashed with keel::Hash (per process).
//
// Not synchronised: one writer at a time, and readers only while nobody
// writes.
#ifndef KEEL_CONTAINER_FLAT_HASH_SET_H_
#define KEEL_CONTAINER_FLAT_HASH_SET_H_

#include <memory>
#include <type_traits>
#include <utility>

#include "keel/container/internal/container_memory.h"
#include "keel/container/internal/hash_function_defaults.h"
#include "keel/container/internal/raw_hash_set.h"

namespace keel {
namespace container_internal {

template <typename T>
struct SetPolicyBase {
  using key_type = T;
  using init_type = T;
  using value_type = T;
  static constexpr bool kConstantIterators = true;

  template <typename... Args>
  struct CanDecompose : std::false_type {};
  template <typename A>
  struct CanDecompose<A> : std::is_same<std::remove_cv_t<std::remove_reference_t<A>>, T> {};

  template <typename F, typename A>
  static decltype(auto) apply(F&& f, A&& a) {
    return f(a, std::forward<A>(a));
  }

  static const T& key(const T& v) { return v; }
  template <typename H>
  static size_t apply_hash(const H& h, const T& v) {
    return h(v);
  }
  static bool equal_values(const T&, const T&) { return true; }
};

template <typename T>
struct FlatHashSetPolicy : SetPolicyBase<T>, set_slot_policy<T> {
  using value_type = T;
};

}  // namespace container_internal

template <typename T, typename Hash = container_internal::hash_default_hash<T>,
          typename Eq = container_internal::hash_default_eq<T>, typename Alloc = std::allocator<T>>
class flat_hash_set
    : public container_internal::raw_hash_set<container_internal::FlatHashSetPolicy<T>, Hash, Eq,
                                              Alloc> {
  using Base =
      container_internal::raw_hash_set<container_internal::FlatHashSetPolicy<T>, Hash, Eq, Alloc>;

 public:
  flat_hash_set() = default;
  using Base::Base;
};

template <typename T, typename H, typename E, typename A, typename Pred>
size_t erase_if(flat_hash_set<T, H, E, A>& c, Pred pred) {
  return container_internal::EraseIf(c, pred);
}

}  // namespace keel

#endif  // KEEL_CONTAINER_FLAT_HASH_SET_H_
