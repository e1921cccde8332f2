/*
 * Implements the memory streams by moving a position through the array, or by resizing the target
 * string. Next advances past the whole lent chunk at once, and BackUp moves back over the unused
 * part, so position_ or the string's size is the byte count at any moment.
 */
#include "tessera/io/zero_copy_stream_impl.h"

#include <algorithm>
#include <cstddef>
#include <string>

#include "keel/log/check.h"

namespace tessera {
namespace io {

ArrayInputStream::ArrayInputStream(const void* data, int size, int block_size)
    : data_(static_cast<const uint8_t*>(data)),
      size_(size),
      block_size_(block_size > 0 ? block_size : size) {}

bool ArrayInputStream::Next(const void** data, int* size) {
  if (position_ < size_) {
    last_returned_size_ = std::min(block_size_, size_ - position_);
    *data = data_ + position_;
    *size = last_returned_size_;
    position_ += last_returned_size_;
    return true;
  }
  // Makes a BackUp with a positive count after a failed Next end in a CHECK.
  last_returned_size_ = 0;
  return false;
}

void ArrayInputStream::BackUp(int count) {
  CHECK(last_returned_size_ > 0) << "BackUp() can only be called after a successful Next().";
  CHECK(count <= last_returned_size_);
  CHECK(count >= 0);
  position_ -= count;
  // Forbids a second BackUp for the same chunk.
  last_returned_size_ = 0;
}

bool ArrayInputStream::Skip(int count) {
  CHECK(count >= 0);
  last_returned_size_ = 0;
  // Compares with the remainder because position_ + count could overflow an int.
  if (count > size_ - position_) {
    position_ = size_;
    return false;
  }
  position_ += count;
  return true;
}

ArrayOutputStream::ArrayOutputStream(void* data, int size, int block_size)
    : data_(static_cast<uint8_t*>(data)),
      size_(size),
      block_size_(block_size > 0 ? block_size : size) {}

bool ArrayOutputStream::Next(void** data, int* size) {
  if (position_ < size_) {
    last_returned_size_ = std::min(block_size_, size_ - position_);
    *data = data_ + position_;
    *size = last_returned_size_;
    position_ += last_returned_size_;
    return true;
  }
  last_returned_size_ = 0;
  return false;
}

void ArrayOutputStream::BackUp(int count) {
  CHECK(count <= last_returned_size_)
      << "BackUp() can not exceed the size of the last Next() call.";
  CHECK(count >= 0);
  position_ -= count;
  // Keeps the rest of the chunk available: after a 6-byte chunk and BackUp(2), up to 4 more may go
  // back.
  last_returned_size_ -= count;
}

bool StringOutputStream::Next(void** data, int* size) {
  CHECK(target_ != NULL);
  const size_t old_size = target_->size();
  size_t new_size;
  // Using spare capacity avoids a reallocation.
  if (old_size < target_->capacity()) {
    new_size = target_->capacity();
  } else {
    new_size = old_size * 2;
  }
  // Each chunk must fit an int.
  new_size = std::min<size_t>(new_size, old_size + 2147483647);
  // Doubling an empty string gives 0, so this minimum gets growth started.
  new_size = std::max<size_t>(new_size, 16);
  // Resizing may move the characters, so the pointer is taken afterwards.
  target_->resize(new_size);
  *data = &(*target_)[old_size];
  *size = static_cast<int>(target_->size() - old_size);
  return true;
}

void StringOutputStream::BackUp(int count) {
  CHECK(count >= 0);
  CHECK(target_ != NULL);
  CHECK(static_cast<size_t>(count) <= target_->size());
  target_->resize(target_->size() - static_cast<size_t>(count));
}

int64_t StringOutputStream::ByteCount() const {
  CHECK(target_ != NULL);
  // Includes whatever the string held before the stream was created.
  return static_cast<int64_t>(target_->size());
}

}  // namespace io
}  // namespace tessera
