/*
 * Checks how a MessageSet parses, counts, verifies, merges and writes back its items, mostly by
 * comparing raw wire bytes. An item is a group of field 1 (tags 0B and 0C) with the type id in
 * field 2 (tag 10) and the message bytes in field 3 (tag 1A). Two message extensions are
 * registered during static initialization, before the tests parse anything; items with other ids
 * end up as unknown fields. The tests build their input with Bytes and NestedItems, parse it, and
 * compare what SerializeAsString gives back.
 */
#include "tessera/reflection/message_set.h"

#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tessera/arena/arena.h"
#include "tessera/wire/extension_set_test_message.h"
#include "tessera/wire/parse_context.h"

namespace tessera {
namespace bridge {
namespace {

using internal::ExtensionSet;
using internal::LazyAnnotation;
using ::tessera::testing::ExtTestMessage;

// Needs two varint bytes: 10071 = 78 * 128 + 87, so the low group 87 comes first as D7 (87 + 128),
// then 78 as 4E.
constexpr int kPayload = 10071;
// Must stay below 128, because NestedItems writes it as one byte where a varint belongs.
constexpr int kNested = 20;

bool RegisterPayloads() {
  ExtensionSet::RegisterMessageExtension(
      &MessageSet::default_instance(), kPayload, internal::kTypeMessage, false, false,
      &ExtTestMessage::default_instance(), nullptr, LazyAnnotation::kUndefined);
  // The set is registered as a message extension of itself, so an item's payload can hold items
  // again.
  ExtensionSet::RegisterMessageExtension(
      &MessageSet::default_instance(), kNested, internal::kTypeMessage, false, false,
      &MessageSet::default_instance(), nullptr, LazyAnnotation::kUndefined);
  return true;
}
// Initializing this constant is what runs the registrations.
const bool registered = RegisterPayloads();

// Takes ints so that values such as 0xD7 need no cast at the call, and appends byte by byte so
// that zero bytes are kept.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// The item for 10071 (varint D7 4E) holding ExtTestMessage{a: 5}.
const std::string kPayloadItem = Bytes({0x0B, 0x10, 0xD7, 0x4E, 0x1A, 0x02, 0x08, 0x05, 0x0C});

// The downcast relies on kPayload being registered with ExtTestMessage as its prototype.
const ExtTestMessage& Payload(const MessageSet& set) {
  return static_cast<const ExtTestMessage&>(
      set.extensions().GetMessage(kPayload, ExtTestMessage::default_instance()));
}

TEST(MessageSetTest, NewSetIsEmpty) {
  MessageSet set;
  EXPECT_TRUE(set.empty());
  EXPECT_EQ(set.item_count(), 0);
  EXPECT_EQ(set.ByteSizeLong(), 0u);
  EXPECT_EQ(set.SerializeAsString(), "");
  EXPECT_EQ(set.GetTypeName(), "tessera.bridge.MessageSet");
}

TEST(MessageSetTest, RegisteredItemBecomesTheExtension) {
  MessageSet set;
  ASSERT_TRUE(set.ParseFromString(kPayloadItem));
  EXPECT_TRUE(set.extensions().Has(kPayload));
  EXPECT_EQ(Payload(set).a, 5);
  EXPECT_EQ(set.item_count(), 1);
  EXPECT_FALSE(set.empty());
  EXPECT_EQ(set.SerializeAsString(), kPayloadItem);
}

// The message bytes arrive before the id that gives their type, yet both sets must write the id
// first.
TEST(MessageSetTest, TypeIdMayFollowTheMessage) {
  MessageSet set;
  ASSERT_TRUE(set.ParseFromString(Bytes({0x0B, 0x1A, 0x02, 0x08, 0x05, 0x10, 0xD7, 0x4E, 0x0C})));
  EXPECT_EQ(Payload(set).a, 5);
  EXPECT_EQ(set.SerializeAsString(), kPayloadItem);
  // The same for an unregistered id.
  MessageSet unknown;
  ASSERT_TRUE(unknown.ParseFromString(Bytes({0x0B, 0x1A, 0x01, 'x', 0x10, 0x09, 0x0C})));
  EXPECT_EQ(unknown.SerializeAsString(), Bytes({0x0B, 0x10, 0x09, 0x1A, 0x01, 'x', 0x0C}));
}

TEST(MessageSetTest, UnregisteredItemsStayAndFollowTheExtensions) {
  MessageSet set;
  const std::string unknown_item = Bytes({0x0B, 0x10, 0x09, 0x1A, 0x01, 'x', 0x0C});
  const std::string unknown_item2 = Bytes({0x0B, 0x10, 0x09, 0x1A, 0x01, 'y', 0x0C});
  ASSERT_TRUE(set.ParseFromString(unknown_item + kPayloadItem + unknown_item2));
  EXPECT_EQ(set.item_count(), 2);  // one extension, one distinct unknown number
  // 9 + 2 * 7 = 23 bytes: both items with number 9 are kept and sized, although item_count counts
  // that number once.
  EXPECT_EQ(set.ByteSizeLong(), kPayloadItem.size() + 2 * unknown_item.size());
  // The extension is written first even though an unknown item was read before it; the unknown
  // items keep their own order.
  EXPECT_EQ(set.SerializeAsString(), kPayloadItem + unknown_item + unknown_item2);
}

TEST(MessageSetTest, FieldsOutsideItems) {
  MessageSet set;
  // Field 2 varint and field 5 length-delimited, outside any item.
  ASSERT_TRUE(set.ParseFromString(Bytes({0x10, 0x01, 0x2A, 0x01, 'z'})));
  EXPECT_FALSE(set.empty());
  // Fields 2 and 5 both count, so item_count can exceed the number of items written.
  EXPECT_EQ(set.item_count(), 2);
  // Only the length-delimited field is written back, as item 5.
  EXPECT_EQ(set.SerializeAsString(), Bytes({0x0B, 0x10, 0x05, 0x1A, 0x01, 'z', 0x0C}));
}

TEST(MessageSetTest, ClearEmptiesAndKeepsStorage) {
  MessageSet set;
  ASSERT_TRUE(set.ParseFromString(kPayloadItem + Bytes({0x2A, 0x01, 'z'})));
  // The set holds an extension and an unknown field at this point, and both must go.
  set.Clear();
  EXPECT_TRUE(set.empty());
  EXPECT_EQ(set.item_count(), 0);
  EXPECT_EQ(set.SerializeAsString(), "");
  ASSERT_TRUE(set.ParseFromString(kPayloadItem));
  EXPECT_EQ(set.SerializeAsString(), kPayloadItem);
}

TEST(MessageSetTest, MalformedItemsFailTheParse) {
  const std::vector<std::string> bad = {
      Bytes({0x0B, 0x10, 0xD7, 0x4E, 0x1A, 0x02, 0x08}),        // cut off in the message
      Bytes({0x0B, 0x10, 0xD7, 0x4E, 0x1A, 0x02, 0x08, 0x05}),  // no end tag
      Bytes({0x0B, 0x10, 0x09, 0x1A, 0x00, 0x14}),              // closed by group 2's end
      Bytes({0x0B, 0x10, 0x00, 0x1A, 0x00, 0x0C}),              // type id 0
      Bytes({0x0B, 0x10}),                                      // cut off in the type id
      Bytes({0x0B, 0x10, 0x09, 0x1A, 0x05, 'a', 0x0C}),         // message past the item
  };
  for (const std::string& bytes : bad) {
    MessageSet set;
    // Prints the input, since a failure in this loop would otherwise not tell which entry caused
    // it.
    EXPECT_FALSE(set.ParseFromString(bytes)) << ::testing::PrintToString(bytes);
  }
}

// The context's constructor sets ptr to the start of the data. A non-null result is not enough:
// the walk must also have stopped at the end of the input. The bytes must outlive the call, as the
// context only views them.
bool Verify(const std::string& bytes) {
  const char* ptr;
  internal::ParseContext ctx(100, false, &ptr, std::string_view(bytes));
  ptr = MessageSet::InternalVerify(ptr, &ctx);
  return ptr != nullptr && ctx.EndedAtLimit();
}

TEST(MessageSetTest, VerifyAcceptsWhatParses) {
  EXPECT_TRUE(Verify(""));
  EXPECT_TRUE(Verify(kPayloadItem + Bytes({0x0B, 0x1A, 0x01, 'x', 0x10, 0x09, 0x0C})));
  EXPECT_FALSE(Verify(Bytes({0x0B, 0x10, 0xD7, 0x4E, 0x1A, 0x02, 0x08})));
  EXPECT_FALSE(Verify(Bytes({0x0B, 0x10, 0x09, 0x1A, 0x00, 0x14})));
}

// Items whose payload is again a MessageSet, `depth` levels deep.
std::string NestedItems(int depth) {
  std::string inner;
  // Builds from the inside out: depth 1 gives 0B 10 14 1A 00 0C, and depth 2 wraps those 6 bytes
  // with length 06.
  for (int i = 0; i < depth; ++i) {
    std::string item = Bytes({0x0B, 0x10, kNested, 0x1A});
    uint32_t n = static_cast<uint32_t>(inner.size());
    // Writes the length as a varint. From depth 23 on it takes two bytes: 132 becomes 84 01.
    while (n >= 0x80) {
      item.push_back(static_cast<char>(n | 0x80));
      n >>= 7;
    }
    item.push_back(static_cast<char>(n));
    inner = item + inner + Bytes({0x0C});
  }
  return inner;
}

// Both inputs are well formed and come from the same builder, so the failure at 60 levels is due
// to nesting alone.
TEST(MessageSetTest, NestedItemsUseTheDepthBudget) {
  MessageSet shallow;
  ASSERT_TRUE(shallow.ParseFromString(NestedItems(30)));
  EXPECT_EQ(shallow.SerializeAsString(), NestedItems(30));
  MessageSet deep;
  EXPECT_FALSE(deep.ParseFromString(NestedItems(60)));
}

// Mutated items: a parse may fail, never crash; what parses writes back
// bytes that parse again to the same bytes.
TEST(MessageSetTest, RandomInputNeverCrashes) {
  // The fixed seed makes each run produce the same mutations, so a failure can be repeated.
  std::mt19937 rng(7);
  const std::string seed =
      NestedItems(3) + kPayloadItem + Bytes({0x0B, 0x1A, 0x01, 'x', 0x10, 0x09, 0x0C, 0x10, 0x01});
  for (int round = 0; round < 3000; ++round) {
    std::string bytes = seed;
    for (int e = 0, n = 1 + static_cast<int>(rng() % 3); e < n; ++e) {
      const size_t pos = rng() % bytes.size();
      if (rng() % 2 == 0) {
        bytes[pos] = static_cast<char>(rng());
      } else {
        bytes.erase(pos, 1 + rng() % 3);
      }
      // The next edit takes a position modulo the size, which must not be zero.
      if (bytes.empty()) bytes = kPayloadItem;
    }
    MessageSet set;
    if (!set.ParseFromString(bytes)) continue;
    const std::string out = set.SerializeAsString();
    MessageSet again;
    ASSERT_TRUE(again.ParseFromString(out));
    // Compared with the first output, not with the input, because writing reorders items and drops
    // some fields.
    EXPECT_EQ(again.SerializeAsString(), out);
  }
}

TEST(MessageSetTest, CopyAndMergeOnArenas) {
  MessageSet source;
  ASSERT_TRUE(source.ParseFromString(kPayloadItem + Bytes({0x2A, 0x01, 'z'})));
  Arena arena;
  auto* copy = Arena::Create<MessageSet>(&arena, source);
  EXPECT_EQ(copy->SerializeAsString(), source.SerializeAsString());
  MessageSet* merged = source.New(&arena);
  merged->CheckTypeAndMergeFrom(source);
  merged->MergeFrom(source);
  // Still 2 after merging twice, because repeated numbers count once.
  EXPECT_EQ(merged->item_count(), 2);
  EXPECT_EQ(Payload(*merged).a, 5);
  EXPECT_TRUE(merged->IsInitialized());
  // Changes the payload inside the set; a negative value makes it report itself uninitialized,
  // which shows that the set's check reaches into its extensions.
  static_cast<ExtTestMessage*>(
      merged->extensions().MutableMessage(kPayload, internal::kTypeMessage,
                                          ExtTestMessage::default_instance(), nullptr))
      ->set_a(-1);
  EXPECT_FALSE(merged->IsInitialized());
}

}  // namespace
}  // namespace bridge
}  // namespace tessera
