// The text of a failed comparison check: "<expression> (<value 1> vs. <value
// 2>)". Operands are printed with default stream flags (a bool as 1 or 0),
// bytes as 'c' or "unsigned char value <n>", null strings and pointers as
// "(null)". Thread-safe; each call builds its own text.
#ifndef KEEL_LOG_CHECK_OP_H_
#define KEEL_LOG_CHECK_OP_H_

#include <cstddef>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace keel {
namespace log_internal {

class CheckOpMessageBuilder final {
 public:
  // Writes `exprtext` and " (".
  explicit CheckOpMessageBuilder(const char* exprtext);
  CheckOpMessageBuilder(const CheckOpMessageBuilder&) = delete;
  CheckOpMessageBuilder& operator=(const CheckOpMessageBuilder&) = delete;

  std::ostream& ForVar1() { return stream_; }
  // Writes " vs. " and returns the stream for the second operand.
  std::ostream& ForVar2();
  // Writes ")" and returns the text; the caller owns it.
  std::string* NewString();

 private:
  std::ostringstream stream_;
};

template <typename T>
void MakeCheckOpValueString(std::ostream& os, const T& v) {
  os << v;
}
void MakeCheckOpValueString(std::ostream& os, char v);
void MakeCheckOpValueString(std::ostream& os, signed char v);
void MakeCheckOpValueString(std::ostream& os, unsigned char v);
void MakeCheckOpValueString(std::ostream& os, const char* v);
void MakeCheckOpValueString(std::ostream& os, const void* v);
void MakeCheckOpValueString(std::ostream& os, std::nullptr_t);

template <typename T1, typename T2>
std::string* MakeCheckOpString(const T1& v1, const T2& v2, const char* exprtext) {
  CheckOpMessageBuilder comb(exprtext);
  MakeCheckOpValueString(comb.ForVar1(), v1);
  MakeCheckOpValueString(comb.ForVar2(), v2);
  return comb.NewString();
}

extern template std::string* MakeCheckOpString(const bool&, const bool&, const char*);
extern template std::string* MakeCheckOpString(const long long&, const long long&, const char*);
extern template std::string* MakeCheckOpString(const unsigned long long&, const unsigned long long&,
                                               const char*);
extern template std::string* MakeCheckOpString(const unsigned long long&, const long long&,
                                               const char*);
extern template std::string* MakeCheckOpString(const long long&, const unsigned long long&,
                                               const char*);
extern template std::string* MakeCheckOpString(const char* const&, const char* const&, const char*);
extern template std::string* MakeCheckOpString(const void* const&, const void* const&, const char*);

// The form an operand is printed in: integers widen to 64 bits, strings and
// pointers decay, scoped enums show their value, everything else as itself.
template <typename T>
decltype(auto) CheckOpValue(const T& v) {
  using U = std::remove_cv_t<T>;
  if constexpr (std::is_same_v<U, bool> || std::is_same_v<U, char> ||
                std::is_same_v<U, signed char> || std::is_same_v<U, unsigned char>) {
    return U{v};
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    return static_cast<long long>(v);
  } else if constexpr (std::is_integral_v<U>) {
    return static_cast<unsigned long long>(v);
  } else if constexpr (std::is_enum_v<U>) {
    return CheckOpValue(static_cast<std::underlying_type_t<U>>(v));
  } else if constexpr (std::is_array_v<U> || std::is_pointer_v<U>) {
    using Elem = std::remove_cv_t<std::remove_pointer_t<std::decay_t<U>>>;
    if constexpr (std::is_same_v<Elem, char>) {
      return static_cast<const char*>(v);
    } else {
      return static_cast<const void*>(v);
    }
  } else if constexpr (std::is_null_pointer_v<U>) {
    return static_cast<const void*>(nullptr);
  } else {
    return (v);
  }
}

// Integers compare by value (a negative number is less than any unsigned
// one); everything else with the operator.
template <typename T>
inline constexpr bool kIsComparableInteger =
    std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
    !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> && !std::is_same_v<T, char32_t> &&
    !std::is_same_v<T, wchar_t>;

#define KEEL_LOG_INTERNAL_DEFINE_CHECK_OP_IMPL(name, op, cmp)                        \
  template <typename T1, typename T2>                                                \
  inline std::string* name##Impl(const T1& v1, const T2& v2, const char* exprtext) { \
    bool ok;                                                                         \
    if constexpr (kIsComparableInteger<std::remove_cv_t<T1>> &&                      \
                  kIsComparableInteger<std::remove_cv_t<T2>>) {                      \
      ok = std::cmp(v1, v2);                                                         \
    } else {                                                                         \
      ok = static_cast<bool>(v1 op v2);                                              \
    }                                                                                \
    if (__builtin_expect(ok, 1)) return nullptr;                                     \
    return MakeCheckOpString(CheckOpValue(v1), CheckOpValue(v2), exprtext);          \
  }

KEEL_LOG_INTERNAL_DEFINE_CHECK_OP_IMPL(Check_EQ, ==, cmp_equal)
KEEL_LOG_INTERNAL_DEFINE_CHECK_OP_IMPL(Check_NE, !=, cmp_not_equal)
KEEL_LOG_INTERNAL_DEFINE_CHECK_OP_IMPL(Check_LE, <=, cmp_less_equal)
KEEL_LOG_INTERNAL_DEFINE_CHECK_OP_IMPL(Check_LT, <, cmp_less)
KEEL_LOG_INTERNAL_DEFINE_CHECK_OP_IMPL(Check_GE, >=, cmp_greater_equal)
KEEL_LOG_INTERNAL_DEFINE_CHECK_OP_IMPL(Check_GT, >, cmp_greater)
#undef KEEL_LOG_INTERNAL_DEFINE_CHECK_OP_IMPL

}  // namespace log_internal
}  // namespace keel

#endif  // KEEL_LOG_CHECK_OP_H_
