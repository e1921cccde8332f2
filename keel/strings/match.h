// Prefix, suffix and substring tests on byte strings. Thread-safe.
#ifndef KEEL_STRINGS_MATCH_H_
#define KEEL_STRINGS_MATCH_H_

#include "keel/strings/string_view.h"

namespace keel {

// Tests and trims byte strings through views, with exact, case-sensitive comparison. The Consume
// functions run the matching test and then shorten the caller's view, leaving it untouched on a
// mismatch; the Strip functions apply them to their own by-value copy and drop the result, so a
// text without the affix comes back unchanged.
inline bool StrContains(string_view haystack, string_view needle) {
  return haystack.find(needle) != string_view::npos;
}
inline bool StrContains(string_view haystack, char needle) {
  return haystack.find(needle) != string_view::npos;
}
inline bool StartsWith(string_view text, string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}
inline bool EndsWith(string_view text, string_view suffix) {
  // The size test must come first: with a shorter text the unsigned subtraction would wrap to a
  // huge offset.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}
// Removes the prefix (suffix) from *text when it is there; tells whether.
inline bool ConsumePrefix(string_view* text, string_view prefix) {
  if (!StartsWith(*text, prefix)) return false;
  text->remove_prefix(prefix.size());
  return true;
}
inline bool ConsumeSuffix(string_view* text, string_view suffix) {
  if (!EndsWith(*text, suffix)) return false;
  text->remove_suffix(suffix.size());
  return true;
}
inline string_view StripPrefix(string_view text, string_view prefix) {
  ConsumePrefix(&text, prefix);
  return text;
}
inline string_view StripSuffix(string_view text, string_view suffix) {
  ConsumeSuffix(&text, suffix);
  return text;
}

}  // namespace keel

#endif  // KEEL_STRINGS_MATCH_H_
