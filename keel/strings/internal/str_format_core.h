// The printf engine behind keel::StrFormat: conversion specs, the packed
// argument type with its run-time type check, the buffered sink and the
// four entry points. Calls use only their arguments and stack data and
// may run on any number of threads at once.
#ifndef KEEL_STRINGS_INTERNAL_STR_FORMAT_CORE_H_
#define KEEL_STRINGS_INTERNAL_STR_FORMAT_CORE_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <type_traits>

#include "keel/strings/str_cat.h"
#include "keel/strings/string_view.h"

namespace keel {
namespace str_format_internal {

// Conversion codes, in the order of "csdiouxXfFeEgGaAnpv"; kNone asks an
// argument for its int value (a '*' width or precision).
enum class FormatConversionCharInternal : uint8_t {
  c,
  s,
  d,
  i,
  o,
  u,
  x,
  X,
  f,
  F,
  e,
  E,
  g,
  G,
  a,
  A,
  n,
  p,
  v,
  kNone
};

// Flag bits of a conversion. A conversion whose flag byte is 0 is basic:
// no flags, no width, no precision.
enum FormatFlags : uint8_t {
  kLeft = 1,
  kShowPos = 2,
  kSignCol = 4,
  kAlt = 8,
  kZero = 16,
  kNonBasic = 32,  // a width or a precision is present
};

// Length codes: h 0, hh 1, l 2, ll 3, L 4, j 5, z 6, t 7, q 8, none 9.
// They are checked for syntax only; the argument's type decides.
inline constexpr uint8_t kLengthNone = 9;

// One parsed conversion. Width and precision: >= 0 a literal value, -1
// absent, <= -2 taken from argument N and stored as -1 - N (1-based).
struct UnboundConversion {
  int32_t arg_position = 0;
  int32_t width = -1;
  int32_t precision = -1;
  uint8_t flags = 0;
  uint8_t length = kLengthNone;
  FormatConversionCharInternal conv = FormatConversionCharInternal::kNone;
};

// The conversion handed to an argument; negative width or precision means
// none.
struct FormatConversionSpecImpl {
  FormatConversionCharInternal conv;
  uint8_t flags;
  int32_t width;
  int32_t precision;

  bool has_left_flag() const { return flags & kLeft; }
  bool has_show_pos_flag() const { return flags & kShowPos; }
  bool has_sign_col_flag() const { return flags & kSignCol; }
  bool has_alt_flag() const { return flags & kAlt; }
  bool has_zero_flag() const { return flags & kZero; }
  bool is_basic() const { return flags == 0; }
};

// Where formatted bytes finally go: an object and its write function.
class FormatRawSinkImpl {
 public:
  using WriteFn = void (*)(void*, string_view);
  FormatRawSinkImpl(void* obj, WriteFn write) : obj_(obj), write_(write) {}
  // Appends to a std::string.
  explicit FormatRawSinkImpl(std::string* s);
  // Any type with `void KeelFormatFlush(T*, string_view)`.
  template <typename T>
  requires requires(T* t, string_view v) { KeelFormatFlush(t, v); }
  explicit FormatRawSinkImpl(T* t)
      : obj_(t), write_([](void* o, string_view v) { KeelFormatFlush(static_cast<T*>(o), v); }) {}

  void Write(string_view v) const { write_(obj_, v); }

  template <typename T>
  static void Flush(void* obj, string_view v);

 private:
  void* obj_;
  WriteFn write_;
};

template <>
inline void FormatRawSinkImpl::Flush<std::string>(void* obj, string_view v) {
  static_cast<std::string*>(obj)->append(v.data(), v.size());
}
inline FormatRawSinkImpl::FormatRawSinkImpl(std::string* s)
    : obj_(s), write_(&Flush<std::string>) {}

// A caller's character buffer: copies what fits, counts everything.
struct BufferRawSink {
  char* next;
  size_t free;
  size_t total;
  static void Write(void* obj, string_view v) {
    BufferRawSink* s = static_cast<BufferRawSink*>(obj);
    size_t n = v.size() < s->free ? v.size() : s->free;
    if (n != 0) std::memcpy(s->next, v.data(), n);
    s->next += n;
    s->free -= n;
    s->total += v.size();
  }
};

// The buffered writer of one call: output collects in 1024 bytes on the
// stack so the raw sink sees a few large writes.
class FormatSinkImpl {
 public:
  explicit FormatSinkImpl(FormatRawSinkImpl raw) : raw_(raw), pos_(buf_) {}
  ~FormatSinkImpl() {
    if (pos_ != buf_) Flush();
  }
  FormatSinkImpl(const FormatSinkImpl&) = delete;
  FormatSinkImpl& operator=(const FormatSinkImpl&) = delete;

  void Append(string_view v) {
    size_t n = v.size();
    size_ += n;
    if (n < Avail()) {
      if (n != 0) std::memcpy(pos_, v.data(), n);
      pos_ += n;
    } else {
      Flush();
      raw_.Write(v);
    }
  }
  void Append(size_t count, char c);
  // The text cut to `precision` (when >= 0) and padded with spaces to
  // `width`, on the right when `left`.
  bool PutPaddedString(string_view v, int width, int precision, bool left);
  void Flush() {
    raw_.Write(string_view(buf_, static_cast<size_t>(pos_ - buf_)));
    pos_ = buf_;
  }
  // Bytes written so far.
  size_t size() const { return size_; }

 private:
  size_t Avail() const { return static_cast<size_t>(buf_ + sizeof(buf_) - pos_); }

  FormatRawSinkImpl raw_;
  size_t size_ = 0;
  char* pos_;
  char buf_[1024];
};

// A pointer argument: accepts only %p.
struct VoidPtr {
  const void* value;
};

// One packed argument: a value word and the dispatcher of its type.
class FormatArgImpl {
 public:
  union Data {
    int int_value;
    unsigned int uint_value;
    long long ll_value;
    unsigned long long ull_value;
    double double_value;
    char char_value;
    unsigned char uchar_value;
    const char* c_str;
    const void* ptr;
  };
  // With conversion kNone, `out` is an int* to fill; else a FormatSinkImpl*.
  using Dispatcher = bool (*)(Data, FormatConversionSpecImpl, void* out);

  template <typename T>
  explicit FormatArgImpl(const T& value) {
    Init(value);
  }

  bool Convert(FormatConversionSpecImpl spec, void* out) const {
    return dispatcher_(data_, spec, out);
  }

  template <typename T>
  static bool Dispatch(Data arg, FormatConversionSpecImpl spec, void* out);

 private:
  template <typename T>
  void Set(Data d) {
    data_ = d;
    dispatcher_ = &Dispatch<T>;
  }

  template <typename T>
  void Init(const T& value);

  // Values printed through a KeelStringify overload, as a string view.
  template <typename T>
  static bool DispatchStringify(Data arg, FormatConversionSpecImpl spec, void* out) {
    strings_internal::StringifySink sink;
    KeelStringify(sink, *static_cast<const T*>(arg.ptr));
    const std::string& text = sink.buffer();
    Data d;
    d.ptr = &text;
    return Dispatch<std::string>(d, spec, out);
  }

  Data data_;
  Dispatcher dispatcher_;
};

template <>
bool FormatArgImpl::Dispatch<char>(Data, FormatConversionSpecImpl, void*);
template <>
bool FormatArgImpl::Dispatch<unsigned char>(Data, FormatConversionSpecImpl, void*);
template <>
bool FormatArgImpl::Dispatch<int>(Data, FormatConversionSpecImpl, void*);
template <>
bool FormatArgImpl::Dispatch<unsigned int>(Data, FormatConversionSpecImpl, void*);
template <>
bool FormatArgImpl::Dispatch<long long>(Data, FormatConversionSpecImpl, void*);
template <>
bool FormatArgImpl::Dispatch<unsigned long long>(Data, FormatConversionSpecImpl, void*);
template <>
bool FormatArgImpl::Dispatch<double>(Data, FormatConversionSpecImpl, void*);
template <>
bool FormatArgImpl::Dispatch<const char*>(Data, FormatConversionSpecImpl, void*);
template <>
bool FormatArgImpl::Dispatch<std::string>(Data, FormatConversionSpecImpl, void*);
template <>
bool FormatArgImpl::Dispatch<string_view>(Data, FormatConversionSpecImpl, void*);
template <>
bool FormatArgImpl::Dispatch<VoidPtr>(Data, FormatConversionSpecImpl, void*);

template <typename T>
void FormatArgImpl::Init(const T& value) {
  Data d;
  if constexpr (std::is_same_v<T, bool>) {
    d.int_value = value;
    Set<int>(d);
  } else if constexpr (std::is_same_v<T, char>) {
    d.char_value = value;
    Set<char>(d);
  } else if constexpr (std::is_same_v<T, unsigned char>) {
    d.uchar_value = value;
    Set<unsigned char>(d);
  } else if constexpr (std::is_same_v<T, signed char> || std::is_same_v<T, short> ||
                       std::is_same_v<T, int>) {
    d.int_value = value;
    Set<int>(d);
  } else if constexpr (std::is_same_v<T, unsigned short> || std::is_same_v<T, unsigned int>) {
    d.uint_value = value;
    Set<unsigned int>(d);
  } else if constexpr (std::is_same_v<T, long> || std::is_same_v<T, long long>) {
    d.ll_value = value;
    Set<long long>(d);
  } else if constexpr (std::is_same_v<T, unsigned long> || std::is_same_v<T, unsigned long long>) {
    d.ull_value = value;
    Set<unsigned long long>(d);
  } else if constexpr (std::is_floating_point_v<T>) {
    d.double_value = static_cast<double>(value);
    Set<double>(d);
  } else if constexpr (std::is_enum_v<T> && !strings_internal::HasKeelStringify<T>) {
    Init(static_cast<std::underlying_type_t<T>>(value));
  } else if constexpr (std::is_same_v<T, const char*> || std::is_same_v<T, char*>) {
    d.c_str = value;
    Set<const char*>(d);
  } else if constexpr (std::is_array_v<T> &&
                       std::is_same_v<std::remove_cv_t<std::remove_extent_t<T>>, char>) {
    d.c_str = value;
    Set<const char*>(d);
  } else if constexpr (std::is_same_v<T, std::string>) {
    d.ptr = &value;
    Set<std::string>(d);
  } else if constexpr (std::is_same_v<T, string_view>) {
    d.ptr = &value;
    Set<string_view>(d);
  } else if constexpr (std::is_pointer_v<T> || std::is_null_pointer_v<T>) {
    d.ptr = static_cast<const void*>(value);
    Set<VoidPtr>(d);
  } else if constexpr (strings_internal::HasKeelStringify<T>) {
    data_.ptr = &value;
    dispatcher_ = &DispatchStringify<T>;
  } else {
    static_assert(std::is_convertible_v<const T&, string_view>,
                  "StrFormat: no conversion for this argument type");
    // The view is made from the caller's object, which lives for the call.
    d.ptr = &value;
    data_ = d;
    dispatcher_ = [](Data arg, FormatConversionSpecImpl spec, void* out) {
      string_view text = *static_cast<const T*>(arg.ptr);
      Data v;
      v.ptr = &text;
      return Dispatch<string_view>(v, spec, out);
    };
  }
}

// Parses one conversion from `p` (just after the '%') to `end`. A counter
// >= 0 numbers arguments sequentially; it becomes -1 once positional
// numbering ("%N$") is in force. Returns the position after the
// conversion, or null on a syntax error.
const char* ConsumeUnboundConversion(const char* p, const char* end, UnboundConversion* conv,
                                     int* next_arg);

// The engine: formats into `raw`; false on any failure (the bytes made
// before it have reached `raw`).
bool FormatUntyped(FormatRawSinkImpl raw, string_view format, std::span<const FormatArgImpl> args);

// A new string; empty on failure.
std::string FormatPack(string_view format, std::span<const FormatArgImpl> args);
// Appends to *out; on failure *out is cut back to its old length.
std::string& AppendPack(std::string* out, string_view format, std::span<const FormatArgImpl> args);
// snprintf semantics: the first min(total, size - 1) bytes and a NUL (none
// when size is 0); returns the full length, or -1 with errno EINVAL on
// failure (EOVERFLOW when the length does not fit an int).
int SnprintF(char* output, size_t size, string_view format, std::span<const FormatArgImpl> args);

// Integer digits through the padded path (sign, base prefix, precision
// zeros and width).
bool ConvertIntImplInnerSlow(string_view digits, bool negative, bool zero_value,
                             FormatConversionSpecImpl spec, FormatSinkImpl* sink);

}  // namespace str_format_internal
}  // namespace keel

#endif  // KEEL_STRINGS_INTERNAL_STR_FORMAT_CORE_H_
