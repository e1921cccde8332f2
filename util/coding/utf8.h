// Structural UTF-8 validation: well-formed sequences only (no overlong
// forms, no surrogates U+D800..U+DFFF, nothing above U+10FFFF, nothing cut
// off at the end). Byte-oriented; no allocation except the cord
// validator's carry of at most 4 bytes.
#ifndef UTIL_CODING_UTF8_H_
#define UTIL_CODING_UTF8_H_

#include <cstddef>
#include <string>
#include <string_view>

// The length of the longest well-formed prefix of [data, data + n) that
// ends at a sequence boundary: the offset of the first invalid or
// incomplete sequence, or n.
size_t SpanStructurallyValidUTF8(const char* data, size_t n);

namespace keel {
class Cord;
}  // namespace keel

namespace utf8 {

// True when all n bytes are well-formed UTF-8. An empty range is valid.
inline bool IsStructurallyValid(const char* data, size_t n) {
  return SpanStructurallyValidUTF8(data, n) == n;
}
inline bool IsStructurallyValid(std::string_view s) {
  return IsStructurallyValid(s.data(), s.size());
}

// Validates a byte sequence handed over in chunks, as a cord's chunks are:
// a sequence may be split across chunks. Feed every chunk in order, then
// ask Done().
class ChunkedValidator {
 public:
  // False once the bytes so far cannot start a valid sequence; later
  // chunks are then not looked at.
  bool Feed(std::string_view chunk);
  // True when all bytes fed so far are valid and end on a boundary.
  bool Done() const { return valid_ && carry_.empty(); }

 private:
  bool FeedWithoutCarry(std::string_view chunk);

  bool valid_ = true;
  // The unfinished sequence at the end of the bytes seen so far.
  std::string carry_;
};

// True when the cord's bytes, taken as one sequence, are well-formed UTF-8.
bool IsStructurallyValidCord(const keel::Cord& cord);

}  // namespace utf8

#endif  // UTIL_CODING_UTF8_H_
