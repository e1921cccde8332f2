// Joining a range of elements with a separator.
//
// `keel::StrJoin(range, separator)` puts the separator between consecutive
// elements; strings and views are copied with the result sized once,
// integers and other AlphaNum-convertible elements print as in StrCat. A
// formatter `void(std::string* out, const T& element)` may be given as a
// third argument. An empty range gives the empty string. Thread-safe.
#ifndef KEEL_STRINGS_STR_JOIN_H_
#define KEEL_STRINGS_STR_JOIN_H_

#include <cstring>
#include <initializer_list>
#include <iterator>
#include <string>
#include <type_traits>
#include <utility>

#include "keel/strings/str_cat.h"
#include "keel/strings/string_view.h"

namespace keel {

// Formats an element as StrCat would.
struct AlphaNumFormatter {
  template <typename T>
  void operator()(std::string* out, const T& t) const {
    StrAppend(out, AlphaNum(t));
  }
};

// Formats a pair as first, separator, second.
template <typename F1 = AlphaNumFormatter, typename F2 = AlphaNumFormatter>
struct PairFormatter {
  explicit PairFormatter(string_view sep, F1 f1 = {}, F2 f2 = {}) : sep_(sep), f1_(f1), f2_(f2) {}
  template <typename P>
  void operator()(std::string* out, const P& p) const {
    f1_(out, p.first);
    out->append(sep_);
    f2_(out, p.second);
  }
  std::string sep_;
  F1 f1_;
  F2 f2_;
};

template <typename Iterator, typename Formatter>
std::string StrJoin(Iterator begin, Iterator end, string_view separator, Formatter&& f) {
  std::string result;
  string_view sep;
  for (Iterator it = begin; it != end; ++it) {
    result.append(sep.data(), sep.size());
    f(&result, *it);
    sep = separator;
  }
  return result;
}

template <typename Iterator>
std::string StrJoin(Iterator begin, Iterator end, string_view separator) {
  using Value = std::decay_t<decltype(*begin)>;
  if constexpr (std::is_convertible_v<const Value&, string_view>) {
    std::string result;
    if (begin == end) return result;
    size_t total = 0;
    size_t count = 0;
    for (Iterator it = begin; it != end; ++it, ++count) total += string_view(*it).size();
    total += separator.size() * (count - 1);
    result.resize(total);
    char* out = result.data();
    bool first = true;
    for (Iterator it = begin; it != end; ++it) {
      if (!first && !separator.empty()) {
        std::memcpy(out, separator.data(), separator.size());
        out += separator.size();
      }
      first = false;
      string_view piece(*it);
      if (!piece.empty()) std::memcpy(out, piece.data(), piece.size());
      out += piece.size();
    }
    return result;
  } else {
    return StrJoin(begin, end, separator, AlphaNumFormatter());
  }
}

template <typename Range, typename Formatter>
std::string StrJoin(const Range& range, string_view separator, Formatter&& f) {
  return StrJoin(std::begin(range), std::end(range), separator, std::forward<Formatter>(f));
}

template <typename Range>
std::string StrJoin(const Range& range, string_view separator) {
  return StrJoin(std::begin(range), std::end(range), separator);
}

template <typename T>
std::string StrJoin(std::initializer_list<T> il, string_view separator) {
  return StrJoin(il.begin(), il.end(), separator);
}

template <typename T, typename Formatter>
std::string StrJoin(std::initializer_list<T> il, string_view separator, Formatter&& f) {
  return StrJoin(il.begin(), il.end(), separator, std::forward<Formatter>(f));
}

}  // namespace keel

#endif  // KEEL_STRINGS_STR_JOIN_H_
