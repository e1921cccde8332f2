/*
 * Expands templates in two passes: the first checks every '$' and adds up the size, the second
 * writes into the string once it is resized. A bad template returns before *output is touched, so
 * an expansion is appended whole or not at all.
 */
#include "keel/strings/substitute.h"

#include <algorithm>
#include <cstring>

namespace keel {
namespace substitute_internal {

Arg::Arg(Hex hex) {
  AlphaNum text(hex);
  // The AlphaNum is local, so its text must be copied into the Arg.
  std::memcpy(scratch_, text.data(), text.size());
  piece_ = string_view(scratch_, text.size());
}

Arg::Arg(const void* value) {
  if (value == nullptr) {
    piece_ = "NULL";
    return;
  }
  AlphaNum text(Hex(reinterpret_cast<uintptr_t>(value)));
  scratch_[0] = '0';
  scratch_[1] = 'x';
  std::memcpy(scratch_ + 2, text.data(), text.size());
  piece_ = string_view(scratch_, text.size() + 2);
}

void SubstituteAndAppendArray(std::string* output, string_view format, const string_view* args,
                              size_t num_args) {
  // First pass: the size of the expansion, or give up on a bad template.
  size_t size = 0;
  // "$0-$$" with "ab" counts 2 + 1 + 1 = 4 bytes.
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '$') {
      ++size;
      continue;
    }
    if (i + 1 >= format.size()) return;
    char c = format[i + 1];
    if (c >= '0' && c <= '9') {
      size_t index = static_cast<size_t>(c - '0');
      if (index >= num_args) return;
      size += args[index].size();
    } else if (c == '$') {
      ++size;
    } else {
      return;
    }
    ++i;
  }
  if (size == 0) return;

  size_t old = output->size();
  // At least doubling the capacity keeps repeated small appends from reallocating each time.
  if (output->capacity() < old + size)
    output->reserve(std::max(old + size, 2 * output->capacity()));
  output->resize(old + size);
  char* out = output->data() + old;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '$') {
      *out++ = format[i];
      continue;
    }
    // Needs no bounds check, as the first pass rejected a trailing '$' and digits out of range.
    char c = format[++i];
    if (c == '$') {
      *out++ = '$';
    } else {
      string_view a = args[c - '0'];
      if (!a.empty()) std::memcpy(out, a.data(), a.size());
      out += a.size();
    }
  }
}

}  // namespace substitute_internal
}  // namespace keel
