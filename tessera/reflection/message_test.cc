// The full-message base: field-less messages keep what they parse as
// unknown fields, the full fallback fills the unknown-field set, and the
// unknown-field size hook stores the cached size.

#include "tessera/reflection/message.h"

#include <string>

#include "gtest/gtest.h"
#include "tessera/arena/arena.h"
#include "tessera/wire/generated_message_tctable_impl.h"
#include "tessera/wire/unknown_field_set.h"

namespace tessera {
namespace {

using internal::TcParser;

// The smallest concrete message: it adds no fields, so whatever it parses lands in the unknown
// fields. Its metadata is a pair of nulls, so tests must stay away from descriptors and
// reflection.
class Empty final : public internal::ZeroFieldsBase {
 public:
  using InternalArenaConstructable_ = void;
  Empty() : Empty(nullptr) {}
  explicit Empty(Arena* arena) : ZeroFieldsBase(arena) {}
  Empty* New(Arena* arena) const override { return Arena::Create<Empty>(arena); }
  Metadata GetMetadata() const override { return {nullptr, nullptr}; }
};

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

TEST(MessageTest, FieldlessMessageKeepsEverythingAsUnknownFields) {
  // varint 1:150, fixed64 2, bytes 3:"ab", group 4 {5:1}, fixed32 6.
  const std::string in = Bytes({0x08, 0x96, 0x01, 0x11, 1,    2,    3,    4,    5, 6, 7, 8, 0x1a,
                                2,    'a',  'b',  0x23, 0x28, 0x01, 0x24, 0x35, 9, 9, 9, 9});
  for (bool on_arena : {false, true}) {
    Arena arena;
    Empty* msg = Arena::Create<Empty>(on_arena ? &arena : nullptr);
    ASSERT_TRUE(msg->ParseFromString(in));
    // Group 4 counts as one entry; field 5 sits inside it. The input is 3 + 9 + 4 + 4 + 5 = 25
    // bytes.
    EXPECT_EQ(msg->unknown_fields().field_count(), 5);
    EXPECT_EQ(msg->ByteSizeLong(), in.size());
    // Reads what the ByteSizeLong call just before stored, so the order of these two checks
    // matters.
    EXPECT_EQ(msg->GetCachedSize(), static_cast<int>(in.size()));
    EXPECT_EQ(msg->SerializeAsString(), in);
    Empty copy;
    copy.MergeFrom(*msg);
    copy.MergeFrom(*msg);
    EXPECT_EQ(copy.SerializeAsString(), in + in);
    // Copying a message onto itself must leave it alone; clearing the target first would lose the
    // data.
    copy.CopyFrom(copy);
    EXPECT_EQ(copy.SerializeAsString(), in + in);
    copy.Clear();
    EXPECT_EQ(copy.ByteSizeLong(), 0u);
    // The arena frees its own message, so only the heap one is deleted.
    if (!on_arena) delete msg;
  }
  // A parse stops at the first end-group tag.
  Empty msg;
  // 0x0c closes group 1, which was never opened.
  EXPECT_FALSE(msg.ParseFromString(Bytes({0x08, 0x01, 0x0c, 0x08, 0x02})));
}

TEST(MessageTest, FullFallbackWritesTheUnknownFieldSet) {
  Empty msg;
  // Called with null arguments, the fallback returns its table of write functions disguised as a
  // parse pointer, hence the cast back.
  const auto* ops = reinterpret_cast<const internal::UnknownFieldOps*>(
      TcParser::GenericFallback(nullptr, nullptr, nullptr, {}, nullptr, 0));
  // A second call must return the same address.
  EXPECT_EQ(reinterpret_cast<const char*>(ops),
            TcParser::GenericFallback(nullptr, nullptr, nullptr, {}, nullptr, 0));
  // -1 sets all 64 bits, which takes ten varint bytes: nine FF carrying 63 bits, then 01.
  ops->write_varint(&msg, 7, -1);
  ops->write_length_delimited(&msg, 8, "xy", 2);
  ASSERT_EQ(msg.unknown_fields().field_count(), 2);
  EXPECT_EQ(msg.unknown_fields().field(0).varint(), ~uint64_t{0});
  EXPECT_EQ(msg.SerializeAsString(), Bytes({0x38, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                            0xff, 0x01, 0x42, 2, 'x', 'y'}));
}

}  // namespace
}  // namespace tessera
