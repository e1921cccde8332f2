// keel::CordBuffer: a writable buffer that is filled and then appended to a
// cord without a copy.
//
// Up to 15 bytes live inside the 16-byte value; larger buffers own one flat
// node. A buffer is move-only and belongs to one thread at a time.
#ifndef KEEL_CORD_CORD_BUFFER_H_
#define KEEL_CORD_CORD_BUFFER_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <utility>

#include "keel/cord/internal/cord_rep.h"

namespace keel {

class Cord;

class CordBuffer {
 public:
  // Largest capacity of a buffer made with the default limit.
  static constexpr size_t kDefaultLimit = cord_internal::kMaxFlatLength;
  // Largest block size honoured by CreateWithCustomLimit.
  static constexpr size_t kCustomLimit = 64 << 10;
  static constexpr size_t kInlineCapacity = 15;

  // An empty inline buffer (capacity 15).
  CordBuffer() = default;
  ~CordBuffer();
  CordBuffer(CordBuffer&& rhs) noexcept;
  CordBuffer& operator=(CordBuffer&& rhs) noexcept;
  CordBuffer(const CordBuffer&) = delete;
  CordBuffer& operator=(const CordBuffer&) = delete;

  static constexpr size_t MaximumPayload() { return kDefaultLimit; }
  static constexpr size_t MaximumPayload(size_t block_size) {
    return (block_size < kCustomLimit ? block_size : kCustomLimit) - cord_internal::kFlatOverhead;
  }

  // A buffer of at least min(capacity, 4083) bytes; inline for 15 or less.
  static CordBuffer CreateWithDefaultLimit(size_t capacity);
  // A buffer sized for `capacity` within blocks of `block_size` (a power of
  // two); both are capped at 64 KiB.
  static CordBuffer CreateWithCustomLimit(size_t block_size, size_t capacity);

  // The unused capacity after the current length.
  std::span<char> available() { return {data() + length(), capacity() - length()}; }
  std::span<char> available_up_to(size_t size) {
    std::span<char> all = available();
    return all.first(size < all.size() ? size : all.size());
  }

  char* data() { return is_short() ? short_data() : flat()->Data(); }
  const char* data() const { return is_short() ? short_data() : flat()->Data(); }
  size_t length() const { return is_short() ? short_length() : flat()->length; }
  size_t capacity() const { return is_short() ? kInlineCapacity : flat()->Capacity(); }

  // Counts `n` more bytes of the available region as written.
  void IncreaseLengthBy(size_t n) { SetLength(length() + n); }
  // Sets the length; it must not exceed the capacity.
  void SetLength(size_t length);

 private:
  friend class Cord;
  friend class CordBufferTestPeer;

  explicit CordBuffer(cord_internal::CordRepFlat* rep);

  bool is_short() const { return (bytes_[0] & 1) != 0; }
  size_t short_length() const { return bytes_[0] >> 1; }
  char* short_data() { return reinterpret_cast<char*>(bytes_ + 1); }
  const char* short_data() const { return reinterpret_cast<const char*>(bytes_ + 1); }
  cord_internal::CordRepFlat* flat() const {
    cord_internal::CordRepFlat* rep;
    std::memcpy(&rep, bytes_, sizeof(rep));
    return rep;
  }

  // Gives up the content: the flat (caller takes the reference), or null
  // with `short_value` viewing the inline bytes. The buffer becomes empty.
  cord_internal::CordRep* ConsumeValue(std::string_view& short_value);

  // byte 0 is (length << 1) | 1 when inline; else word 0 is the flat.
  alignas(8) uint8_t bytes_[16] = {1};
};

}  // namespace keel

#endif  // KEEL_CORD_CORD_BUFFER_H_
