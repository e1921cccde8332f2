// DefaultOps<int64_t>: the varint encoding of values (also through the output
// stream), reading it back with its failure cases, and wrapping arithmetic.

#include "dist_proc/aggregation/ops.h"

#include <cstdint>
#include <limits>
#include <string>

#include "gtest/gtest.h"
#include "tessera/io/coded_stream.h"

namespace dist_proc::aggregation {
namespace {

using namespace std::string_literals;

// The tests run small tables of values and byte strings through the operations and compare the
// results with bytes worked out by hand. Encoding is checked by both the string and the stream
// route, parsing on its own with short, overlong and trailing input, and arithmetic through the
// Ops interface. This constant, the ten bytes for -1, is shared by the encoding, parsing and
// narrow-type tests.
const std::string kMinusOne = "\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"s;

TEST(DefaultOpsTest, AppendsTheVarintOfTheSixtyFourBitPattern) {
  const DefaultOps<int64_t> ops;
  struct Case {
    int64_t value;
    std::string bytes;
  };
  // For 300 the low seven bits are 44, written as 0xac with the continuation bit, and the
  // remaining 2 follows. The zero case needs the s suffix, since a plain literal would end at its
  // NUL and give an empty string.
  for (const Case& c :
       {Case{0, "\x00"s}, Case{5, "\x05"}, Case{300, "\xac\x02"}, Case{-1, kMinusOne},
        Case{std::numeric_limits<int64_t>::min(), "\x80\x80\x80\x80\x80\x80\x80\x80\x80\x01"s}}) {
    // Starting from a non-empty string shows that the encoding is appended and does not replace
    // what was there.
    std::string out = "x";
    ops.AppendToString(c.value, &out);
    EXPECT_EQ(out, "x" + c.bytes) << c.value;

    uint8_t buffer[32];
    tessera::io::EpsCopyOutputStream stream(buffer, sizeof(buffer), false);
    uint8_t* end = ops.SerializeToStream(c.value, &stream, buffer);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), end - buffer), c.bytes) << c.value;
  }
}

TEST(DefaultOpsTest, ParseFromBytesReadsOneVarintOrFails) {
  const DefaultOps<int64_t> ops;
  struct Case {
    std::string bytes;
    int used;
    int64_t value;
  };
  // 77 is the value set before the call, so a failed parse must leave it alone. In the last case
  // 0x7f shifted by 63 keeps just its lowest bit, which with the 1 from 0x81 gives the minimum
  // plus 1.
  for (const Case& c : {
           Case{"", -1, 77},
           Case{"\x05", 1, 5},
           Case{"\x05\x06\x07", 1, 5},
           Case{"\xac\x02", 2, 300},
           Case{kMinusOne, 10, -1},
           Case{kMinusOne + "\x05", 10, -1},
           Case{"\xac", -1, 77},  // cut off
           Case{"\xff\xff\xff\xff\xff\xff\xff\xff\xff", -1, 77},
           Case{"\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", -1, 77},  // 11 bytes
           // A tenth byte with bits beyond 64: they are dropped.
           Case{"\x81\x80\x80\x80\x80\x80\x80\x80\x80\x7f", 10,
                std::numeric_limits<int64_t>::min() + 1},
       }) {
    int64_t value = 77;
    EXPECT_EQ(ops.ParseFromBytes(c.bytes, &value), c.used);
    EXPECT_EQ(value, c.value);
  }
}

TEST(DefaultOpsTest, AnswersAndArithmetic) {
  const DefaultOps<int64_t> ops;
  const Ops<int64_t>& base = ops;
  EXPECT_TRUE(base.IsCopyable() && base.IsSerializable() && base.IsStreamSerializable() &&
              base.IsPackable() && base.IsDiffEncodable() && base.IsComparable() &&
              base.IsAddable() && base.IsMultipliable() && base.IsFingerprintable());
  EXPECT_EQ(base.GetValueType().id(), 4);
  EXPECT_EQ(base.ValueByteSize(12345), 8);
  EXPECT_EQ(base.ReservedOperation(), 0);
  EXPECT_TRUE(base.LessThan(-3, 2));
  EXPECT_FALSE(base.LessThan(2, 2));
  EXPECT_TRUE(base.Equals(7, 7));

  int64_t v = std::numeric_limits<int64_t>::max();
  base.AddTo(1, &v);
  EXPECT_EQ(v, std::numeric_limits<int64_t>::min());
  base.SubtractFrom(1, &v);
  EXPECT_EQ(v, std::numeric_limits<int64_t>::max());
  v = 6;
  // The weight -7 becomes 2^64 - 7 as unsigned, and the product modulo 2^64 is still -42.
  base.MultiplyBy(-7, &v);
  EXPECT_EQ(v, -42);
  base.AddMultiple(5, 3, &v);
  EXPECT_EQ(v, -27);
  base.SetZero(&v);
  EXPECT_EQ(v, 0);
  base.Copy(9, &v);
  EXPECT_EQ(v, 9);

  // The fingerprint covers the value's eight bytes in little-endian order.
  EXPECT_EQ(base.Fingerprint(0x0807060504030201), keel::LegacyFingerprint64("\1\2\3\4\5\6\7\10"));
  EXPECT_NE(base.Fingerprint(1), base.Fingerprint(2));
}

TEST(DefaultOpsTest, BuiltInTypesHaveTheirIds) {
  EXPECT_EQ(DefaultOps<int8_t>().GetValueType().id(), 1);
  EXPECT_EQ(DefaultOps<int32_t>().GetValueType().id(), 3);
  EXPECT_EQ(DefaultOps<uint64_t>().GetValueType().id(), 8);
  // A narrow signed value still encodes its sign-extended 64-bit pattern.
  std::string out;
  // Without sign extension the 32-bit pattern would take five bytes, not ten.
  DefaultOps<int32_t>().AppendToString(-1, &out);
  EXPECT_EQ(out, kMinusOne);
}

}  // namespace
}  // namespace dist_proc::aggregation
