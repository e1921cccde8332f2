// keel::BitGenRef: a non-owning reference to any generator of 64-bit
// words; the generator must outlive the reference.
#ifndef KEEL_RANDOM_BIT_GEN_REF_H_
#define KEEL_RANDOM_BIT_GEN_REF_H_

#include <cstdint>
#include <memory>
#include <type_traits>

namespace keel {

class BitGenRef {
 public:
  using result_type = uint64_t;

  template <typename URBG, typename = std::enable_if_t<!std::is_same_v<URBG, BitGenRef>>>
  BitGenRef(URBG& gen)  // NOLINT: implicit like a reference
      : t_erased_gen_ptr_(reinterpret_cast<uintptr_t>(std::addressof(gen))),
        generate_impl_fn_(&ImplFn<URBG>) {}

  static constexpr result_type(min)() { return 0; }
  static constexpr result_type(max)() { return ~result_type{0}; }

  result_type operator()() { return generate_impl_fn_(t_erased_gen_ptr_); }

 private:
  template <typename URBG>
  static uint64_t ImplFn(uintptr_t ptr) {
    static_assert(sizeof(typename URBG::result_type) == 8, "BitGenRef needs 64-bit generators");
    return static_cast<uint64_t>((*reinterpret_cast<URBG*>(ptr))());
  }

  uintptr_t t_erased_gen_ptr_;
  uint64_t (*generate_impl_fn_)(uintptr_t);
};

}  // namespace keel

#endif  // KEEL_RANDOM_BIT_GEN_REF_H_
