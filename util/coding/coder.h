// Encoder: a byte writer with a cursor into a buffer, either the caller's
// (never freed here) or one it owns and grows on request.
//
// Writers must not pass the limit: the destructor checks that the cursor
// stayed within the buffer and ends the process otherwise. Not
// synchronised.
#ifndef UTIL_CODING_CODER_H_
#define UTIL_CODING_CODER_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "util/coding/varint.h"

class Encoder {
 public:
  // An empty encoder that owns no memory; Ensure() gives it some.
  Encoder() = default;
  // Writes into the caller's `n` bytes at `buf`, which must outlive it.
  Encoder(void* buf, size_t n) { reset(buf, n); }
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;
  ~Encoder();

  // Starts over on the caller's buffer; an owned buffer is released.
  void reset(void* buf, size_t n);
  // Makes room for at least n more bytes, moving to an owned, larger
  // buffer when needed (the bytes written so far are kept).
  void Ensure(size_t n);

  void put8(uint8_t v) { *buf_++ = static_cast<char>(v); }
  void put16(uint16_t v) { PutRaw(&v, sizeof(v)); }
  void put32(uint32_t v) { PutRaw(&v, sizeof(v)); }
  void put64(uint64_t v) { PutRaw(&v, sizeof(v)); }
  void putn(const void* src, size_t n) { PutRaw(src, n); }
  void put_varint32(uint32_t v) { buf_ = Varint::Encode32(buf_, v); }
  void put_varint64(uint64_t v) { buf_ = Varint::Encode64(buf_, v); }

  // Bytes written so far, and room left.
  size_t length() const { return static_cast<size_t>(buf_ - orig_); }
  size_t avail() const { return static_cast<size_t>(limit_ - buf_); }
  const char* base() const { return orig_; }
  char* ptr() const { return buf_; }
  // Moves the cursor, e.g. after writing through ptr().
  void set_ptr(char* p) { buf_ = p; }

 private:
  // Values go out in the machine's byte order (little-endian targets).
  void PutRaw(const void* src, size_t n) {
    std::memcpy(buf_, src, n);
    buf_ += n;
  }

  char* buf_ = nullptr;
  char* limit_ = nullptr;
  // The owned buffer, or null when the caller owns the memory.
  char* underlying_buffer_ = nullptr;
  char* orig_ = nullptr;
};

#endif  // UTIL_CODING_CODER_H_
