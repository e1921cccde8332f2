#include "tessera/arena/string_piece_field.h"

#include <cstring>
#include <new>
#include <string_view>

#include "keel/cord/cord.h"
#include "tessera/arena/arena.h"

namespace tessera {
namespace internal {

StringPieceField::~StringPieceField() {
  if (arena_ == nullptr && buffer_ != nullptr) ::operator delete(buffer_);
}

void StringPieceField::ClearAndFreeBuffer() {
  data_ = nullptr;
  size_ = 0;
  if (arena_ == nullptr && buffer_ != nullptr) {
    ::operator delete(buffer_);
    buffer_ = nullptr;
    capacity_ = 0;
  }
}

char* StringPieceField::MutableBuffer(size_t n) {
  if (n > capacity_) {
    if (arena_ != nullptr) {
      // The old buffer stays with the arena.
      buffer_ = static_cast<char*>(arena_->AllocateAligned((n + 7) & ~size_t{7}));
    } else {
      if (buffer_ != nullptr) ::operator delete(buffer_);
      buffer_ = nullptr;  // stays consistent if the allocation throws
      capacity_ = 0;
      buffer_ = static_cast<char*>(::operator new(n));
    }
    capacity_ = n;
  }
  data_ = buffer_;
  size_ = n;
  return buffer_;
}

void StringPieceField::Set(std::string_view value) {
  // A value inside the current buffer never needs a larger one, so growing
  // cannot free the bytes being copied.
  const char* src = value.data();
  const size_t n = value.size();
  char* dst = MutableBuffer(n);
  if (n > 0) std::memmove(dst, src, n);
}

void StringPieceField::Set(const keel::Cord& value) {
  char* dst = MutableBuffer(value.size());
  for (std::string_view chunk : value.Chunks()) {
    std::memcpy(dst, chunk.data(), chunk.size());
    dst += chunk.size();
  }
}

}  // namespace internal
}  // namespace tessera
