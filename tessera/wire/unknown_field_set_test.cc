/*
 * Checks UnknownFieldSet from both ends: records are added by hand or parsed from raw bytes, then
 * mostly compared by their serialized form. Input takes two routes, the context parser over flat
 * or chunked bytes and the coded stream, and they differ on failure: a failed stream merge leaves
 * the set as it was, while the context parser may keep the records read so far. Expected bytes are
 * written as tags, field number times eight plus wire type, followed by the payload.
 */
#include "tessera/wire/unknown_field_set.h"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tessera/io/coded_stream.h"
#include "tessera/io/zero_copy_stream_impl.h"
#include "tessera/wire/lite_fixture_for_testing.h"
#include "tessera/wire/parse_context.h"
#include "tessera/wire/wire_format.h"
#include "testing/counting_allocator.h"

namespace tessera {
namespace {

using internal::WireFormat;

// Also ties the writer to the size computation: a test that serializes through here fails when the
// two disagree by a byte. The checks are EXPECT rather than ASSERT because ASSERT cannot be used
// in a function that returns a value.
std::string Serialize(const UnknownFieldSet& set) {
  std::string out;
  EXPECT_TRUE(set.SerializeToString(&out));
  EXPECT_EQ(out.size(), WireFormat::ComputeUnknownFieldsSize(set));
  return out;
}

// Takes ints because values above 127, such as 0x96, would be narrowing errors in a braced list of
// signed chars. Pushing byte by byte also keeps embedded zeros, which a C string would end at.
std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// Parses `bytes` through the context path, chunked in `block`-byte pieces
// (0: flat).
bool ContextParse(const std::string& bytes, int block, UnknownFieldSet* set) {
  testing::ContextOver over(bytes, block);
  auto* ctx = over.ctx();
  const char*& ptr = over.ptr;
  ptr = internal::UnknownFieldSetParse(set, ptr, ctx);
  // A non-null pointer alone is not success: the context must also have ended at its limit or at
  // the end of the stream, so a parse that stops early counts as failed.
  return ptr != nullptr && (ctx->EndedAtLimit() || ctx->EndedAtEndOfStream());
}

TEST(UnknownFieldSetTest, SerializesRecordsInStoredOrder) {
  UnknownFieldSet set;
  // 150 is 1 * 128 + 22, so its varint is 0x96 (22 with the continuation bit) and then 0x01. The
  // group opens with 0x23 (4 * 8 + 3) and closes with 0x24 (4 * 8 + 4), with no length in between.
  set.AddVarint(1, 150);
  set.AddFixed32(2, 1);
  set.AddLengthDelimited(3, "abc");
  set.AddGroup(4)->AddVarint(1, 1);
  EXPECT_EQ(Serialize(set), B({0x08, 0x96, 0x01, 0x15, 0x01, 0x00, 0x00, 0x00, 0x1A, 0x03, 0x61,
                               0x62, 0x63, 0x23, 0x08, 0x01, 0x24}));

  UnknownFieldSet group;
  group.AddGroup(5)->AddVarint(1, 7);
  EXPECT_EQ(Serialize(group), B({0x2B, 0x08, 0x07, 0x2C}));
  EXPECT_EQ(WireFormat::ComputeUnknownFieldsSize(group), 4u);

  // Same number and kind twice: both kept, in arrival order.
  UnknownFieldSet twice;
  twice.AddFixed64(9, 1);
  twice.AddFixed64(9, 2);
  EXPECT_EQ(Serialize(twice), B({0x49, 1, 0, 0, 0, 0, 0, 0, 0, 0x49, 2, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(UnknownFieldSetTest, SizesFollowTheVarintRule) {
  struct Case {
    uint32_t number;
    uint64_t value;
    size_t size;
  };
  // Number 16 gives the tag 16 * 8 = 128, the first that needs two bytes, hence 2 + 1 = 3. A value
  // with bit 63 set takes ten bytes, and the largest field number takes a five-byte tag, hence 5 +
  // 10 = 15.
  for (const Case& c : {Case{1, 0, 2}, Case{16, 0, 3}, Case{1, 1ull << 63, 11}, Case{1, 127, 2},
                        Case{1, 128, 3}, Case{(1u << 29) - 1, ~0ull, 15}}) {
    UnknownFieldSet set;
    set.AddVarint(c.number, c.value);
    EXPECT_EQ(Serialize(set).size(), c.size) << c.number << " " << c.value;
  }
  // The lengths sit around the prefix steps: 127 fits one byte, 128 needs two, and 20000 is past
  // 16383 and needs three.
  for (size_t len : {127u, 128u, 20000u}) {
    UnknownFieldSet set;
    set.AddLengthDelimited(1, std::string(len, 'x'));
    const std::string out = Serialize(set);
    EXPECT_EQ(out.size(), 1 + (len < 128 ? 1 : len < 16384 ? 2 : 3) + len);
  }
}

TEST(UnknownFieldSetTest, EmptySetsAndSpaceUsed) {
  UnknownFieldSet set;
  EXPECT_EQ(Serialize(set), "");
  EXPECT_EQ(set.SpaceUsedExcludingSelfLong(), 0u);
  set.AddVarint(1, 1);
  set.AddLengthDelimited(2, std::string(100, 'x'));
  set.AddGroup(3)->AddFixed32(1, 1);
  // A lower bound only: the three top-level records and the string's characters. The record nested
  // in the group and spare string capacity may add to it.
  EXPECT_GE(set.SpaceUsedExcludingSelfLong(), 3 * sizeof(UnknownField) + 100);
  set.Clear();
  EXPECT_EQ(set.SpaceUsedExcludingSelfLong(), 0u);
  EXPECT_EQ(WireFormat::ComputeUnknownFieldsSize(set), 0u);
  EXPECT_TRUE(UnknownFieldSet::default_instance().empty());

  // Serializing replaces the old contents instead of appending, even when there is nothing to
  // write.
  std::string out = "old contents";
  EXPECT_TRUE(set.SerializeToString(&out));
  EXPECT_EQ(out, "");
}

TEST(UnknownFieldSetTest, ContextParseKeepsKindsAndNesting) {
  // The last part is group 5 holding a varint and an empty group 6 (0x33, 0x34), so the group has
  // two records of its own.
  const std::string bytes = B({0x08, 0x96, 0x01}) + B({0x11, 1, 2, 3, 4, 5, 6, 7, 8}) +
                            B({0x1D, 9, 8, 7, 6}) + B({0x22, 0x02, 'h', 'i'}) +
                            B({0x2B, 0x08, 0x07, 0x33, 0x34, 0x2C});
  // The input is 27 bytes long. Blocks of 1 and 2 split nearly everything, 16 cuts the fixed32
  // value before its last byte, and 100 holds the whole input in one piece.
  for (int block : {0, 1, 2, 5, 16, 100}) {
    UnknownFieldSet set;
    ASSERT_TRUE(ContextParse(bytes, block, &set)) << block;
    ASSERT_EQ(set.field_count(), 5);
    EXPECT_EQ(set.field(0).type(), UnknownField::TYPE_VARINT);
    EXPECT_EQ(set.field(0).varint(), 150u);
    EXPECT_EQ(set.field(1).type(), UnknownField::TYPE_FIXED64);
    // Fixed-width values are little-endian, so the first byte on the wire, 0x01, ends up lowest.
    EXPECT_EQ(set.field(1).fixed64(), 0x0807060504030201ull);
    EXPECT_EQ(set.field(2).type(), UnknownField::TYPE_FIXED32);
    EXPECT_EQ(set.field(2).fixed32(), 0x06070809u);
    EXPECT_EQ(set.field(3).type(), UnknownField::TYPE_LENGTH_DELIMITED);
    EXPECT_EQ(set.field(3).type_word(), 19u);
    EXPECT_EQ(set.field(3).length_delimited(), "hi");
    EXPECT_EQ(set.field(4).type(), UnknownField::TYPE_GROUP);
    EXPECT_EQ(set.field(4).group().field_count(), 2);
    EXPECT_EQ(Serialize(set), bytes);
  }
  // Malformed input fails on both paths.
  for (const std::string& bad : {B({0x2B, 0x08, 0x07, 0x34}), B({0x00 | 0x02 << 0, 0x01}),
                                 B({0x0E}), B({0x0F}), B({0x2B, 0x08}), B({0x0A, 0x05, 'a'})}) {
    // In order, the inputs are group 5 closed by the end tag of group 6, field number 0, the
    // undefined wire types 6 and 7, a group that ends inside a varint, and a string that promises
    // five bytes but has one.
    UnknownFieldSet set;
    EXPECT_FALSE(ContextParse(bad, 0, &set)) << ::testing::PrintToString(bad);
    UnknownFieldSet other;
    EXPECT_FALSE(other.ParseFromArray(bad.data(), static_cast<int>(bad.size())))
        << ::testing::PrintToString(bad);
    // ParseFromArray leaves nothing behind on failure, even where a valid record came before the
    // bad one.
    EXPECT_TRUE(other.empty());
  }
}

TEST(UnknownFieldSetTest, ContextParseGivesTheReencodedFieldsOverEveryChunking) {
  // What the set holds serializes to the fields re-encoded one by one, also
  // for input that ends early or has a damaged byte (the records made before
  // the failure stay), whatever the chunking.
  std::mt19937 rng(31);
  // Rounds rotate through intact, truncated and damaged input. Flipping 0x80 toggles the
  // continuation bit if the byte belongs to a varint, which shifts where later fields begin. The
  // fixed seed makes a failing round repeatable.
  for (int round = 0; round < 300; ++round) {
    std::string input = testing::RandomUnknownFields(&rng, 1 + static_cast<int>(rng() % 60));
    if (round % 3 == 1) input.resize(rng() % (input.size() + 1));
    if (round % 3 == 2 && !input.empty()) input[rng() % input.size()] ^= 0x80;
    for (int block : {0, 1, 3, 16, 17, 40, 4096}) {
      std::string want;
      bool want_ok;
      {
        testing::ContextOver c(input, block);
        testing::ReencodingSink sink(&want);
        want_ok = internal::WireFormatParser(sink, c.ptr, c.ctx()) != nullptr;
      }
      UnknownFieldSet set;
      bool got_ok;
      {
        testing::ContextOver c(input, block);
        got_ok = internal::UnknownFieldSetParse(&set, c.ptr, c.ctx()) != nullptr;
      }
      // Only null against non-null is compared, so input that stops at an end-group tag passes if
      // both parsers treat it alike. Bytes are compared only after a success.
      ASSERT_EQ(got_ok, want_ok) << round << "/" << block;
      if (got_ok) {
        std::string got;
        ASSERT_TRUE(set.SerializeToString(&got));
        ASSERT_EQ(got, want) << round << "/" << block;
      }
    }
  }
}

TEST(UnknownFieldSetTest, ClearKeepsStringsForTheNextRecords) {
  std::mt19937 rng(32);
  // No groups: their nested sets go with them.
  const std::string input = testing::RandomUnknownFields(&rng, 200, /*depth=*/2);
  UnknownFieldSet set;
  auto parse = [&set, &input] {
    testing::ContextOver c(input, 0);
    return internal::UnknownFieldSetParse(&set, c.ptr, c.ctx()) != nullptr;
  };
  ASSERT_TRUE(parse());
  std::string first;
  set.SerializeToString(&first);
  set.Clear();
  {
    // The same fields again take back the strings, each as large as before.
    testing::ContextOver c(input, 0);
    // Created after the context, so that setting up the input is not counted. That is why the
    // parse lambda, which builds its own context, is not used here.
    mv_testing::AllocationCounter counter;
    ASSERT_NE(internal::UnknownFieldSetParse(&set, c.ptr, c.ctx()), nullptr);
    EXPECT_EQ(counter.allocations(), 0);
  }
  std::string second;
  set.SerializeToString(&second);
  EXPECT_EQ(second, first);
  // A taken-back string starts empty.
  set.Clear();
  EXPECT_EQ(*set.AddLengthDelimited(1), "");
  EXPECT_EQ(set.field_count(), 1);
}

TEST(UnknownFieldSetTest, CodedStreamMergeIsAllOrNothing) {
  UnknownFieldSet set;
  set.AddVarint(1, 1);
  const std::string good = B({0x10, 0x02, 0x1A, 0x01, 'z'});
  {
    // Blocks of two bytes put the payload 'z' in a different block from its tag and length.
    io::ArrayInputStream raw(good.data(), static_cast<int>(good.size()), 2);
    io::CodedInputStream input(&raw);
    ASSERT_TRUE(set.MergeFromCodedStream(&input));
  }
  EXPECT_EQ(Serialize(set), B({0x08, 0x01}) + good);
  // A stray end-group tag at the end.
  const std::string stray = B({0x18, 0x03, 0x0C});
  io::CodedInputStream input(reinterpret_cast<const uint8_t*>(stray.data()),
                             static_cast<int>(stray.size()));
  EXPECT_FALSE(set.MergeFromCodedStream(&input));
  // The stray input begins with a valid varint for field 3. It must not show up here, although it
  // was readable before the end-group tag failed the merge.
  EXPECT_EQ(Serialize(set), B({0x08, 0x01}) + good);

  UnknownFieldSet parsed;
  ASSERT_TRUE(parsed.ParseFromArray(good.data(), static_cast<int>(good.size())));
  EXPECT_EQ(Serialize(parsed), good);
  EXPECT_FALSE(parsed.ParseFromArray(good.data(), -3));
}

TEST(UnknownFieldSetTest, MergeFromCopiesDeeply) {
  UnknownFieldSet target;
  target.AddVarint(7, 7);
  std::string expected;
  {
    // The scope destroys the source before target is read, so a string or group shared with it
    // instead of copied would be left dangling. The expected bytes are taken while the source is
    // still alive.
    UnknownFieldSet other;
    other.AddLengthDelimited(1, std::string(50, 's'));
    UnknownFieldSet* g = other.AddGroup(2);
    g->AddGroup(3)->AddLengthDelimited(4, "deep");
    target.MergeFrom(other);
    target.MergeFrom(other);
    UnknownFieldSet copy;
    copy.AddVarint(7, 7);
    copy.MergeFrom(other);
    copy.MergeFrom(other);
    expected = Serialize(copy);
  }
  // One varint of its own plus two merges of two records each: 1 + 2 * 2 = 5.
  EXPECT_EQ(target.field_count(), 5);
  EXPECT_EQ(Serialize(target), expected);
  UnknownFieldSet moved(std::move(target));
  EXPECT_EQ(Serialize(moved), expected);
}

TEST(UnknownFieldSetTest, SkipFieldIntoUnknownFields) {
  // Group 1 (0x0B) holds a varint and is then closed by 0x14, the end tag of group 2.
  const std::string mismatched = B({0x0B, 0x10, 0x01, 0x14});
  io::CodedInputStream input(reinterpret_cast<const uint8_t*>(mismatched.data()),
                             static_cast<int>(mismatched.size()));
  UnknownFieldSet set;
  const uint32_t tag = input.ReadTag();
  EXPECT_FALSE(internal::SkipFieldIntoUnknownFields(&input, tag, &set));

  const std::string good = B({0x0B, 0x10, 0x01, 0x0C, 0x15, 1, 0, 0, 0});
  io::CodedInputStream in2(reinterpret_cast<const uint8_t*>(good.data()),
                           static_cast<int>(good.size()));
  UnknownFieldSet kept;
  // With a null set the group is consumed but not stored. The next call reads its tag from the
  // same stream, so it also proves that the skip stopped right behind 0x0C.
  EXPECT_TRUE(internal::SkipFieldIntoUnknownFields(&in2, in2.ReadTag(), nullptr));
  EXPECT_TRUE(internal::SkipFieldIntoUnknownFields(&in2, in2.ReadTag(), &kept));
  EXPECT_EQ(Serialize(kept), B({0x15, 1, 0, 0, 0}));
}

TEST(UnknownFieldSetTest, SerializesThroughChunkedOutput) {
  UnknownFieldSet set;
  // Strings of 1 to 199 bytes fall on both sides of the writer's 128-byte inline limit, and
  // numbers from 16 on need two-byte tags.
  for (uint32_t i = 1; i < 200; ++i) {
    set.AddVarint(i, i * 1000);
    set.AddLengthDelimited(i, std::string(i, 'a'));
    set.AddGroup(i)->AddFixed64(1, i);
  }
  const std::string flat = Serialize(set);
  for (int block : {1, 7, 31, 4096}) {
    std::string out(flat.size() + 100, '\0');
    io::ArrayOutputStream raw(out.data(), static_cast<int>(out.size()), block);
    {
      uint8_t* ptr;
      io::EpsCopyOutputStream stream(&raw, false, &ptr);
      ptr = WireFormat::InternalSerializeUnknownFieldsToArray(set, ptr, &stream);
      // Trim tells the stream where writing ended. It has to run before ByteCount is read below,
      // as that count decides where the oversized buffer is cut.
      stream.Trim(ptr);
      EXPECT_FALSE(stream.HadError());
    }
    out.resize(static_cast<size_t>(raw.ByteCount()));
    EXPECT_EQ(out, flat) << block;
  }
}

TEST(UnknownFieldSetDeathTest, EndGroupTagsNeverReachTheFieldParser) {
  const std::string bytes = "xxxxxxxxxxxxxxxxxxxx";
  const char* ptr;
  internal::ParseContext ctx(100, false, &ptr, std::string_view(bytes));
  UnknownFieldSet set;
  // 0x0C is the end-group tag of field 1. Ending a group is up to the caller's loop, so passing
  // such a tag on is a programming error that aborts, unlike malformed input, which returns null.
  EXPECT_DEATH(internal::UnknownFieldParse(uint64_t{0x0C}, &set, ptr, &ctx), "Can't happen");
}

}  // namespace
}  // namespace tessera
