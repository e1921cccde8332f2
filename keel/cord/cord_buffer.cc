/*
 * Manages the 16-byte value of a CordBuffer, which holds inline bytes when bit 0 of byte 0 is set
 * and otherwise a pointer to a flat node it owns. The create functions pick the form and size the
 * allocation, writers set the length, and ConsumeValue hands the content over. Moved-from and
 * consumed buffers go back to the empty inline state, so their destructor frees nothing.
 */
#include "keel/cord/cord_buffer.h"

#include <bit>

#include "keel/cord/internal/cord_rep.h"

namespace keel {

using cord_internal::CordRepFlat;
using cord_internal::kFlatOverhead;

CordBuffer::CordBuffer(CordRepFlat* rep) { std::memcpy(bytes_, &rep, sizeof(rep)); }

CordBuffer::~CordBuffer() {
  if (!is_short()) CordRepFlat::Delete(flat());
}

CordBuffer::CordBuffer(CordBuffer&& rhs) noexcept {
  std::memcpy(bytes_, rhs.bytes_, sizeof(bytes_));
  std::memset(rhs.bytes_, 0, sizeof(rhs.bytes_));
  rhs.bytes_[0] = 1;
}

CordBuffer& CordBuffer::operator=(CordBuffer&& rhs) noexcept {
  if (this != &rhs) {
    if (!is_short()) CordRepFlat::Delete(flat());
    std::memcpy(bytes_, rhs.bytes_, sizeof(bytes_));
    std::memset(rhs.bytes_, 0, sizeof(rhs.bytes_));
    rhs.bytes_[0] = 1;
  }
  return *this;
}

void CordBuffer::SetLength(size_t length) {
  if (is_short()) {
    bytes_[0] = static_cast<uint8_t>((length << 1) | 1);
  } else {
    flat()->length = length;
  }
}

CordBuffer CordBuffer::CreateWithDefaultLimit(size_t capacity) {
  if (capacity <= kInlineCapacity) return CordBuffer();
  return CordBuffer(CordRepFlat::New(capacity));
}

CordBuffer CordBuffer::CreateWithCustomLimit(size_t block_size, size_t capacity) {
  if (capacity > kCustomLimit) capacity = kCustomLimit;
  if (block_size > kCustomLimit) block_size = kCustomLimit;
  if (block_size < cord_internal::kMinFlatSize) block_size = cord_internal::kMinFlatSize;
  size_t allocation;
  // The result can hold less than was asked for: capacity 10000 with 4096-byte blocks gets a
  // single 4096-byte allocation.
  if (capacity + kFlatOverhead >= block_size) {
    allocation = block_size;
  } else if (capacity <= kDefaultLimit) {
    allocation = capacity + kFlatOverhead;
  } else if (std::has_single_bit(capacity)) {
    allocation = capacity;
  } else {
    // Round up when that wastes only the header plus a little, else down, so
    // that allocations stay close to whole pages.
    const size_t up = std::bit_ceil(capacity);
    // For capacity 5000 in 64 KiB blocks, rounding up to 8192 would waste 3192 bytes, so the
    // allocation drops to 4096.
    const size_t slop = up - capacity;
    allocation =
        slop >= kFlatOverhead && slop <= 128 + kFlatOverhead ? up : std::bit_floor(capacity);
  }
  return CordBuffer(CordRepFlat::New(CordRepFlat::Large(), allocation - kFlatOverhead));
}

cord_internal::CordRep* CordBuffer::ConsumeValue(std::string_view& short_value) {
  if (is_short()) {
    short_value = std::string_view(short_data(), short_length());
    // The view stays valid: only the length byte changes.
    bytes_[0] = 1;
    return nullptr;
  }
  cord_internal::CordRep* rep = flat();
  // The caller now holds the reference; a pointer left here would make the destructor delete the
  // flat as well.
  std::memset(bytes_, 0, sizeof(bytes_));
  bytes_[0] = 1;
  return rep;
}

}  // namespace keel
