/*
 * Builds the text of a failed comparison in a single string stream. The constructor opens the
 * parenthesis, ForVar2 writes the separator and NewString closes it, so MakeCheckOpString has to
 * call them in that order and print an operand after each of the first two steps. The overloads
 * choose how bytes, C strings and pointers look.
 */
#include "keel/log/check_op.h"

namespace keel {
namespace log_internal {

CheckOpMessageBuilder::CheckOpMessageBuilder(const char* exprtext) { stream_ << exprtext << " ("; }

std::ostream& CheckOpMessageBuilder::ForVar2() {
  stream_ << " vs. ";
  return stream_;
}

std::string* CheckOpMessageBuilder::NewString() {
  stream_ << ")";
  // Moves the buffer out of the stream, so the builder is spent after this call.
  return new std::string(std::move(stream_).str());
}

void MakeCheckOpValueString(std::ostream& os, char v) {
  // Going through unsigned char keeps the number non-negative where char is signed: -1 prints as
  // "unsigned char value 255".
  MakeCheckOpValueString(os, static_cast<unsigned char>(v));
}

void MakeCheckOpValueString(std::ostream& os, signed char v) {
  MakeCheckOpValueString(os, static_cast<unsigned char>(v));
}

void MakeCheckOpValueString(std::ostream& os, unsigned char v) {
  if (v >= 32 && v <= 126) {
    os << "'" << static_cast<char>(v) << "'";
  } else {
    os << "unsigned char value " << static_cast<int>(v);
  }
}

void MakeCheckOpValueString(std::ostream& os, const char* v) {
  // Streaming a null char pointer is undefined behaviour, hence the substitute text.
  os << (v != nullptr ? v : "(null)");
}

void MakeCheckOpValueString(std::ostream& os, const void* v) {
  if (v == nullptr) {
    os << "(null)";
  } else {
    os << v;
  }
}

void MakeCheckOpValueString(std::ostream& os, std::nullptr_t) { os << "(null)"; }

// These pairs match the forms CheckOpValue widens to; the header declares them extern, so they
// must be defined here to link.
template std::string* MakeCheckOpString(const bool&, const bool&, const char*);
template std::string* MakeCheckOpString(const long long&, const long long&, const char*);
template std::string* MakeCheckOpString(const unsigned long long&, const unsigned long long&,
                                        const char*);
template std::string* MakeCheckOpString(const unsigned long long&, const long long&, const char*);
template std::string* MakeCheckOpString(const long long&, const unsigned long long&, const char*);
template std::string* MakeCheckOpString(const char* const&, const char* const&, const char*);
template std::string* MakeCheckOpString(const void* const&, const void* const&, const char*);

}  // namespace log_internal
}  // namespace keel
