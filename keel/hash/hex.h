// keel::Hex: a 64-bit value rendered in lower-case hexadecimal, optionally
// padded to a width, for StrCat-style sinks (anything with
// Append(std::string_view)).
#ifndef KEEL_HASH_HEX_H_
#define KEEL_HASH_HEX_H_

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

namespace keel {

enum PadSpec : uint8_t {
  kNoPad = 1,
  kZeroPad2,
  kZeroPad3,
  kZeroPad4,
  kZeroPad5,
  kZeroPad6,
  kZeroPad7,
  kZeroPad8,
  kZeroPad9,
  kZeroPad10,
  kZeroPad11,
  kZeroPad12,
  kZeroPad13,
  kZeroPad14,
  kZeroPad15,
  kZeroPad16,
  kZeroPad17,
  kZeroPad18,
  kZeroPad19,
  kZeroPad20,

  kSpacePad2 = kZeroPad2 + 64,
  kSpacePad3,
  kSpacePad4,
  kSpacePad5,
  kSpacePad6,
  kSpacePad7,
  kSpacePad8,
  kSpacePad9,
  kSpacePad10,
  kSpacePad11,
  kSpacePad12,
  kSpacePad13,
  kSpacePad14,
  kSpacePad15,
  kSpacePad16,
  kSpacePad17,
  kSpacePad18,
  kSpacePad19,
  kSpacePad20,
};

namespace hash_internal {
// Writes the text of Hex{value, width, fill} to `out`, which must have room
// for max(16, width) characters; returns the number written. Widths above
// 32 are treated as 32.
size_t FormatHex(uint64_t value, uint8_t width, char fill, char* out);
}  // namespace hash_internal

struct Hex {
  uint64_t value;
  uint8_t width;
  char fill;

  template <typename Int,
            std::enable_if_t<std::is_integral_v<Int>, int> = 0>
  explicit Hex(Int v, PadSpec spec = kNoPad)
      : value(static_cast<uint64_t>(static_cast<std::make_unsigned_t<Int>>(v))),
        width(spec == kNoPad   ? 1
              : spec >= kSpacePad2 ? static_cast<uint8_t>(spec - kSpacePad2 + 2)
                                   : static_cast<uint8_t>(spec - kZeroPad2 + 2)),
        fill(spec >= kSpacePad2 ? ' ' : '0') {}
  template <typename T>
  explicit Hex(T* v, PadSpec spec = kNoPad)
      : Hex(reinterpret_cast<uintptr_t>(v), spec) {}
  Hex(uint64_t v, uint8_t w, char f) : value(v), width(w), fill(f) {}

  template <typename Sink>
  friend void KeelStringify(Sink& sink, Hex hex) {
    char buf[32];
    size_t n = hash_internal::FormatHex(hex.value, hex.width, hex.fill, buf);
    sink.Append(std::string_view(buf, n));
  }
};

}  // namespace keel

#endif  // KEEL_HASH_HEX_H_
