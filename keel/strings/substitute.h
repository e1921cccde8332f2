// Positional substitution into a template: "$0" to "$9" stand for the
// arguments and "$$" for one '$'. A template that names a missing argument
// or holds a '$' followed by anything else is not expanded at all (nothing
// is appended). Thread-safe.
#ifndef KEEL_STRINGS_SUBSTITUTE_H_
#define KEEL_STRINGS_SUBSTITUTE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

#include "keel/strings/numbers.h"
#include "keel/strings/str_cat.h"
#include "keel/strings/string_view.h"

namespace keel {
namespace substitute_internal {

// One argument: a view, or the text of a number in its own buffer.
class Arg {
 public:
  // A null pointer becomes an empty piece instead of reaching the string_view constructor, which
  // would read through it to find the length. Other text is viewed up to its NUL and not copied.
  Arg(const char* value)  // NOLINT(runtime/explicit)
      : piece_(value == nullptr ? string_view() : string_view(value)) {}
  // Views the string's own bytes, so the string must stay alive and unchanged until the expansion
  // is done.
  Arg(const std::string& value) : piece_(value) {}                // NOLINT(runtime/explicit)
  Arg(string_view value) : piece_(value) {}                       // NOLINT(runtime/explicit)
  // piece_ takes the address of scratch_ first and the body then stores the byte there. A char
  // prints as itself, which is why the integral overload below shuts it out.
  Arg(char value) : piece_(scratch_, 1) { scratch_[0] = value; }  // NOLINT(runtime/explicit)
  // Both literals have static storage, so scratch_ is not needed.
  Arg(bool value) : piece_(value ? "true" : "false") {}           // NOLINT(runtime/explicit)
  // FastIntToBuffer writes into scratch_ and returns the end of the digits, so subtracting the
  // start gives the length: 1234 ends at scratch_ + 4 and makes a piece of 4 bytes.
  template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, char> && !std::is_same_v<T, bool>)
      Arg(T value)  // NOLINT(runtime/explicit)
      : piece_(scratch_,
               static_cast<size_t>(numbers_internal::FastIntToBuffer(value, scratch_) - scratch_)) {
  }
  // The underlying type picks the overload: an enum over int prints its number, one over char its
  // character, and one over bool true or false.
  template <typename E>
  requires std::is_enum_v<E> Arg(E value)  // NOLINT(runtime/explicit)
      : Arg(static_cast<std::underlying_type_t<E>>(value)) {}
  // The call fills scratch_ and returns the length, so the digits are in place once piece_ is set.
  Arg(float value)  // NOLINT(runtime/explicit)
      : piece_(scratch_, numbers_internal::SixDigitsToBuffer(value, scratch_)) {}
  Arg(double value)  // NOLINT(runtime/explicit)
      : piece_(scratch_, numbers_internal::SixDigitsToBuffer(value, scratch_)) {}
  Arg(Hex hex);  // NOLINT(runtime/explicit)
  // A pointer prints as "0x" and hexadecimal digits, null as "NULL".
  Arg(const void* value);  // NOLINT(runtime/explicit)

  // piece_ may point into this object's own scratch_, so a memberwise copy would view the buffer
  // of its source, which may be gone first.
  Arg(const Arg&) = delete;
  Arg& operator=(const Arg&) = delete;

  // The view is good only while this Arg lives, and for viewed text only while the caller's bytes
  // do too.
  string_view piece() const { return piece_; }

 private:
  // Points at the caller's bytes, at a literal or into scratch_, depending on the constructor.
  string_view piece_;
  // Must stay without an initializer: the number constructors fill it while piece_, declared
  // earlier, is being initialized, and an initializer here would run afterwards and wipe the
  // digits.
  char scratch_[numbers_internal::kFastToBufferSize];
};

// Appends the expansion of `format` with `args[0..num_args)` (at most 10)
// to *output, or nothing when the template is bad.
void SubstituteAndAppendArray(std::string* output, string_view format, const string_view* args,
                              size_t num_args);

}  // namespace substitute_internal

// Keeps what *output already holds and adds the expansion after it.
template <typename... Args>
void SubstituteAndAppend(std::string* output, string_view format, const Args&... args) {
  // A placeholder has a single digit, so an eleventh argument could never be named.
  static_assert(sizeof...(Args) <= 10, "at most ten arguments");
  // An empty pack would declare an array of no elements, which C++ does not allow. With a count of
  // 0 every digit placeholder is out of range, while "$$" still works.
  if constexpr (sizeof...(Args) == 0) {
    substitute_internal::SubstituteAndAppendArray(output, format, nullptr, 0);
  } else {
    const string_view pieces[] = {static_cast<const substitute_internal::Arg&>(args).piece()...};
    substitute_internal::SubstituteAndAppendArray(output, format, pieces, sizeof...(Args));
  }
}

// Substitution with arguments converted through substitute_internal::Arg.
inline std::string Substitute(string_view format) {
  // "100$$" gives "100$", while "$0" gives an empty string because nothing is appended.
  std::string result;
  SubstituteAndAppend(&result, format);
  return result;
}
// KEEL_SUBST_ARG(0) becomes the parameter a0. The caller's value converts at the call, and a
// temporary Arg lives until the caller's full expression ends, so its piece stays valid throughout
// the expansion.
#define KEEL_SUBST_ARG(n) const substitute_internal::Arg& a##n
// An empty result may mean a bad template or an expansion of no bytes; the return value does not
// tell them apart.
inline std::string Substitute(string_view format, KEEL_SUBST_ARG(0)) {
  std::string r;
  // The index in p is the placeholder's digit, so the order matters. The count passed below must
  // equal the array's length, as it is the only bound the digits are checked against.
  const string_view p[] = {a0.piece()};
  substitute_internal::SubstituteAndAppendArray(&r, format, p, 1);
  return r;
}
// Arguments may be used in any order, repeatedly or not at all: "$1-$0-$1" with "a" and "b" gives
// "b-a-b".
inline std::string Substitute(string_view format, KEEL_SUBST_ARG(0), KEEL_SUBST_ARG(1)) {
  std::string r;
  const string_view p[] = {a0.piece(), a1.piece()};
  substitute_internal::SubstituteAndAppendArray(&r, format, p, 2);
  return r;
}
// One placeholder past the count voids the whole text: "$0 $3" gives an empty string here, not the
// part before "$3".
inline std::string Substitute(string_view format, KEEL_SUBST_ARG(0), KEEL_SUBST_ARG(1),
                              KEEL_SUBST_ARG(2)) {
  std::string r;
  const string_view p[] = {a0.piece(), a1.piece(), a2.piece()};
  substitute_internal::SubstituteAndAppendArray(&r, format, p, 3);
  return r;
}
inline std::string Substitute(string_view format, KEEL_SUBST_ARG(0), KEEL_SUBST_ARG(1),
                              KEEL_SUBST_ARG(2), KEEL_SUBST_ARG(3)) {
  std::string r;
  const string_view p[] = {a0.piece(), a1.piece(), a2.piece(), a3.piece()};
  substitute_internal::SubstituteAndAppendArray(&r, format, p, 4);
  return r;
}
// Only views are gathered in p; the argument bytes are copied once, straight into r.
inline std::string Substitute(string_view format, KEEL_SUBST_ARG(0), KEEL_SUBST_ARG(1),
                              KEEL_SUBST_ARG(2), KEEL_SUBST_ARG(3), KEEL_SUBST_ARG(4)) {
  std::string r;
  const string_view p[] = {a0.piece(), a1.piece(), a2.piece(), a3.piece(), a4.piece()};
  substitute_internal::SubstituteAndAppendArray(&r, format, p, 5);
  return r;
}
inline std::string Substitute(string_view format, KEEL_SUBST_ARG(0), KEEL_SUBST_ARG(1),
                              KEEL_SUBST_ARG(2), KEEL_SUBST_ARG(3), KEEL_SUBST_ARG(4),
                              KEEL_SUBST_ARG(5)) {
  std::string r;
  const string_view p[] = {a0.piece(), a1.piece(), a2.piece(), a3.piece(), a4.piece(), a5.piece()};
  substitute_internal::SubstituteAndAppendArray(&r, format, p, 6);
  return r;
}
inline std::string Substitute(string_view format, KEEL_SUBST_ARG(0), KEEL_SUBST_ARG(1),
                              KEEL_SUBST_ARG(2), KEEL_SUBST_ARG(3), KEEL_SUBST_ARG(4),
                              KEEL_SUBST_ARG(5), KEEL_SUBST_ARG(6)) {
  std::string r;
  const string_view p[] = {a0.piece(), a1.piece(), a2.piece(), a3.piece(),
                           a4.piece(), a5.piece(), a6.piece()};
  substitute_internal::SubstituteAndAppendArray(&r, format, p, 7);
  return r;
}
inline std::string Substitute(string_view format, KEEL_SUBST_ARG(0), KEEL_SUBST_ARG(1),
                              KEEL_SUBST_ARG(2), KEEL_SUBST_ARG(3), KEEL_SUBST_ARG(4),
                              KEEL_SUBST_ARG(5), KEEL_SUBST_ARG(6), KEEL_SUBST_ARG(7)) {
  std::string r;
  const string_view p[] = {a0.piece(), a1.piece(), a2.piece(), a3.piece(),
                           a4.piece(), a5.piece(), a6.piece(), a7.piece()};
  substitute_internal::SubstituteAndAppendArray(&r, format, p, 8);
  return r;
}
inline std::string Substitute(string_view format, KEEL_SUBST_ARG(0), KEEL_SUBST_ARG(1),
                              KEEL_SUBST_ARG(2), KEEL_SUBST_ARG(3), KEEL_SUBST_ARG(4),
                              KEEL_SUBST_ARG(5), KEEL_SUBST_ARG(6), KEEL_SUBST_ARG(7),
                              KEEL_SUBST_ARG(8)) {
  std::string r;
  const string_view p[] = {a0.piece(), a1.piece(), a2.piece(), a3.piece(), a4.piece(),
                           a5.piece(), a6.piece(), a7.piece(), a8.piece()};
  substitute_internal::SubstituteAndAppendArray(&r, format, p, 9);
  return r;
}
// "$9" names a9, but "$10" is read as "$1" followed by a plain '0'.
inline std::string Substitute(string_view format, KEEL_SUBST_ARG(0), KEEL_SUBST_ARG(1),
                              KEEL_SUBST_ARG(2), KEEL_SUBST_ARG(3), KEEL_SUBST_ARG(4),
                              KEEL_SUBST_ARG(5), KEEL_SUBST_ARG(6), KEEL_SUBST_ARG(7),
                              KEEL_SUBST_ARG(8), KEEL_SUBST_ARG(9)) {
  std::string r;
  const string_view p[] = {a0.piece(), a1.piece(), a2.piece(), a3.piece(), a4.piece(),
                           a5.piece(), a6.piece(), a7.piece(), a8.piece(), a9.piece()};
  substitute_internal::SubstituteAndAppendArray(&r, format, p, 10);
  return r;
}
#undef KEEL_SUBST_ARG

}  // namespace keel

#endif  // KEEL_STRINGS_SUBSTITUTE_H_
