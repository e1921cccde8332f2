// Concatenation of text pieces.
//
// `keel::StrCat(a, b, ...)` returns the pieces joined into a new string and
// `keel::StrAppend(&dest, a, b, ...)` appends them to a string; each call
// allocates at most once. A piece is anything an `AlphaNum` can be made
// from: strings and views, NUL-terminated texts, integers (decimal),
// floating-point values ("%.6g"), `keel::Hex` and types with a
// `KeelStringify(sink, value)` overload found by argument-dependent lookup.
// No piece of StrAppend may view bytes of the destination itself.
// Functions are thread-safe; a destination belongs to one thread at a time.
#ifndef KEEL_STRINGS_STR_CAT_H_
#define KEEL_STRINGS_STR_CAT_H_

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <type_traits>

#include "keel/strings/numbers.h"
#include "keel/strings/string_view.h"

namespace keel {

namespace strings_internal {

// The sink that `KeelStringify` overloads write to when their value becomes
// a piece of StrCat or an argument of StrFormat.
class StringifySink {
 public:
  void Append(size_t count, char ch) { buffer_.append(count, ch); }
  void Append(string_view v) { buffer_.append(v.data(), v.size()); }
  friend void KeelFormatFlush(StringifySink* sink, string_view v) { sink->Append(v); }
  const std::string& buffer() const { return buffer_; }

 private:
  std::string buffer_;
};

template <typename T>
concept HasKeelStringify = requires(StringifySink& sink, const T& v) {
  KeelStringify(sink, v);
};

}  // namespace strings_internal

// Zero or space padding of `keel::Hex` to a minimum width.
enum PadSpec : uint8_t {
  kNoPad = 1,
  kZeroPad2,
  kZeroPad3,
  kZeroPad4,
  kZeroPad5,
  kZeroPad6,
  kZeroPad7,
  kZeroPad8,
  kZeroPad9,
  kZeroPad10,
  kZeroPad11,
  kZeroPad12,
  kZeroPad13,
  kZeroPad14,
  kZeroPad15,
  kZeroPad16,
  kSpacePad2 = kZeroPad16 + 1,
  kSpacePad3,
  kSpacePad4,
  kSpacePad5,
  kSpacePad6,
  kSpacePad7,
  kSpacePad8,
  kSpacePad9,
  kSpacePad10,
  kSpacePad11,
  kSpacePad12,
  kSpacePad13,
  kSpacePad14,
  kSpacePad15,
  kSpacePad16,
};

// Lower-case hexadecimal text of an integer (of the unsigned value of its
// bits, for negative values), filled on the left to `width` with `fill`.
struct Hex {
  uint64_t value;
  uint8_t width;
  char fill;

  template <typename Int, typename = std::enable_if_t<std::is_integral_v<Int>>>
  explicit Hex(Int v, PadSpec spec = kNoPad)
      : value(static_cast<std::make_unsigned_t<Int>>(v)),
        width(static_cast<uint8_t>(spec == kNoPad       ? 1
                                   : spec >= kSpacePad2 ? spec - kSpacePad2 + 2
                                                        : spec - kZeroPad2 + 2)),
        fill(spec >= kSpacePad2 ? ' ' : '0') {}
  template <typename T>
  explicit Hex(T* p, PadSpec spec = kNoPad) : Hex(reinterpret_cast<uintptr_t>(p), spec) {}

  template <typename Sink>
  friend void KeelStringify(Sink& sink, Hex hex) {
    char buf[16];
    char* end = buf + sizeof(buf);
    char* p = end;
    uint64_t v = hex.value;
    do {
      *--p = "0123456789abcdef"[v & 15];
      v >>= 4;
    } while (v != 0);
    size_t n = static_cast<size_t>(end - p);
    if (n < hex.width) sink.Append(hex.width - n, hex.fill);
    sink.Append(string_view(p, n));
  }
};

// One piece of StrCat: a view, or the text of a number in its own buffer.
// Lives only as long as the full expression that made it.
class AlphaNum {
 public:
  AlphaNum(int x)  // NOLINT(runtime/explicit)
      : piece_(digits_,
               static_cast<size_t>(numbers_internal::FastIntToBuffer(x, digits_) - digits_)) {}
  AlphaNum(unsigned int x)  // NOLINT(runtime/explicit)
      : piece_(digits_,
               static_cast<size_t>(numbers_internal::FastIntToBuffer(x, digits_) - digits_)) {}
  AlphaNum(long x)  // NOLINT(runtime/explicit)
      : piece_(digits_,
               static_cast<size_t>(numbers_internal::FastIntToBuffer(x, digits_) - digits_)) {}
  AlphaNum(unsigned long x)  // NOLINT(runtime/explicit)
      : piece_(digits_,
               static_cast<size_t>(numbers_internal::FastIntToBuffer(x, digits_) - digits_)) {}
  AlphaNum(long long x)  // NOLINT(runtime/explicit)
      : piece_(digits_,
               static_cast<size_t>(numbers_internal::FastIntToBuffer(x, digits_) - digits_)) {}
  AlphaNum(unsigned long long x)  // NOLINT(runtime/explicit)
      : piece_(digits_,
               static_cast<size_t>(numbers_internal::FastIntToBuffer(x, digits_) - digits_)) {}
  AlphaNum(float f)  // NOLINT(runtime/explicit)
      : piece_(digits_, numbers_internal::SixDigitsToBuffer(f, digits_)) {}
  AlphaNum(double f)  // NOLINT(runtime/explicit)
      : piece_(digits_, numbers_internal::SixDigitsToBuffer(f, digits_)) {}
  AlphaNum(Hex hex);  // NOLINT(runtime/explicit)

  // A null pointer is an empty piece.
  AlphaNum(const char* c_str)  // NOLINT(runtime/explicit)
      : piece_(c_str == nullptr ? string_view() : string_view(c_str)) {}
  AlphaNum(string_view pc) : piece_(pc) {}       // NOLINT(runtime/explicit)
  AlphaNum(const std::string& s) : piece_(s) {}  // NOLINT(runtime/explicit)

  template <typename T>
  requires(strings_internal::HasKeelStringify<T> && !std::is_same_v<T, Hex>)
      AlphaNum(const T& v,  // NOLINT(runtime/explicit)
               strings_internal::StringifySink&& sink = {}) {
    KeelStringify(sink, v);
    piece_ = sink.buffer();
  }

  // A char is far more often a mistake (an int meant as a number, or a
  // character meant as text) than intended; say which.
  AlphaNum(char c) = delete;

  // Enumerations are their underlying value.
  template <typename E>
  requires(std::is_enum_v<E> && !strings_internal::HasKeelStringify<E>)
      AlphaNum(E e)  // NOLINT(runtime/explicit)
      : AlphaNum(static_cast<std::underlying_type_t<E>>(e)) {}

  AlphaNum(const AlphaNum&) = delete;
  AlphaNum& operator=(const AlphaNum&) = delete;

  size_t size() const { return piece_.size(); }
  const char* data() const { return piece_.data(); }
  string_view Piece() const { return piece_; }

 private:
  string_view piece_;
  char digits_[numbers_internal::kFastToBufferSize];
};

namespace strings_internal {

// Five or more pieces.
std::string CatPieces(std::initializer_list<string_view> pieces);
void AppendPieces(std::string* dest, std::initializer_list<string_view> pieces);

// The decimal text of one integer as a new string.
std::string SingleArgStrCat(int x);
std::string SingleArgStrCat(unsigned int x);
std::string SingleArgStrCat(long x);
std::string SingleArgStrCat(unsigned long x);
std::string SingleArgStrCat(long long x);
std::string SingleArgStrCat(unsigned long long x);

}  // namespace strings_internal

inline std::string StrCat() { return std::string(); }
inline std::string StrCat(const AlphaNum& a) { return std::string(a.data(), a.size()); }
std::string StrCat(const AlphaNum& a, const AlphaNum& b);
std::string StrCat(const AlphaNum& a, const AlphaNum& b, const AlphaNum& c);
std::string StrCat(const AlphaNum& a, const AlphaNum& b, const AlphaNum& c, const AlphaNum& d);

template <typename... AV>
std::string StrCat(const AlphaNum& a, const AlphaNum& b, const AlphaNum& c, const AlphaNum& d,
                   const AlphaNum& e, const AV&... args) {
  return strings_internal::CatPieces({a.Piece(), b.Piece(), c.Piece(), d.Piece(), e.Piece(),
                                      static_cast<const AlphaNum&>(args).Piece()...});
}

inline void StrAppend(std::string*) {}
void StrAppend(std::string* dest, const AlphaNum& a);
void StrAppend(std::string* dest, const AlphaNum& a, const AlphaNum& b);
void StrAppend(std::string* dest, const AlphaNum& a, const AlphaNum& b, const AlphaNum& c);
void StrAppend(std::string* dest, const AlphaNum& a, const AlphaNum& b, const AlphaNum& c,
               const AlphaNum& d);

template <typename... AV>
void StrAppend(std::string* dest, const AlphaNum& a, const AlphaNum& b, const AlphaNum& c,
               const AlphaNum& d, const AlphaNum& e, const AV&... args) {
  strings_internal::AppendPieces(dest, {a.Piece(), b.Piece(), c.Piece(), d.Piece(), e.Piece(),
                                        static_cast<const AlphaNum&>(args).Piece()...});
}

}  // namespace keel

#endif  // KEEL_STRINGS_STR_CAT_H_
