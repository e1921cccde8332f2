// A 16-byte identifier of reports and clients: a 32-bit number, two 16-bit
// numbers (the second is the version group), two bytes (the first is the
// variant byte) and six bytes; the numbers are little-endian in memory and
// in the database files (doc/metadata_format.md, doc/settings_format.md).
// A plain value.
#ifndef CRASHKIT_UTIL_UUID_H_
#define CRASHKIT_UTIL_UUID_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace crashkit {

struct UUID {
  UUID() = default;

  bool operator==(const UUID& that) const;
  bool operator!=(const UUID& that) const { return !(*this == that); }

  void InitializeToZero();
  // bytes holds 16 bytes in the in-memory order.
  void InitializeFromBytes(const uint8_t* bytes);
  // A random version-4 identifier; always succeeds.
  bool GenerateNew();
  // 36 characters, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x".
  std::string ToText() const;
  std::u16string ToWideText() const;
  // Accepts the text form in either case. False (and nothing changes) unless
  // the text is exactly 36 characters that fill all eleven fields.
  bool ParseText(std::u16string_view text);

  uint32_t data_1 = 0;
  uint16_t data_2 = 0;
  uint16_t data_3 = 0;
  uint8_t data_4[2] = {};
  uint8_t data_5[6] = {};
};
static_assert(sizeof(UUID) == 16, "a UUID is stored as 16 bytes");

}  // namespace crashkit

#endif  // CRASHKIT_UTIL_UUID_H_
