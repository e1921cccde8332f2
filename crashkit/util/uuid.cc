/*
 * Converts a UUID between raw bytes, random values and text. The struct is handled as one 16-byte
 * block, so bytes land in the fields in memory order.
 */
#include "crashkit/util/uuid.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "minibase/base/format_string.h"
#include "minibase/base/rand_util.h"
#include "minibase/base/utf_conversions.h"

namespace crashkit {

bool UUID::operator==(const UUID& that) const {
  // The fields add up to 16 bytes, the asserted size, so there is no padding to upset the
  // comparison.
  return std::memcmp(this, &that, sizeof(*this)) == 0;
}

void UUID::InitializeToZero() { std::memset(this, 0, sizeof(*this)); }

void UUID::InitializeFromBytes(const uint8_t* bytes) { std::memcpy(this, bytes, sizeof(*this)); }

bool UUID::GenerateNew() {
  uint8_t bytes[16];
  base::RandBytes(bytes, sizeof(bytes));
  InitializeFromBytes(bytes);
  // Puts version 4 in the top four bits: 0xABCD becomes 0x4BCD.
  data_3 = static_cast<uint16_t>((data_3 & 0x0FFF) | 0x4000);
  // Sets the top two bits to 10, so the first digit is 8, 9, a or b: 0xFF becomes 0xBF.
  data_4[0] = static_cast<uint8_t>((data_4[0] & 0x3F) | 0x80);
  return true;
}

std::string UUID::ToText() const {
  return base::FormatString("%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", data_1, data_2,
                            data_3, data_4[0], data_4[1], data_5[0], data_5[1], data_5[2],
                            data_5[3], data_5[4], data_5[5]);
}

std::u16string UUID::ToWideText() const { return base::Utf8ToWideLossy(ToText()); }

bool UUID::ParseText(std::u16string_view text) {
  const std::string narrow = base::Utf16ToUtf8Lossy(text);
  // Counts UTF-8 bytes, so a non-ASCII character counts more than once.
  if (narrow.size() != 36) return false;
  // The scan alone would take a sign, blanks or a short last field.
  for (size_t i = 0; i < narrow.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? narrow[i] != '-' : !std::isxdigit(static_cast<unsigned char>(narrow[i])))
      return false;
  }
  // Parsed aside, so that a failure leaves this object untouched.
  UUID parsed;
  unsigned int data_1_value = 0;
  const int fields = std::sscanf(
      narrow.c_str(), "%08x-%04hx-%04hx-%02hhx%02hhx-%02hhx%02hhx%02hhx%02hhx%02hhx%02hhx",
      &data_1_value, &parsed.data_2, &parsed.data_3, &parsed.data_4[0], &parsed.data_4[1],
      &parsed.data_5[0], &parsed.data_5[1], &parsed.data_5[2], &parsed.data_5[3], &parsed.data_5[4],
      &parsed.data_5[5]);
  if (fields != 11) return false;
  parsed.data_1 = data_1_value;
  *this = parsed;
  return true;
}

}  // namespace crashkit
