// Tag for constructors that are usable in constant initialisation of
// objects with static storage: `static keel::Mutex mu(keel::kConstInit);`.
#ifndef KEEL_BASE_CONST_INIT_H_
#define KEEL_BASE_CONST_INIT_H_

namespace keel {
enum ConstInitType { kConstInit };
}  // namespace keel

#if defined(__cpp_constinit)
#define KEEL_CONST_INIT constinit
#else
#define KEEL_CONST_INIT
#endif

#endif  // KEEL_BASE_CONST_INIT_H_
