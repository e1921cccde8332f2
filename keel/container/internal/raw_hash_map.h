// raw_hash_map: raw_hash_set plus the map operations (operator[], at,
// try_emplace, insert_or_assign) for policies whose elements are
// std::pair<const K, V>.
#ifndef KEEL_CONTAINER_INTERNAL_RAW_HASH_MAP_H_
#define KEEL_CONTAINER_INTERNAL_RAW_HASH_MAP_H_

#include <tuple>
#include <type_traits>
#include <utility>

#include "keel/container/internal/container_memory.h"
#include "keel/container/internal/raw_hash_set.h"
#include "keel/log/check.h"

namespace keel::container_internal {

// Adds keyed access on top of a hash table whose elements are key/value pairs. Both insertion
// helpers work in two steps: the base's find_or_prepare_insert returns a slot index and a flag,
// and when the flag is true that slot is already marked full and counted but still raw, so
// emplace_at must construct into it before anything reads the slot. Lookups go through the base's
// find. The class holds no data of its own and names base members through `this->`, since the base
// depends on template parameters.
template <typename Policy, typename Hash, typename Eq, typename Alloc>
class raw_hash_map : public raw_hash_set<Policy, Hash, Eq, Alloc> {
  using Base = raw_hash_set<Policy, Hash, Eq, Alloc>;
  template <typename K>
  using key_arg = typename Base::template key_arg<K>;

 public:
  using key_type = typename Policy::key_type;
  using mapped_type = typename Policy::mapped_type;
  using iterator = typename Base::iterator;
  using const_iterator = typename Base::const_iterator;

  // Using-declarations do not inherit a default constructor, so it is declared here.
  raw_hash_map() = default;
  using Base::Base;

  // The key is copied only when it is new; on a hit neither k nor args is consumed.
  template <typename... Args>
  std::pair<iterator, bool> try_emplace(const key_type& k, Args&&... args) {
    return try_emplace_impl(k, std::forward<Args>(args)...);
  }
  // An rvalue key is moved from only when it was absent, so after a failed insertion the caller
  // still has k and args intact.
  template <typename... Args>
  std::pair<iterator, bool> try_emplace(key_type&& k, Args&&... args) {
    return try_emplace_impl(std::move(k), std::forward<Args>(args)...);
  }
  // The hint is ignored; the probe start comes from the hash alone.
  template <typename... Args>
  iterator try_emplace(const_iterator, const key_type& k, Args&&... args) {
    return try_emplace(k, std::forward<Args>(args)...).first;
  }
  template <typename... Args>
  iterator try_emplace(const_iterator, key_type&& k, Args&&... args) {
    return try_emplace(std::move(k), std::forward<Args>(args)...).first;
  }

  template <typename V>
  std::pair<iterator, bool> insert_or_assign(const key_type& k, V&& v) {
    return insert_or_assign_impl(k, std::forward<V>(v));
  }
  template <typename V>
  std::pair<iterator, bool> insert_or_assign(key_type&& k, V&& v) {
    return insert_or_assign_impl(std::move(k), std::forward<V>(v));
  }

  // The value of an existing key; a missing key is a programming error.
  template <typename K = key_type>
  mapped_type& at(const key_arg<K>& key) {
    auto it = this->find(key);
    CHECK(it != this->end()) << "keel::flat_hash_map::at: key not found";
    return Policy::value(&*it);
  }
  template <typename K = key_type>
  const mapped_type& at(const key_arg<K>& key) const {
    auto it = this->find(key);
    CHECK(it != this->end()) << "keel::flat_hash_map::at: key not found";
    return Policy::value(&*it);
  }

  // try_emplace without value arguments value-initialises the mapped value, so with an int value a
  // missing key yields 0.
  mapped_type& operator[](const key_type& key) { return Policy::value(&*try_emplace(key).first); }
  mapped_type& operator[](key_type&& key) {
    return Policy::value(&*try_emplace(std::move(key)).first);
  }
  // Takes part for argument types other than key_type from which a key_type can be constructed.
  // With a transparent hasher and equality a hit builds no key_type here; a miss probes again
  // inside try_emplace.
  template <typename K = key_type, std::enable_if_t<!std::is_same_v<std::decay_t<K>, key_type> &&
                                                        std::is_constructible_v<key_type, const K&>,
                                                    int> = 0>
  mapped_type& operator[](const K& key) {
    auto it = this->find(key);
    if (it != this->end()) return Policy::value(&*it);
    return Policy::value(&*try_emplace(key_type(key)).first);
  }

 private:
  template <typename K, typename... Args>
  std::pair<iterator, bool> try_emplace_impl(K&& k, Args&&... args) {
    // k is a named reference and so an lvalue here: the lookup reads it without moving from it.
    auto res = this->find_or_prepare_insert(k);
    if (res.second) {
      // The piecewise form builds key and value directly in the slot, so at this point the value
      // needs neither a copy nor a move, and args may be empty.
      this->emplace_at(res.first, std::piecewise_construct,
                       std::forward_as_tuple(std::forward<K>(k)),
                       std::forward_as_tuple(std::forward<Args>(args)...));
    }
    // The index refers to the arrays as they stand after any rehash, so the iterator is made from
    // it only now.
    return {this->iterator_at(res.first), res.second};
  }
  template <typename K, typename V>
  std::pair<iterator, bool> insert_or_assign_impl(K&& k, V&& v) {
    auto res = this->find_or_prepare_insert(k);
    if (res.second) {
      this->emplace_at(res.first, std::forward<K>(k), std::forward<V>(v));
    } else {
      // On a hit just the value is replaced; the stored key stays and k is left unconsumed.
      Policy::value(&*this->iterator_at(res.first)) = std::forward<V>(v);
    }
    return {this->iterator_at(res.first), res.second};
  }
};

// Decomposes emplace arguments into the key, when the key is at hand.
template <typename K, typename... Args>
struct MapCanDecompose : std::false_type {};
// With two arguments the first must already be a K, apart from const and reference. For K =
// std::string, emplace("a", 1) does not qualify, so the element is built before its key is looked
// up.
template <typename K, typename A, typename B>
struct MapCanDecompose<K, A, B> : std::is_same<std::remove_cv_t<std::remove_reference_t<A>>, K> {};
template <typename K, typename P>
struct MapCanDecompose<K, P> : std::false_type {};
// Dropping const from X accepts both std::pair<K, V> and the stored std::pair<const K, V>. The
// reference forms below are needed because a forwarded lvalue deduces a reference type, which this
// one does not match.
template <typename K, typename X, typename Y>
struct MapCanDecompose<K, std::pair<X, Y>> : std::is_same<std::remove_cv_t<X>, K> {};
template <typename K, typename X, typename Y>
struct MapCanDecompose<K, std::pair<X, Y>&> : std::is_same<std::remove_cv_t<X>, K> {};
template <typename K, typename X, typename Y>
struct MapCanDecompose<K, const std::pair<X, Y>&> : std::is_same<std::remove_cv_t<X>, K> {};
template <typename K, typename X, typename Y>
struct MapCanDecompose<K, std::pair<X, Y>&&> : std::is_same<std::remove_cv_t<X>, K> {};

// The key and value half of a map policy. raw_hash_set also calls slot_type's construct, destroy,
// transfer and element through its policy, so a complete policy has to supply those as well.
template <typename K, typename V>
struct MapPolicyBase {
  using key_type = K;
  using mapped_type = V;
  using init_type = std::pair<K, V>;
  using value_type = std::pair<const K, V>;
  static constexpr bool kConstantIterators = false;

  template <typename... Args>
  struct CanDecompose : MapCanDecompose<K, Args...> {};

  // The key is passed twice: as an lvalue for the lookup and forwarded for the construction. The
  // functor must finish with the first before it consumes the second.
  template <typename F, typename A, typename B>
  static decltype(auto) apply(F&& f, A&& k, B&& v) {
    return f(k, std::forward<A>(k), std::forward<B>(v));
  }
  template <typename F, typename P>
  static decltype(auto) apply(F&& f, P&& p) {
    return f(p.first, std::forward<P>(p));
  }

  static const K& key(const value_type& v) { return v.first; }
  static V& value(value_type* v) { return v->second; }
  static const V& value(const value_type* v) { return v->second; }
  template <typename H>
  static size_t apply_hash(const H& h, const value_type& v) {
    return h(v.first);
  }
  // Compares mapped values alone, because the table's operator== has already matched the keys
  // through find.
  static bool equal_values(const value_type& a, const value_type& b) {
    return a.second == b.second;
  }
};

}  // namespace keel::container_internal

#endif  // KEEL_CONTAINER_INTERNAL_RAW_HASH_MAP_H_
