// Hashing and equality by deterministic serialization: the small and the
// block paths agree with a reference computed over SerializeAsString, large
// strings and cords (written by reference) hash and compare like their
// bytes, a difference anywhere is found, and the small paths allocate
// nothing.

#include "metricsrecorder/message_hashing.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "keel/cord/cord.h"
#include "keel/hash/hash.h"
#include "protos/net/tessera/proto/descriptor.pb.h"
#include "protos/vandrel/tessera/any.pb.h"
#include "testing/counting_allocator.h"

namespace drelm::orvik::metricsrecorder {
namespace {

using keel::hash_internal::MixingHashState;

// The hash by its definition: the seed, one contiguous range up to 1024
// bytes, else every full 1024-byte block folded and the rest combined.
uint64_t ReferenceHash(const std::string& bytes) {
  uint64_t state = MixingHashState::Seed();
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size();
  // Exactly 1024 bytes still count as one contiguous range. Without this return the loop below
  // would fold them as a block, a different path from the one HashMessageBySerialization takes at
  // that size.
  if (n <= 1024) return MixingHashState::CombineContiguousImpl(state, p, n);
  // 5000 bytes fold four blocks (4096 bytes) and leave 904 for the last combine.
  while (n >= 1024) {
    state = MixingHashState::Mix(
        state, keel::hash_internal::SpanHash64(reinterpret_cast<const char*>(p), 1024));
    p += 1024;
    n -= 1024;
  }
  return MixingHashState::CombineContiguousImpl(state, p, n);
}

// The bytes a varint of this value takes, at seven bits a byte: 127 takes one, 128 two, 16384
// three. Zero still takes one.
size_t VarintSize(size_t v) {
  size_t n = 1;
  while (v >= 128) {
    v >>= 7;
    ++n;
  }
  return n;
}

// A file description whose serialization is exactly `size` bytes (>= 3):
// field 1 (name), its tag, length and bytes.
tessera::FileDescriptorProto MessageOfSize(size_t size, char fill = 'x') {
  tessera::FileDescriptorProto m;
  // The header is the tag byte plus the length varint, whose own size depends on what is left for
  // the name, so it is searched for from two bytes up. For size 200, a header of 2 leaves 198,
  // which needs a two-byte length; a header of 3 leaves 197 and fits.
  size_t header = 2;
  while (header < 8 && 1 + VarintSize(size - header) != header) ++header;
  m.set_name(std::string(size - header, fill));
  // Some sizes cannot be reached: 130 would need a name of 128 bytes with a one-byte length or of
  // 127 with a two-byte one. A size like that fails here.
  EXPECT_EQ(m.ByteSizeLong(), size);
  return m;
}

TEST(MessageHashingTest, EmptyMessagesAreEqualAndHashToTheSeed) {
  tessera::FileDescriptorProto a;
  tessera::FileDescriptorProto b;
  EXPECT_TRUE(MessageEqualsBySerialization(a, b));
  EXPECT_EQ(HashMessageBySerialization(a), MixingHashState::Seed());
}

TEST(MessageHashingTest, HashMatchesTheDefinitionOnBothPaths) {
  // 1024 is the last size hashed as one range and 1025 the first hashed in blocks.
  for (size_t size : {3, 16, 17, 200, 1023, 1024, 1025, 2048, 2049, 5000, 70000}) {
    SCOPED_TRACE(size);
    const tessera::FileDescriptorProto m = MessageOfSize(size);
    const uint64_t h = HashMessageBySerialization(m);
    EXPECT_EQ(h, ReferenceHash(m.SerializeAsString()));
    EXPECT_EQ(h, HashMessageBySerialization(m));
    EXPECT_EQ(h, HashMessageBySerialization(MessageOfSize(size)));
  }
  // The two paths meet at 1024 / 1025 bytes and must still tell bytes apart.
  EXPECT_NE(HashMessageBySerialization(MessageOfSize(1024)),
            HashMessageBySerialization(MessageOfSize(1025)));
}

TEST(MessageHashingTest, SeveralFieldsAndSubMessagesHashLikeTheirBytes) {
  tessera::FileDescriptorProto m;
  // The first 1024-byte boundary falls inside the second of these two strings, so one block holds
  // bytes of both fields.
  m.set_name(std::string(700, 'n'));
  m.set_package(std::string(900, 'p'));
  for (int i = 0; i < 20; ++i) {
    auto* type = m.add_message_type();
    type->set_name(std::string(static_cast<size_t>(100 + i * 37), static_cast<char>('a' + i)));
  }
  EXPECT_EQ(HashMessageBySerialization(m), ReferenceHash(m.SerializeAsString()));
}

// Splits the bytes into appends of `piece` bytes, the last one shorter when they do not divide
// evenly. `piece` must be above zero, or the loop never advances.
vandrel::tessera::Any AnyWithChunkedCord(const std::string& bytes, size_t piece) {
  vandrel::tessera::Any any;
  any.set_type_url("type.example/x");
  keel::Cord cord;
  for (size_t i = 0; i < bytes.size(); i += piece) cord.Append(bytes.substr(i, piece));
  any.set_value(cord);
  return any;
}

TEST(MessageHashingTest, CordsHashAndCompareLikeTheirBytes) {
  std::string bytes;
  // The cast wraps, so the bytes run through all 256 values, zero included, before they repeat.
  for (int i = 0; i < 9000; ++i) bytes.push_back(static_cast<char>(i * 7));
  const vandrel::tessera::Any chunked = AnyWithChunkedCord(bytes, 1500);
  vandrel::tessera::Any flat;
  flat.set_type_url("type.example/x");
  flat.set_value(std::string_view(bytes));
  EXPECT_EQ(HashMessageBySerialization(chunked), ReferenceHash(flat.SerializeAsString()));
  EXPECT_EQ(HashMessageBySerialization(chunked), HashMessageBySerialization(flat));
  // Checked both ways round because the arguments are treated differently: the first is serialized
  // into memory, the second compared while it is being written.
  EXPECT_TRUE(MessageEqualsBySerialization(chunked, flat));
  EXPECT_TRUE(MessageEqualsBySerialization(flat, chunked));

  // The first byte, both sides of the first 1500-byte seam, and the last byte.
  for (size_t at : {size_t{0}, size_t{1499}, size_t{1500}, size_t{8999}}) {
    SCOPED_TRACE(at);
    std::string other = bytes;
    // Flipping a bit keeps the length, so the size check cannot settle the result and the bytes
    // must be compared.
    other[at] ^= 1;
    const vandrel::tessera::Any changed = AnyWithChunkedCord(other, 700);
    EXPECT_FALSE(MessageEqualsBySerialization(chunked, changed));
    EXPECT_FALSE(MessageEqualsBySerialization(changed, flat));
  }
}

TEST(MessageHashingTest, EqualityFindsADifferenceAnywhere) {
  for (size_t size : {3, 100, 509, 512, 600, 1024, 5000, 70000}) {
    const tessera::FileDescriptorProto a = MessageOfSize(size);
    EXPECT_TRUE(MessageEqualsBySerialization(a, MessageOfSize(size))) << size;
    const size_t payload = a.name().size();
    // At size 3 the name is a single byte and all three positions are 0.
    for (size_t at : {size_t{0}, payload / 2, payload - 1}) {
      SCOPED_TRACE(testing::Message() << size << " at " << at);
      tessera::FileDescriptorProto b = MessageOfSize(size);
      std::string name = b.name();
      name[at] = 'y';
      b.set_name(name);
      EXPECT_FALSE(MessageEqualsBySerialization(a, b));
      EXPECT_FALSE(MessageEqualsBySerialization(b, a));
    }
  }
}

TEST(MessageHashingTest, DifferentSizesAreUnequalWithoutSerializing) {
  const tessera::FileDescriptorProto a = MessageOfSize(100);
  const tessera::FileDescriptorProto b = MessageOfSize(101);
  // Created after the messages, so that building them is not counted.
  mv_testing::AllocationCounter counter;
  EXPECT_FALSE(MessageEqualsBySerialization(a, b));
  EXPECT_EQ(counter.allocations(), 0);
}

TEST(MessageHashingTest, SmallPathsAllocateNothing) {
  std::vector<tessera::FileDescriptorProto> messages;
  for (size_t size : {3, 64, 511, 512, 513, 1000, 1024}) messages.push_back(MessageOfSize(size));
  for (const auto& m : messages) {
    mv_testing::AllocationCounter counter;
    HashMessageBySerialization(m);
    EXPECT_EQ(counter.allocations(), 0) << m.ByteSizeLong();
  }
  // Stops at 512: with the 512 bytes of scratch space that just fills the 1024-byte stack area,
  // and one byte more would move it to the heap.
  for (size_t size : {3, 64, 500, 512}) {
    const tessera::FileDescriptorProto a = MessageOfSize(size);
    const tessera::FileDescriptorProto b = MessageOfSize(size);
    mv_testing::AllocationCounter counter;
    EXPECT_TRUE(MessageEqualsBySerialization(a, b));
    EXPECT_EQ(counter.allocations(), 0) << size;
  }
}

TEST(MessageHashingTest, LargerComparisonsTakeOneArea) {
  const tessera::FileDescriptorProto a = MessageOfSize(600);
  tessera::FileDescriptorProto b = MessageOfSize(600);
  std::string name = b.name();
  // Only the last byte differs, so the comparison runs through the whole serialization before it
  // fails.
  name.back() = 'z';
  b.set_name(name);
  mv_testing::AllocationCounter counter;
  EXPECT_FALSE(MessageEqualsBySerialization(a, b));
  EXPECT_EQ(counter.allocations(), 1);
  // The scratch space plus the serialization of `a`; `b` is never stored whole.
  EXPECT_EQ(counter.bytes(), 512 + 600);
}

}  // namespace
}  // namespace drelm::orvik::metricsrecorder
