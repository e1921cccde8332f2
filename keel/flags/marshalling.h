// Text conversion of flag values.
//
// keel::ParseFlag(text, &value, &error) turns text into a value and
// keel::UnparseFlag(value) turns a value back into text. The built-in value
// types are bool, the 16-, 32- and 64-bit integers, float, double,
// std::string and std::vector<std::string>; keel::LogSeverity parses too.
// A user type T joins by declaring, in T's namespace,
//   bool KeelParseFlag(keel::string_view text, T* dst, std::string* error);
//   std::string KeelUnparseFlag(const T& value);
// which are found by argument-dependent lookup.
//
// Numbers and bools are parsed after ASCII white space is trimmed from both
// ends; strings and string lists are taken as they are. Integers are decimal
// unless the text (after an optional sign) starts with "0x" or "0X"; a
// leading 0 does not mean octal. All functions are pure and thread-safe.
#ifndef KEEL_FLAGS_MARSHALLING_H_
#define KEEL_FLAGS_MARSHALLING_H_

#include <string>
#include <vector>

#include "keel/base/log_severity.h"
#include "keel/strings/string_view.h"

namespace keel {
namespace flags_internal {

// On failure the destination is unspecified and `error` may hold a reason
// (empty when the type's parser gives none).
bool KeelParseFlag(string_view text, bool* dst, std::string* error);
bool KeelParseFlag(string_view text, short* dst, std::string* error);
bool KeelParseFlag(string_view text, unsigned short* dst, std::string* error);
bool KeelParseFlag(string_view text, int* dst, std::string* error);
bool KeelParseFlag(string_view text, unsigned int* dst, std::string* error);
bool KeelParseFlag(string_view text, long* dst, std::string* error);
bool KeelParseFlag(string_view text, unsigned long* dst, std::string* error);
bool KeelParseFlag(string_view text, long long* dst, std::string* error);
bool KeelParseFlag(string_view text, unsigned long long* dst, std::string* error);
bool KeelParseFlag(string_view text, float* dst, std::string* error);
bool KeelParseFlag(string_view text, double* dst, std::string* error);
bool KeelParseFlag(string_view text, std::string* dst, std::string* error);
bool KeelParseFlag(string_view text, std::vector<std::string>* dst, std::string* error);

std::string KeelUnparseFlag(bool v);
std::string KeelUnparseFlag(short v);
std::string KeelUnparseFlag(unsigned short v);
std::string KeelUnparseFlag(int v);
std::string KeelUnparseFlag(unsigned int v);
std::string KeelUnparseFlag(long v);
std::string KeelUnparseFlag(unsigned long v);
std::string KeelUnparseFlag(long long v);
std::string KeelUnparseFlag(unsigned long long v);
std::string KeelUnparseFlag(float v);
std::string KeelUnparseFlag(double v);
std::string KeelUnparseFlag(const std::string& v);
std::string KeelUnparseFlag(const std::vector<std::string>& v);

// Both overload sets are visible here, and ADL adds those of user types.
template <typename T>
bool InvokeParseFlag(string_view text, T* dst, std::string* error) {
  return KeelParseFlag(text, dst, error);
}
template <typename T>
std::string InvokeUnparseFlag(const T& value) {
  return KeelUnparseFlag(value);
}

}  // namespace flags_internal

// Severity names in any case, with or without a leading 'k' ("warning",
// "kError"), "dfatal" and "klogdebugfatal" (both ERROR), or any int32.
// Empty text fails with "no value provided".
bool KeelParseFlag(string_view text, LogSeverity* dst, std::string* error);
// The severity's name, or its number when it has none.
std::string KeelUnparseFlag(LogSeverity v);

template <typename T>
bool ParseFlag(string_view input, T* dst, std::string* error) {
  return flags_internal::InvokeParseFlag(input, dst, error);
}

template <typename T>
std::string UnparseFlag(const T& value) {
  return flags_internal::InvokeUnparseFlag(value);
}

}  // namespace keel

#endif  // KEEL_FLAGS_MARSHALLING_H_
