// Value operations: how a sketch copies, orders, encodes and measures the
// values it keeps without knowing their type. `Ops<T>` is the interface,
// `DefaultOps<T>` the concrete operations of a built-in integer type; the
// system uses only `DefaultOps<int64_t>`.
//
// The operations hold no data and are safe to call from any thread; a sketch
// keeps its own copy. Arithmetic wraps on overflow (two's complement).
#ifndef DIST_PROC_AGGREGATION_OPS_H_
#define DIST_PROC_AGGREGATION_OPS_H_

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

#include "keel/hash/fingerprint.h"
#include "tessera/io/coded_stream.h"

namespace dist_proc::aggregation {

// A value type id: 0 is UNKNOWN, 1 to 12 are the values of
// `DefaultOpsType.Id`, anything else names a `CustomValueType.Id` value.
class ValueType {
 public:
  constexpr ValueType() = default;
  constexpr explicit ValueType(int32_t id) : id_(id) {}
  constexpr int32_t id() const { return id_; }
  friend constexpr bool operator==(ValueType a, ValueType b) { return a.id_ == b.id_; }

 private:
  int32_t id_ = 0;
};

// The ids of `DefaultOpsType.Id` that built-in types map to.
inline constexpr int32_t kValueTypeUnknown = 0;
inline constexpr int32_t kValueTypeInt8 = 1;
inline constexpr int32_t kValueTypeInt16 = 2;
inline constexpr int32_t kValueTypeInt32 = 3;
inline constexpr int32_t kValueTypeInt64 = 4;
inline constexpr int32_t kValueTypeUint8 = 5;
inline constexpr int32_t kValueTypeUint16 = 6;
inline constexpr int32_t kValueTypeUint32 = 7;
inline constexpr int32_t kValueTypeUint64 = 8;

// The 27 operations in their slot order. Each `Is...` answer says whether
// the operations after it may be used.
template <typename T>
class Ops {
 public:
  virtual ~Ops() = default;
  virtual bool IsCopyable() const = 0;
  virtual void Copy(const T& from, T* to) const = 0;
  virtual void Move(T&& from, T* to) const = 0;
  // Called once for every value a sketch discards or releases.
  virtual void Destroy(T* value) const = 0;
  virtual bool IsSerializable() const = 0;
  // Appends the value's encoding to *out.
  virtual void AppendToString(const T& value, std::string* out) const = 0;
  virtual bool IsStreamSerializable() const = 0;
  // Writes the same encoding at `ptr` (which must have room for 10 bytes,
  // as EnsureSpace gives) and returns the position after it.
  virtual uint8_t* SerializeToStream(const T& value, tessera::io::EpsCopyOutputStream* stream,
                                     uint8_t* ptr) const = 0;
  // Reads one value from the start of `bytes`: the bytes used, or -1 when the
  // encoding is cut off or invalid. Bytes after the value are left unread.
  virtual int ParseFromBytes(std::string_view bytes, T* value) const = 0;
  virtual bool IsPackable() const = 0;
  virtual bool IsDiffEncodable() const = 0;
  virtual bool IsComparable() const = 0;
  virtual bool LessThan(const T& a, const T& b) const = 0;
  virtual bool Equals(const T& a, const T& b) const = 0;
  virtual bool IsAddable() const = 0;
  virtual void SetZero(T* value) const = 0;
  virtual void AddTo(const T& value, T* target) const = 0;
  virtual void SubtractFrom(const T& value, T* target) const = 0;
  virtual bool IsMultipliable() const = 0;
  virtual void MultiplyBy(int weight, T* value) const = 0;
  virtual void AddMultiple(const T& value, int weight, T* target) const = 0;
  virtual bool IsFingerprintable() const = 0;
  virtual uint64_t Fingerprint(const T& value) const = 0;
  virtual int64_t ValueByteSize(const T& value) const = 0;
  virtual ValueType GetValueType() const = 0;
  // Kept for the slot layout; has no meaning of its own.
  virtual int ReservedOperation() const = 0;
};

namespace internal {

// Reads one base-128 varint from the start of `bytes` into *value: the bytes
// used, or -1 when it is cut off or runs past 10 bytes. Bits beyond 64 in a
// tenth byte are dropped.
inline int ParseVarint64(std::string_view bytes, uint64_t* value) {
  uint64_t result = 0;
  const size_t n = bytes.size() < 10 ? bytes.size() : 10;
  for (size_t i = 0; i < n; ++i) {
    const uint64_t b = static_cast<uint8_t>(bytes[i]);
    result |= (b & 0x7f) << (7 * i);
    if (b < 0x80) {
      *value = result;
      return static_cast<int>(i + 1);
    }
  }
  return -1;
}

// Writes the varint of v at p (room for 10 bytes) and returns the end.
inline uint8_t* WriteVarint64(uint64_t v, uint8_t* p) {
  while (v >= 0x80) {
    *p++ = static_cast<uint8_t>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<uint8_t>(v);
  return p;
}

template <typename T>
constexpr int32_t BuiltInValueTypeId() {
  if constexpr (std::is_same_v<T, int8_t>) return kValueTypeInt8;
  if constexpr (std::is_same_v<T, int16_t>) return kValueTypeInt16;
  if constexpr (std::is_same_v<T, int32_t>) return kValueTypeInt32;
  if constexpr (std::is_same_v<T, int64_t>) return kValueTypeInt64;
  if constexpr (std::is_same_v<T, uint8_t>) return kValueTypeUint8;
  if constexpr (std::is_same_v<T, uint16_t>) return kValueTypeUint16;
  if constexpr (std::is_same_v<T, uint32_t>) return kValueTypeUint32;
  if constexpr (std::is_same_v<T, uint64_t>) return kValueTypeUint64;
  return kValueTypeUnknown;
}

// The operations of a built-in integer type. Values are encoded as the
// varint of their 64-bit pattern (a negative value sign-extends and takes
// 10 bytes).
template <typename T>
class BuiltInNumericOpsBase : public Ops<T> {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>,
                "only built-in integer types have default operations");
  using U = std::make_unsigned_t<T>;

 public:
  bool IsCopyable() const override { return true; }
  void Copy(const T& from, T* to) const override { *to = from; }
  void Move(T&& from, T* to) const override { *to = from; }
  void Destroy(T*) const override {}
  bool IsSerializable() const override { return true; }
  void AppendToString(const T& value, std::string* out) const override {
    uint8_t buffer[10];
    const uint8_t* end = WriteVarint64(Pattern(value), buffer);
    out->append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(end - buffer));
  }
  bool IsStreamSerializable() const override { return true; }
  uint8_t* SerializeToStream(const T& value, tessera::io::EpsCopyOutputStream* stream,
                             uint8_t* ptr) const override {
    ptr = stream->EnsureSpace(ptr);
    return WriteVarint64(Pattern(value), ptr);
  }
  int ParseFromBytes(std::string_view bytes, T* value) const override {
    uint64_t v;
    const int used = ParseVarint64(bytes, &v);
    if (used > 0) *value = static_cast<T>(v);
    return used;
  }
  bool IsPackable() const override { return true; }
  bool IsDiffEncodable() const override { return true; }
  bool IsComparable() const override { return true; }
  bool LessThan(const T& a, const T& b) const override { return a < b; }
  bool Equals(const T& a, const T& b) const override { return a == b; }
  bool IsAddable() const override { return true; }
  void SetZero(T* value) const override { *value = 0; }
  void AddTo(const T& value, T* target) const override {
    *target = static_cast<T>(static_cast<U>(*target) + static_cast<U>(value));
  }
  void SubtractFrom(const T& value, T* target) const override {
    *target = static_cast<T>(static_cast<U>(*target) - static_cast<U>(value));
  }
  bool IsMultipliable() const override { return true; }
  void MultiplyBy(int weight, T* value) const override {
    *value = static_cast<T>(static_cast<U>(*value) * static_cast<U>(weight));
  }
  void AddMultiple(const T& value, int weight, T* target) const override {
    *target =
        static_cast<T>(static_cast<U>(*target) + static_cast<U>(value) * static_cast<U>(weight));
  }
  bool IsFingerprintable() const override { return true; }
  uint64_t Fingerprint(const T& value) const override {
    // The bytes in little-endian order, as they sit in memory here.
    char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    return keel::LegacyFingerprint64(bytes, sizeof(T));
  }
  int64_t ValueByteSize(const T&) const override { return static_cast<int64_t>(sizeof(T)); }
  ValueType GetValueType() const override { return ValueType(BuiltInValueTypeId<T>()); }
  int ReservedOperation() const override { return 0; }

  // AppendToString's encoding written at p (room for 10 bytes); returns the
  // end. For callers that encode many values into one buffer.
  static uint8_t* Encode(T value, uint8_t* p) { return WriteVarint64(Pattern(value), p); }

 private:
  // The 64-bit pattern: sign-extended for signed types.
  static uint64_t Pattern(T value) {
    if constexpr (std::is_signed_v<T>) {
      return static_cast<uint64_t>(static_cast<int64_t>(value));
    } else {
      return static_cast<uint64_t>(value);
    }
  }
};

}  // namespace internal

// The concrete operations of a built-in integer type. Final, so that calls on
// a sketch's own copy are resolved at compile time.
template <typename T>
class DefaultOps final : public internal::BuiltInNumericOpsBase<T> {};

}  // namespace dist_proc::aggregation

#endif  // DIST_PROC_AGGREGATION_OPS_H_
