// keel::SourceLocation: a file name and a line, taken at the call site.
//
// The file name is a NUL-terminated string that must live for the whole run
// (in practice a string literal from __FILE__). The value is trivially
// copyable and safe to share between threads.
#ifndef KEEL_STATUS_SOURCE_LOCATION_H_
#define KEEL_STATUS_SOURCE_LOCATION_H_

#include <cstdint>

namespace keel {

class SourceLocation {
 public:
  // The location of the caller when used as a default argument.
  static constexpr SourceLocation current(uint32_t line = __builtin_LINE(),
                                          const char* file_name = __builtin_FILE()) {
    return SourceLocation(line, file_name);
  }

  // An unknown location: line 0 and an empty file name. Statuses never
  // record such a location.
  constexpr SourceLocation() : line_(0), file_name_("") {}
  constexpr SourceLocation(uint32_t line, const char* file_name)
      : line_(line), file_name_(file_name == nullptr ? "" : file_name) {}

  constexpr uint32_t line() const { return line_; }
  constexpr const char* file_name() const { return file_name_; }

 private:
  uint32_t line_;
  const char* file_name_;
};

}  // namespace keel

#endif  // KEEL_STATUS_SOURCE_LOCATION_H_
