// Zero-copy streams over memory: a flat byte array (input and output) and a
// std::string (output). Neither owns its memory; the array or string must
// outlive the stream. One thread at a time.
#ifndef TESSERA_IO_ZERO_COPY_STREAM_IMPL_H_
#define TESSERA_IO_ZERO_COPY_STREAM_IMPL_H_

#include <cstdint>
#include <string>

#include "tessera/io/zero_copy_stream.h"

namespace tessera {
namespace io {

// Hands out the array in chunks of `block_size` bytes (the whole array when
// block_size < 1).
class ArrayInputStream final : public ZeroCopyInputStream {
 public:
  ArrayInputStream(const void* data, int size, int block_size = -1);

  bool Next(const void** data, int* size) override;
  // Only after a successful Next, at most its size, once.
  void BackUp(int count) override;
  bool Skip(int count) override;
  int64_t ByteCount() const override { return position_; }
  bool IsBackedByStableMemory() const override { return true; }

 private:
  const uint8_t* const data_;
  const int size_;
  const int block_size_;
  int position_ = 0;
  int last_returned_size_ = 0;
};

class ArrayOutputStream final : public ZeroCopyOutputStream {
 public:
  ArrayOutputStream(void* data, int size, int block_size = -1);

  bool Next(void** data, int* size) override;
  // Several backups within one chunk are allowed.
  void BackUp(int count) override;
  int64_t ByteCount() const override { return position_; }

 private:
  uint8_t* const data_;
  const int size_;
  const int block_size_;
  int position_ = 0;
  int last_returned_size_ = 0;
};

// Appends to `target`, growing it geometrically (spare capacity first, then
// doubling, at least 16 bytes). The bytes beyond what was written are
// unspecified until BackUp trims them.
class StringOutputStream final : public ZeroCopyOutputStream {
 public:
  explicit StringOutputStream(std::string* target) : target_(target) {}

  bool Next(void** data, int* size) override;
  void BackUp(int count) override;
  int64_t ByteCount() const override;

 private:
  std::string* target_;
};

}  // namespace io
}  // namespace tessera

#endif  // TESSERA_IO_ZERO_COPY_STREAM_IMPL_H_
