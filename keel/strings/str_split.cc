/*
 * Finds where the next piece of a text ends. The splitter cuts there and resumes after the match,
 * and an empty view at the end of the text tells it that the piece is the last.
 */
#include "keel/strings/str_split.h"

#include <cstring>

#include "keel/base/raw_logging.h"

namespace keel {
namespace {

inline string_view EndOf(string_view text) { return string_view(text.data() + text.size(), 0); }

}  // namespace

string_view ByChar::Find(string_view text, size_t pos) const {
  if (pos < text.size()) {
    const void* hit = std::memchr(text.data() + pos, c_, text.size() - pos);
    if (hit != nullptr) return string_view(static_cast<const char*>(hit), 1);
  }
  return EndOf(text);
}

string_view ByString::Find(string_view text, size_t pos) const {
  // Matching at pos + 1 makes pieces of one byte: "abc" matches at 1, then at 2, then ends.
  if (delimiter_.empty()) {
    // Between every two bytes.
    if (pos + 1 < text.size()) return string_view(text.data() + pos + 1, 0);
    return EndOf(text);
  }
  size_t found = text.find(delimiter_, pos);
  if (found == string_view::npos) return EndOf(text);
  return text.substr(found, delimiter_.size());
}

string_view ByAnyChar::Find(string_view text, size_t pos) const {
  size_t found = text.find_first_of(delimiters_, pos);
  if (found == string_view::npos) return EndOf(text);
  return text.substr(found, 1);
}

ByLength::ByLength(ptrdiff_t length) : length_(static_cast<size_t>(length)) {
  // A length of 0 would match at pos itself and never advance.
  RAW_CHECK(length > 0, "");
}

string_view ByLength::Find(string_view text, size_t pos) const {
  // Strictly greater, so 6 bytes cut by 3 match at 3 and then end, with no empty piece after the
  // last chunk.
  if (text.size() > pos && text.size() - pos > length_)
    return string_view(text.data() + pos + length_, 0);
  return EndOf(text);
}

}  // namespace keel
