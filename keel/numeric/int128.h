// Unsigned 128-bit integers.
//
// `keel::uint128` holds two 64-bit words, low then high, and behaves like a
// built-in unsigned integer: wrapping arithmetic, shifts, comparisons and
// bit operations. Values are plain data; any number of threads may use
// different values at once.
#ifndef KEEL_NUMERIC_INT128_H_
#define KEEL_NUMERIC_INT128_H_

#include <cstdint>
#include <iosfwd>
#include <string>
#include <type_traits>

namespace keel {

// Addition, subtraction, multiplication and shifts convert to the compiler's unsigned __int128 and
// back, while the bitwise operators and comparisons work on the two words directly.
class uint128 {
 public:
  // The member initializers make a default-constructed value zero.
  constexpr uint128() = default;
  // Signed values are sign-extended, as for built-in conversions.
  constexpr uint128(int v)  // NOLINT(runtime/explicit)
      : lo_(static_cast<uint64_t>(static_cast<int64_t>(v))), hi_(v < 0 ? ~uint64_t{0} : 0) {}
  // int, long and long long have a constructor each, because an argument of a type left out could
  // convert equally well to several others and be ambiguous. A value of -1 sets both words to all
  // ones.
  constexpr uint128(long v)  // NOLINT(runtime/explicit)
      : lo_(static_cast<uint64_t>(v)), hi_(v < 0 ? ~uint64_t{0} : 0) {}
  constexpr uint128(long long v)  // NOLINT(runtime/explicit)
      : lo_(static_cast<uint64_t>(v)), hi_(v < 0 ? ~uint64_t{0} : 0) {}
  // Unsigned values are zero-extended: the high word is 0.
  constexpr uint128(unsigned v) : lo_(v), hi_(0) {}            // NOLINT(runtime/explicit)
  constexpr uint128(unsigned long v) : lo_(v), hi_(0) {}       // NOLINT(runtime/explicit)
  constexpr uint128(unsigned long long v) : lo_(v), hi_(0) {}  // NOLINT(runtime/explicit)
  constexpr uint128(unsigned __int128 v)                       // NOLINT(runtime/explicit)
      : lo_(static_cast<uint64_t>(v)), hi_(static_cast<uint64_t>(v >> 64)) {}

  // Chosen over the template below for bool, which matters because that one reads only lo_: 2^64
  // has lo_ == 0 and must still test true. Being explicit, it works in conditions but does not let
  // values slip into int arithmetic.
  constexpr explicit operator bool() const { return lo_ != 0 || hi_ != 0; }
  constexpr explicit operator unsigned __int128() const {
    return (static_cast<unsigned __int128>(hi_) << 64) | lo_;
  }
  // Some language modes count the 128-bit built-in types as integral. They are excluded because
  // this conversion keeps only the low word and would lose the upper half.
  template <typename T, typename = std::enable_if_t<std::is_integral_v<T> &&
                                                    !std::is_same_v<T, unsigned __int128> &&
                                                    !std::is_same_v<T, __int128>>>
  constexpr explicit operator T() const {
    // Narrows like a built-in conversion: MakeUint128(1, 5) becomes 5.
    return static_cast<T>(lo_);
  }
  // The nearest double (rounded as the built-in conversion rounds).
  explicit operator double() const {
    // Converting all 128 bits in one step rounds once; converting the words separately and adding
    // them could round more than once.
    return static_cast<double>(static_cast<unsigned __int128>(*this));
  }

  // The built-in type wraps modulo 2^128, so 0 - 1 gives Uint128Max() and Uint128Max() + 1 gives
  // 0.
  uint128& operator+=(uint128 o) { return *this = Raw(Wide() + o.Wide()); }
  uint128& operator-=(uint128 o) { return *this = Raw(Wide() - o.Wide()); }
  uint128& operator*=(uint128 o) { return *this = Raw(Wide() * o.Wide()); }
  // Division and remainder are defined after the class, where the free operators they call have
  // been declared.
  uint128& operator/=(uint128 o);
  uint128& operator%=(uint128 o);
  uint128& operator&=(uint128 o) {
    lo_ &= o.lo_;
    hi_ &= o.hi_;
    return *this;
  }
  uint128& operator|=(uint128 o) {
    lo_ |= o.lo_;
    hi_ |= o.hi_;
    return *this;
  }
  uint128& operator^=(uint128 o) {
    lo_ ^= o.lo_;
    hi_ ^= o.hi_;
    return *this;
  }
  // `n` must be from 0 to 127; as for the built-in type, other shift counts are undefined.
  uint128& operator<<=(int n) { return *this = Raw(Wide() << n); }
  uint128& operator>>=(int n) { return *this = Raw(Wide() >> n); }
  uint128& operator++() { return *this += 1; }
  uint128& operator--() { return *this -= 1; }
  // The postfix forms return the value from before the change.
  uint128 operator++(int) {
    uint128 t = *this;
    ++*this;
    return t;
  }
  uint128 operator--(int) {
    uint128 t = *this;
    --*this;
    return t;
  }

  // These friends give free functions access to the words; the comparisons below are built on the
  // first two.
  friend constexpr uint64_t Uint128Low64(uint128 v) { return v.lo_; }
  friend constexpr uint64_t Uint128High64(uint128 v) { return v.hi_; }
  friend constexpr uint128 MakeUint128(uint64_t high, uint64_t low);

 private:
  // Wide and Raw convert to the built-in type and back without losing bits.
  constexpr unsigned __int128 Wide() const { return static_cast<unsigned __int128>(*this); }
  static constexpr uint128 Raw(unsigned __int128 v) { return uint128(v); }

  uint64_t lo_ = 0;
  uint64_t hi_ = 0;
};

// The high word is the first argument although the low word is stored first: MakeUint128(1, 0) is
// 2^64.
constexpr uint128 MakeUint128(uint64_t high, uint64_t low) {
  uint128 r;
  r.lo_ = low;
  r.hi_ = high;
  return r;
}
constexpr uint128 Uint128Max() { return MakeUint128(~uint64_t{0}, ~uint64_t{0}); }

constexpr bool operator==(uint128 a, uint128 b) {
  return Uint128Low64(a) == Uint128Low64(b) && Uint128High64(a) == Uint128High64(b);
}
constexpr bool operator!=(uint128 a, uint128 b) { return !(a == b); }
// The high words decide; the low words count only when the high ones are equal. The other
// orderings are derived from this one.
constexpr bool operator<(uint128 a, uint128 b) {
  return Uint128High64(a) == Uint128High64(b) ? Uint128Low64(a) < Uint128Low64(b)
                                              : Uint128High64(a) < Uint128High64(b);
}
constexpr bool operator>(uint128 a, uint128 b) { return b < a; }
constexpr bool operator<=(uint128 a, uint128 b) { return !(b < a); }
constexpr bool operator>=(uint128 a, uint128 b) { return !(a < b); }

// In these binary operators `a` is a copy, so the compound assignment leaves the caller's operand
// alone.
inline uint128 operator+(uint128 a, uint128 b) { return a += b; }
inline uint128 operator-(uint128 a, uint128 b) { return a -= b; }
inline uint128 operator*(uint128 a, uint128 b) { return a *= b; }
inline uint128 operator&(uint128 a, uint128 b) { return a &= b; }
inline uint128 operator|(uint128 a, uint128 b) { return a |= b; }
inline uint128 operator^(uint128 a, uint128 b) { return a ^= b; }
inline uint128 operator<<(uint128 a, int n) { return a <<= n; }
inline uint128 operator>>(uint128 a, int n) { return a >>= n; }
inline uint128 operator~(uint128 a) { return MakeUint128(~Uint128High64(a), ~Uint128Low64(a)); }
// Negation wraps as for built-in unsigned types: -uint128(1) has all 128 bits set.
inline uint128 operator-(uint128 a) { return uint128(0) - a; }
inline bool operator!(uint128 a) { return !static_cast<bool>(a); }

// Quotient and remainder; the divisor must not be zero. Long division by
// shift and subtract, so no 128-bit division routine of the compiler's
// runtime is needed.
uint128 operator/(uint128 dividend, uint128 divisor);
uint128 operator%(uint128 dividend, uint128 divisor);
inline uint128& uint128::operator/=(uint128 o) { return *this = *this / o; }
inline uint128& uint128::operator%=(uint128 o) { return *this = *this % o; }

// Decimal text of the value.
std::string Uint128ToString(uint128 v);
// Inserts the finished text as a string, so flags such as std::hex do not change the digits, and a
// field width applies to the number as a whole.
std::ostream& operator<<(std::ostream& os, uint128 v);

}  // namespace keel

#endif  // KEEL_NUMERIC_INT128_H_
