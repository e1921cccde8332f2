/*
 * Joins text pieces by measuring first and copying second. Cat sizes a new string to the sum of
 * the pieces, while Append enlarges an existing one through GrowBy; both then let CopyPieces fill
 * the bytes. The public StrCat and StrAppend overloads only collect the views of their AlphaNum
 * arguments, which stay alive until the call returns.
 */
#include "keel/strings/str_cat.h"

#include <cstring>

namespace keel {
namespace {

// Copies the pieces behind `out`, skipping empty ones; returns the end.
inline char* CopyPieces(char* out, std::initializer_list<string_view> pieces) {
  for (string_view p : pieces) {
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (p.empty()) continue;
    std::memcpy(out, p.data(), p.size());
    out += p.size();
  }
  return out;
}

inline std::string Cat(std::initializer_list<string_view> pieces) {
  size_t total = 0;
  for (string_view p : pieces) total += p.size();
  std::string result;
  if (total == 0) return result;
  result.resize(total);
  CopyPieces(result.data(), pieces);
  return result;
}

// Grows dest by n with amortised growth and returns where the new bytes go.
inline char* GrowBy(std::string* dest, size_t n) {
  size_t old = dest->size();
  // At least doubling the capacity keeps repeated appends linear overall: with capacity 15, size
  // 10 and n 10, it reserves max(20, 30) = 30. Moving the storage here, before the copy, is why no
  // piece may view dest.
  if (dest->capacity() < old + n) dest->reserve(std::max(old + n, 2 * dest->capacity()));
  dest->resize(old + n);
  return dest->data() + old;
}

inline void Append(std::string* dest, std::initializer_list<string_view> pieces) {
  size_t total = 0;
  for (string_view p : pieces) total += p.size();
  if (total == 0) return;
  CopyPieces(GrowBy(dest, total), pieces);
}

template <typename Int>
std::string SingleInt(Int x) {
  // The longest texts, such as "-9223372036854775808", have 20 characters; with the NUL that makes
  // 21 bytes. The resize below cuts off the rest.
  std::string s(22, '\0');
  char* end = numbers_internal::FastIntToBuffer(x, s.data());
  s.resize(static_cast<size_t>(end - s.data()));
  return s;
}

}  // namespace

AlphaNum::AlphaNum(Hex hex) {
  // Writes straight into digits_ without a bounds check. A Hex made by its constructors yields at
  // most 16 characters, as both its digits and its padded width stop there.
  struct BufferSink {
    char* p;
    void Append(size_t count, char ch) {
      std::memset(p, ch, count);
      p += count;
    }
    void Append(string_view v) {
      std::memcpy(p, v.data(), v.size());
      p += v.size();
    }
  } sink{digits_};
  KeelStringify(sink, hex);
  piece_ = string_view(digits_, static_cast<size_t>(sink.p - digits_));
}

std::string StrCat(const AlphaNum& a, const AlphaNum& b) { return Cat({a.Piece(), b.Piece()}); }
std::string StrCat(const AlphaNum& a, const AlphaNum& b, const AlphaNum& c) {
  return Cat({a.Piece(), b.Piece(), c.Piece()});
}
std::string StrCat(const AlphaNum& a, const AlphaNum& b, const AlphaNum& c, const AlphaNum& d) {
  return Cat({a.Piece(), b.Piece(), c.Piece(), d.Piece()});
}

void StrAppend(std::string* dest, const AlphaNum& a) { Append(dest, {a.Piece()}); }
void StrAppend(std::string* dest, const AlphaNum& a, const AlphaNum& b) {
  Append(dest, {a.Piece(), b.Piece()});
}
void StrAppend(std::string* dest, const AlphaNum& a, const AlphaNum& b, const AlphaNum& c) {
  Append(dest, {a.Piece(), b.Piece(), c.Piece()});
}
void StrAppend(std::string* dest, const AlphaNum& a, const AlphaNum& b, const AlphaNum& c,
               const AlphaNum& d) {
  Append(dest, {a.Piece(), b.Piece(), c.Piece(), d.Piece()});
}

namespace strings_internal {

// Gives the header's templates for five or more pieces a way to the helpers local to this file.
std::string CatPieces(std::initializer_list<string_view> pieces) { return Cat(pieces); }
void AppendPieces(std::string* dest, std::initializer_list<string_view> pieces) {
  Append(dest, pieces);
}

std::string SingleArgStrCat(int x) { return SingleInt(x); }
std::string SingleArgStrCat(unsigned int x) { return SingleInt(x); }
std::string SingleArgStrCat(long x) { return SingleInt(x); }
std::string SingleArgStrCat(unsigned long x) { return SingleInt(x); }
std::string SingleArgStrCat(long long x) { return SingleInt(x); }
std::string SingleArgStrCat(unsigned long long x) { return SingleInt(x); }

}  // namespace strings_internal
}  // namespace keel
