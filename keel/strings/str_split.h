// Splitting text into pieces.
//
// `keel::StrSplit(text, delimiter[, predicate])` cuts `text` at each match
// of the delimiter and yields views into `text`, so the text must outlive
// the pieces. The result converts to std::vector<keel::string_view> or
// std::vector<std::string> and can be iterated. A delimiter is a char or a
// text (ByChar, ByString), ByAnyChar, ByLength (fixed-size chunks), or
// MaxSplits(delimiter, n). Every piece is kept, empty ones too, unless a
// predicate (SkipEmpty, SkipWhitespace) drops it. A text with a null data
// pointer gives no pieces; any other text gives at least one.
#ifndef KEEL_STRINGS_STR_SPLIT_H_
#define KEEL_STRINGS_STR_SPLIT_H_

#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "keel/strings/ascii.h"
#include "keel/strings/string_view.h"

namespace keel {

// Splits at one byte.
class ByChar {
 public:
  explicit ByChar(char c) : c_(c) {}
  // The found delimiter (one byte), or an empty view at the end of `text`.
  string_view Find(string_view text, size_t pos) const;

 private:
  char c_;
};

// Splits at each occurrence of a text; an empty text splits between bytes.
class ByString {
 public:
  explicit ByString(string_view sp) : delimiter_(sp) {}
  string_view Find(string_view text, size_t pos) const;

 private:
  std::string delimiter_;
};

// Splits at any one of the given bytes.
class ByAnyChar {
 public:
  explicit ByAnyChar(string_view sp) : delimiters_(sp) {}
  string_view Find(string_view text, size_t pos) const;

 private:
  std::string delimiters_;
};

// Cuts the text into chunks of `length` bytes (the last may be shorter).
// A length below 1 is a programming error and ends the process.
class ByLength {
 public:
  explicit ByLength(ptrdiff_t length);
  // An empty view at pos + length when more than `length` bytes remain
  // after pos, else an empty view at the end of the text.
  string_view Find(string_view text, size_t pos) const;

 private:
  size_t length_;
};

namespace strings_internal {

template <typename D>
struct SelectDelimiter {
  using type = D;
};
template <>
struct SelectDelimiter<char> {
  using type = ByChar;
};
template <>
struct SelectDelimiter<const char*> {
  using type = ByString;
};
template <>
struct SelectDelimiter<char*> {
  using type = ByString;
};
template <>
struct SelectDelimiter<std::string> {
  using type = ByString;
};
template <>
struct SelectDelimiter<string_view> {
  using type = ByString;
};
template <size_t N>
struct SelectDelimiter<char[N]> {
  using type = ByString;
};

template <typename D>
using DelimiterFor = typename SelectDelimiter<std::decay_t<D>>::type;

// After `limit` matches the delimiter finds nothing more.
template <typename Delimiter>
class MaxSplitsImpl {
 public:
  MaxSplitsImpl(Delimiter d, int limit) : delimiter_(std::move(d)), limit_(limit), count_(0) {}
  string_view Find(string_view text, size_t pos) {
    if (count_++ >= limit_) return string_view(text.data() + text.size(), 0);
    return delimiter_.Find(text, pos);
  }

 private:
  Delimiter delimiter_;
  int limit_;
  int count_;
};

}  // namespace strings_internal

// At most `limit` splits; the rest of the text is the last piece.
template <typename Delimiter>
strings_internal::MaxSplitsImpl<strings_internal::DelimiterFor<Delimiter>> MaxSplits(
    Delimiter delimiter, int limit) {
  return {strings_internal::DelimiterFor<Delimiter>(delimiter), limit};
}

// Predicates: which pieces to keep.
struct AllowEmpty {
  bool operator()(string_view) const { return true; }
};
struct SkipEmpty {
  bool operator()(string_view sp) const { return !sp.empty(); }
};
struct SkipWhitespace {
  bool operator()(string_view sp) const { return !StripAsciiWhitespace(sp).empty(); }
};

namespace strings_internal {

template <typename Delimiter, typename Predicate>
class Splitter {
 public:
  Splitter(string_view text, Delimiter d, Predicate p)
      : text_(text), delimiter_(std::move(d)), predicate_(std::move(p)) {}

  class const_iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = string_view;
    using difference_type = ptrdiff_t;
    using pointer = const string_view*;
    using reference = const string_view&;

    const_iterator() = default;
    explicit const_iterator(const Splitter* s)
        : splitter_(s), delimiter_(std::in_place, s->delimiter_) {
      if (s->text_.data() == nullptr) {
        done_ = true;
      } else {
        done_ = false;
        ++*this;
      }
    }
    reference operator*() const { return piece_; }
    pointer operator->() const { return &piece_; }
    const_iterator& operator++() {
      do {
        if (last_) {
          done_ = true;
          return *this;
        }
        string_view text = splitter_->text_;
        string_view d = delimiter_->Find(text, pos_);
        size_t at = static_cast<size_t>(d.data() - text.data());
        piece_ = text.substr(pos_, at - pos_);
        if (d.empty() && at == text.size()) {
          last_ = true;
        } else {
          pos_ = at + d.size();
        }
      } while (!splitter_->predicate_(piece_));
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator t = *this;
      ++*this;
      return t;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.done_ == b.done_ && (a.done_ || a.pos_ == b.pos_);
    }
    friend bool operator!=(const const_iterator& a, const const_iterator& b) { return !(a == b); }

   private:
    const Splitter* splitter_ = nullptr;
    std::optional<Delimiter> delimiter_;
    size_t pos_ = 0;
    string_view piece_;
    bool last_ = false;
    bool done_ = true;
  };

  const_iterator begin() const { return const_iterator(this); }
  const_iterator end() const { return const_iterator(); }

  // Pieces are collected 16 at a time and appended per batch, so the
  // vector grows once per batch rather than once per piece.
  operator std::vector<string_view>() const {  // NOLINT(runtime/explicit)
    std::vector<string_view> v;
    string_view batch[16];
    size_t n = 0;
    for (string_view piece : *this) {
      batch[n++] = piece;
      if (n == 16) {
        v.insert(v.end(), batch, batch + n);
        n = 0;
      }
    }
    v.insert(v.end(), batch, batch + n);
    return v;
  }
  operator std::vector<std::string>() const {  // NOLINT(runtime/explicit)
    std::vector<std::string> v;
    for (string_view piece : *this) v.emplace_back(piece);
    return v;
  }
  template <typename A, typename B>
  operator std::pair<A, B>() const {  // NOLINT(runtime/explicit)
    auto it = begin();
    std::pair<A, B> p;
    if (it != end()) p.first = A(*it++);
    if (it != end()) p.second = B(*it);
    return p;
  }

 private:
  string_view text_;
  Delimiter delimiter_;
  Predicate predicate_;
};

}  // namespace strings_internal

template <typename Delimiter>
strings_internal::Splitter<strings_internal::DelimiterFor<Delimiter>, AllowEmpty> StrSplit(
    string_view text, Delimiter d) {
  return {text, strings_internal::DelimiterFor<Delimiter>(std::move(d)), AllowEmpty()};
}

template <typename Delimiter, typename Predicate>
strings_internal::Splitter<strings_internal::DelimiterFor<Delimiter>, Predicate> StrSplit(
    string_view text, Delimiter d, Predicate p) {
  return {text, strings_internal::DelimiterFor<Delimiter>(std::move(d)), std::move(p)};
}

}  // namespace keel

#endif  // KEEL_STRINGS_STR_SPLIT_H_
