// printf-style formatting into a std::string or a caller's buffer. Safe on
// any thread; errno and the last system error are left as they were.
#ifndef MINIBASE_BASE_FORMAT_STRING_H_
#define MINIBASE_BASE_FORMAT_STRING_H_

#include <cstdarg>
#include <cstddef>
#include <string>

namespace base {

// Formats into out (at most size bytes with the terminator) and returns the
// length the whole text needs, as snprintf does; -1 when formatting fails.
int FormatToBuffer(char* out, size_t size, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));

// The formatted text; empty when formatting fails or the text would exceed
// 33,554,431 bytes. Texts below 1,024 bytes need no heap buffer.
std::string FormatString(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace base

#endif  // MINIBASE_BASE_FORMAT_STRING_H_
