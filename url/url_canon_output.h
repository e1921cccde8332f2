// The output buffers that every URL canonicaliser writes into, one element
// at a time: 8-bit text (char) or UTF-16 code units (char16_t).
//
// CanonOutputT<T> is the abstract buffer: storage, capacity and written
// length, with a virtual Resize. It grows on demand by doubling (from 16 when
// empty); when the capacity would pass 2^30 it gives up and silently drops
// what did not fit, so canonicalisation never fails for lack of room.
// RawCanonOutputT<T, N> starts in an inline array of N elements and moves to
// the heap only when the text outgrows it. StdStringCanonOutput writes
// straight into a caller's std::string (the string holds the text only after
// Finish()).
//
// A buffer belongs to one call or one record and is never shared between
// threads.
#ifndef URL_URL_CANON_OUTPUT_H_
#define URL_URL_CANON_OUTPUT_H_

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

namespace url {

template <typename T>
class CanonOutputT {
 public:
  CanonOutputT() = default;
  CanonOutputT(const CanonOutputT&) = delete;
  CanonOutputT& operator=(const CanonOutputT&) = delete;
  virtual ~CanonOutputT() = default;

  // Makes the storage hold exactly new_capacity elements, keeping the first
  // min(length, new_capacity) of them.
  virtual void Resize(int32_t new_capacity) = 0;

  // Appends one element, growing first when full (dropped when growth gives
  // up).
  void Push(T unit) {
    if (length_ >= capacity_ && !Grow(1)) return;
    buffer_[length_++] = unit;
  }

  // Appends n elements, growing first so that all fit (none are written when
  // growth gives up).
  void Append(const T* units, int32_t n) {
    if (n <= 0) return;
    if (capacity_ - length_ < n && !Grow(n)) return;
    std::memcpy(buffer_ + length_, units, static_cast<size_t>(n) * sizeof(T));
    length_ += n;
  }

  int32_t Length() const { return length_; }
  // Moves the end of the written text; moving back discards. new_length must
  // lie within the capacity.
  void SetLength(int32_t new_length) { length_ = std::clamp(new_length, 0, capacity_); }
  const T* Data() const { return buffer_; }
  T* Data() { return buffer_; }
  T At(int32_t index) const { return buffer_[index]; }
  void Set(int32_t index, T unit) { buffer_[index] = unit; }
  int32_t Capacity() const { return capacity_; }

  // When n is above the capacity, Resize(n + 8): room for a few escapes.
  void ReserveAtLeast(int32_t n) {
    if (n > capacity_) {
      const int64_t wanted = static_cast<int64_t>(n) + 8;
      if (wanted <= kMaxCapacity) Resize(static_cast<int32_t>(wanted));
    }
  }

  // Writes n units at index, moving the elements from index on up by n
  // (nothing happens when growth gives up). Turns a bare "%" into "%25"
  // after the fact.
  void Insert(int32_t index, const T* units, int32_t n) {
    if (n <= 0 || index < 0 || index > length_) return;
    if (capacity_ - length_ < n && !Grow(n)) return;
    std::memmove(buffer_ + index + n, buffer_ + index,
                 static_cast<size_t>(length_ - index) * sizeof(T));
    std::memcpy(buffer_ + index, units, static_cast<size_t>(n) * sizeof(T));
    length_ += n;
  }

 protected:
  // Capacities stop doubling once they reach this.
  static constexpr int64_t kMaxCapacity = int64_t{1} << 30;

  // Grows so that `extra` more elements fit; false when it gives up.
  bool Grow(int32_t extra) {
    const int64_t needed = static_cast<int64_t>(length_) + extra;
    int64_t capacity = capacity_ == 0 ? 16 : capacity_;
    do {
      if (capacity >= kMaxCapacity) return false;
      capacity *= 2;
    } while (capacity <= needed);
    Resize(static_cast<int32_t>(capacity));
    return capacity_ - length_ >= extra;
  }

  T* buffer_ = nullptr;
  int32_t capacity_ = 0;
  int32_t length_ = 0;
};

// Inline storage of N elements first, then the heap.
template <typename T, int N>
class RawCanonOutputT : public CanonOutputT<T> {
 public:
  RawCanonOutputT() {
    this->buffer_ = inline_;
    this->capacity_ = N;
  }
  ~RawCanonOutputT() override {
    if (this->buffer_ != inline_) delete[] this->buffer_;
  }

  void Resize(int32_t new_capacity) override {
    if (new_capacity < 0) new_capacity = 0;
    T* fresh = new T[static_cast<size_t>(new_capacity)];
    const int32_t kept = std::min(this->length_, new_capacity);
    if (kept > 0) std::memcpy(fresh, this->buffer_, static_cast<size_t>(kept) * sizeof(T));
    if (this->buffer_ != inline_) delete[] this->buffer_;
    this->buffer_ = fresh;
    this->capacity_ = new_capacity;
    this->length_ = kept;
  }

 private:
  T inline_[N];
};

template <int N>
class RawCanonOutput : public RawCanonOutputT<char, N> {};

template <int N>
class RawCanonOutputW : public RawCanonOutputT<char16_t, N> {};

// Writes into a std::string that the caller owns and that outlives the
// output. Writing appends after the string's current content.
class StdStringCanonOutput : public CanonOutputT<char> {
 public:
  explicit StdStringCanonOutput(std::string* str);

  void Resize(int32_t new_capacity) override;

  // Cuts the string to the written length; call before reading the string.
  void Finish();

 private:
  std::string* const str_;
};

}  // namespace url

#endif  // URL_URL_CANON_OUTPUT_H_
