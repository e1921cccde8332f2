/*
 * Checks that MessageLite's parse and serialize entry points bring the same wire bytes in and out.
 * UnknownOnlyMessage gives its content back as one string through unknown(), so a typical test
 * parses kFields, or copies of it, and compares bytes. Input arrives flat, as a cord or in small
 * stream blocks, which moves the places where fields are split. The failure tests compare logged
 * text and source line numbers, so they change together with the logging code.
 */
#include "tessera/wire/message_lite.h"

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "keel/cord/cord.h"
#include "tessera/arena/arena.h"
#include "tessera/io/coded_stream.h"
#include "tessera/io/zero_copy_stream_impl.h"
#include "tessera/wire/lite_fixture_for_testing.h"
#include "testing/log_matchers.h"

namespace tessera {
namespace {

using ::tessera::testing::ChunkedInputStream;
using ::tessera::testing::UnknownOnlyMessage;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Three fields in 13 bytes: varint 150 (0x16 + (1 << 7)), the string abc and fixed32 1. The length
// 5 keeps the NUL bytes of the last literal, and abc has its own literal because its letters would
// otherwise continue the hex escape.
const std::string kFields = std::string("\x08\x96\x01", 3) +
                            "\x12\x03"
                            "abc" +
                            std::string("\x1d\x01\x00\x00\x00", 5);

TEST(MessageLiteTest, ParseEntryPointsKeepEveryField) {
  UnknownOnlyMessage msg;
  ASSERT_TRUE(msg.ParseFromString(kFields));
  EXPECT_EQ(msg.unknown(), kFields);
  ASSERT_TRUE(msg.ParseFromArray(kFields.data(), static_cast<int>(kFields.size())));
  EXPECT_EQ(msg.unknown(), kFields);
  ASSERT_TRUE(msg.ParseFromArrayWithAliasing(kFields.data(), static_cast<int>(kFields.size())));
  EXPECT_EQ(msg.unknown(), kFields);
  // Parse clears first; merge appends.
  ASSERT_TRUE(msg.ParsePartialFromCord(keel::Cord(kFields)));
  ASSERT_TRUE(msg.MergePartialFromCord(keel::Cord(kFields)));
  EXPECT_EQ(msg.unknown(), kFields + kFields);
  io::CodedInputStream coded(reinterpret_cast<const uint8_t*>(kFields.data()),
                             static_cast<int>(kFields.size()));
  // The message holds two copies here, so finding one afterwards shows that this entry point
  // clears first.
  ASSERT_TRUE(msg.ParseFromCodedStream(&coded));
  EXPECT_EQ(msg.unknown(), kFields);
  // True because the parse stopped at the end of the input, not at a zero or end-group tag.
  EXPECT_TRUE(coded.ConsumedEntireMessage());
}

TEST(MessageLiteTest, EmptyInputClearsOrFailsOnMissingRequiredFields) {
  UnknownOnlyMessage msg;
  ASSERT_TRUE(msg.ParseFromString(kFields));
  ASSERT_TRUE(msg.ParseFromArray(nullptr, 0));
  EXPECT_THAT(msg.unknown(), IsEmpty());

  UnknownOnlyMessage required;
  required.requires_content = true;
  mv_testing::ScopedLogCapture capture;
  EXPECT_FALSE(required.ParseFromArray("", 0));
  ASSERT_EQ(capture.sink().lines().size(), 1u);
  const auto line = capture.sink().lines()[0];
  EXPECT_EQ(line.severity, keel::LogSeverity::kError);
  EXPECT_EQ(line.basename, "message_lite.cc");
  // Pins the place of the log statement in message_lite.cc, so lines added above it there change
  // this number.
  EXPECT_EQ(line.line, 163);
  EXPECT_EQ(line.text,
            "Can't parse message of type \"tessera.testing.UnknownOnly\" because it is missing "
            "required fields: (cannot determine missing fields for lite message)");
  // Partial parses do not check, and log nothing.
  EXPECT_TRUE(required.ParsePartialFromCord(keel::Cord()));
  EXPECT_TRUE(required.MergePartialFromCord(keel::Cord()));
  EXPECT_EQ(capture.sink().lines().size(), 1u);
  EXPECT_TRUE(required.ParseFromString(kFields));
}

TEST(MessageLiteTest, NegativeSizesAndNullDataAreFailedParses) {
  UnknownOnlyMessage msg;
  ASSERT_TRUE(msg.ParseFromString(kFields));
  // The size is refused, yet the old fields are gone: a failed parse does not restore them.
  EXPECT_FALSE(msg.ParseFromArray(kFields.data(), -1));
  EXPECT_THAT(msg.unknown(), IsEmpty());
  EXPECT_FALSE(msg.ParseFromArray(nullptr, 5));
  EXPECT_FALSE(msg.ParseFromArrayWithAliasing(kFields.data(), INT_MIN));
  EXPECT_FALSE(msg.ParseFromArrayWithAliasing(nullptr, 1));
}

TEST(MessageLiteTest, TopLevelZeroTagFailsFlatButEndsACodedStreamMessage) {
  // A flat or cord parse must end exactly where its input ends, so the zero tag at offset 13, with
  // four bytes behind it, makes it fail.
  const std::string bytes = kFields + std::string(1, '\0') + "tail";
  UnknownOnlyMessage msg;
  EXPECT_FALSE(msg.ParseFromString(bytes));
  EXPECT_FALSE(msg.ParsePartialFromCord(keel::Cord(bytes)));

  // Blocks of 1 and 3 bytes split fields between blocks; 100 delivers all 18 bytes at once.
  for (int block : {1, 3, 100}) {
    io::ArrayInputStream raw(bytes.data(), static_cast<int>(bytes.size()), block);
    io::CodedInputStream coded(&raw);
    ASSERT_TRUE(msg.ParseFromCodedStream(&coded)) << block;
    EXPECT_EQ(msg.unknown(), kFields);
    EXPECT_EQ(coded.last_tag(), 0u);
    EXPECT_FALSE(coded.ConsumedEntireMessage());
    // The bytes after the message stay in the coded stream.
    std::string rest;
    // Reading ahead may have gone past the zero tag, so this works only if the surplus was given
    // back.
    ASSERT_TRUE(coded.ReadString(&rest, 4)) << block;
    EXPECT_EQ(rest, "tail");
  }
  // An end-group tag ends it the same way and becomes the last tag.
  const std::string grouped = kFields +
                              "\x0c"
                              "after";
  io::CodedInputStream coded(reinterpret_cast<const uint8_t*>(grouped.data()),
                             static_cast<int>(grouped.size()));
  // 0x0c is (1 << 3) | 4, an end-group tag for field 1 with no group open. The caller judges it
  // through last_tag().
  ASSERT_TRUE(msg.MergePartialFromCodedStream(&coded));
  EXPECT_EQ(coded.last_tag(), 0x0cu);
}

TEST(MessageLiteTest, CodedStreamParseStaysInsideThePushedLimit) {
  // An embedded message of known length followed by more fields.
  const std::string bytes = kFields + "\x08\x01";
  io::CodedInputStream coded(reinterpret_cast<const uint8_t*>(bytes.data()),
                             static_cast<int>(bytes.size()));
  // The limit covers 13 of the 15 bytes and has to act as the end of input.
  const auto limit = coded.PushLimit(static_cast<int>(kFields.size()));
  UnknownOnlyMessage msg;
  ASSERT_TRUE(msg.ParseFromCodedStream(&coded));
  EXPECT_EQ(msg.unknown(), kFields);
  EXPECT_TRUE(coded.ConsumedEntireMessage());
  coded.PopLimit(limit);
  EXPECT_EQ(coded.ReadTag(), 0x08u);
}

TEST(MessageLiteTest, CordInputFlatOrStreamedGivesTheSameMessage) {
  std::string big;
  for (int i = 0; i < 40; ++i) big += kFields;
  ASSERT_GT(big.size(), 512u);
  for (size_t size : {size_t{512}, size_t{513}, big.size()}) {
    // Cuts to whole copies of kFields so that the input does not end inside a field: 512 - 512 %
    // 13 is 507.
    const std::string bytes = big.substr(0, size - size % kFields.size());
    keel::Cord cord(bytes);
    UnknownOnlyMessage from_cord, from_flat;
    ASSERT_TRUE(from_cord.ParsePartialFromCord(cord));
    ASSERT_TRUE(from_flat.ParseFromString(bytes));
    EXPECT_EQ(from_cord.unknown(), from_flat.unknown());
  }
  // A cord of many chunks.
  keel::Cord chunked;
  for (int i = 0; i < 40; ++i) chunked.Append(keel::Cord(kFields));
  UnknownOnlyMessage msg;
  ASSERT_TRUE(msg.ParsePartialFromCord(chunked));
  EXPECT_EQ(msg.unknown(), big);
}

TEST(MessageLiteTest, SerializeEntryPoints) {
  UnknownOnlyMessage msg;
  ASSERT_TRUE(msg.ParseFromString(kFields));
  EXPECT_EQ(msg.SerializeAsString(), kFields);
  EXPECT_EQ(msg.GetCachedSize(), static_cast<int>(kFields.size()));

  std::string out = "prefix";
  ASSERT_TRUE(msg.AppendPartialToString(&out));
  EXPECT_EQ(out, "prefix" + kFields);
  ASSERT_TRUE(msg.SerializeToString(&out));
  EXPECT_EQ(out, kFields);

  std::vector<char> buf(kFields.size(), '#');
  // One byte too few: the call has to fail before writing, which the untouched # bytes show.
  EXPECT_FALSE(msg.SerializeToArray(buf.data(), static_cast<int>(buf.size()) - 1));
  EXPECT_EQ(std::string(buf.begin(), buf.end()), std::string(kFields.size(), '#'));
  EXPECT_FALSE(msg.SerializeToArray(buf.data(), -1));
  ASSERT_TRUE(msg.SerializeToArray(buf.data(), static_cast<int>(buf.size())));
  EXPECT_EQ(std::string(buf.begin(), buf.end()), kFields);

  EXPECT_EQ(std::string(msg.SerializePartialAsCord()), kFields);
  keel::Cord cord("head");
  ASSERT_TRUE(msg.AppendPartialToCord(&cord));
  EXPECT_EQ(std::string(cord), "head" + kFields);
}

// Messages and hand-written bytes in one output, flat or in small chunks.
TEST(MessageLiteTest, SerializeWithCachedSizesWritesWhereTheCallerSays) {
  UnknownOnlyMessage first;
  UnknownOnlyMessage second;
  ASSERT_TRUE(first.ParseFromString(kFields));
  ASSERT_TRUE(second.ParseFromString("\x08\x01"));
  // ByteSizeLong stores the sizes that SerializeWithCachedSizes relies on, so it runs on both
  // messages first. The total is 13 + 1 + 2 = 16.
  const size_t size = first.ByteSizeLong() + 1 + second.ByteSizeLong();
  const std::string expected = kFields + "|" + "\x08\x01";

  std::string flat(size, '#');
  auto* target = reinterpret_cast<uint8_t*>(flat.data());
  io::EpsCopyOutputStream stream(target, static_cast<int>(size), false);
  target = first.SerializeWithCachedSizes(target, &stream);
  *target++ = '|';
  target = second.SerializeWithCachedSizes(target, &stream);
  EXPECT_EQ(reinterpret_cast<char*>(target) - flat.data(), static_cast<ptrdiff_t>(size));
  EXPECT_EQ(flat, expected);

  std::string chunked(size + 64, '#');
  io::ArrayOutputStream array(chunked.data(), static_cast<int>(chunked.size()), 3);
  io::EpsCopyOutputStream streamed(&array, false, &target);
  target = first.SerializeWithCachedSizes(target, &streamed);
  // After a message the target may stand at or past the end of its buffer, so room must be made
  // before a byte is stored by hand.
  target = streamed.EnsureSpace(target);
  *target++ = '|';
  target = second.SerializeWithCachedSizes(target, &streamed);
  // Flushes buffered bytes and returns unused space; before this, ByteCount would not give the
  // written length.
  streamed.Trim(target);
  EXPECT_EQ(chunked.substr(0, static_cast<size_t>(array.ByteCount())), expected);
}

TEST(MessageLiteTest, LargeMessagesSerializeThroughTheCordStream) {
  std::string big;
  while (big.size() < 100000) big += kFields;
  UnknownOnlyMessage msg;
  ASSERT_TRUE(msg.ParseFromString(big));
  for (const std::string& head : {std::string(), std::string("h"), std::string(5000, 'z')}) {
    keel::Cord cord(head);
    ASSERT_TRUE(msg.AppendPartialToCord(&cord));
    EXPECT_EQ(std::string(cord), head + big);
  }
}

TEST(MessageLiteTest, OversizedMessagesFailToSerializeWithTheirLines) {
  UnknownOnlyMessage msg;
  // 2147483648, one above the allowed maximum. The cast comes first because INT_MAX + 1 would
  // overflow an int.
  msg.fake_size = size_t{INT_MAX} + 1;
  mv_testing::ScopedLogCapture capture;
  std::string out = "keep";
  EXPECT_FALSE(msg.AppendPartialToString(&out));
  EXPECT_EQ(out, "keep");
  EXPECT_EQ(msg.SerializeAsString(), "");
  char buf[8];
  EXPECT_FALSE(msg.SerializeToArray(buf, sizeof(buf)));
  keel::Cord cord("c");
  EXPECT_FALSE(msg.AppendPartialToCord(&cord));
  EXPECT_TRUE(msg.SerializePartialAsCord().empty());

  std::vector<std::pair<int, std::string>> got;
  for (const auto& line : capture.sink().lines()) got.emplace_back(line.line, line.text);
  const std::string big =
      "tessera.testing.UnknownOnly exceeded maximum tessera size of 2GB: "
      "2147483648";
  // One line for each of the five failed calls, in call order: two string outputs, the array, two
  // cords. The cord text has neither type name nor size.
  EXPECT_THAT(got, ElementsAre(std::pair(592, big), std::pair(592, big), std::pair(624, big),
                               std::pair(662, "Exceeded maximum tessera size of 2GB."),
                               std::pair(662, "Exceeded maximum tessera size of 2GB.")));
}

TEST(MessageLiteTest, UnknownFieldContainerOnHeapAndArena) {
  UnknownOnlyMessage heap;
  EXPECT_FALSE(heap.has_container());
  ASSERT_TRUE(heap.ParseFromString(kFields));
  EXPECT_TRUE(heap.has_container());
  heap.Clear();
  // The container stays, with an empty string.
  EXPECT_TRUE(heap.has_container());
  EXPECT_THAT(heap.unknown(), IsEmpty());

  Arena arena;
  auto* on_arena = Arena::Create<UnknownOnlyMessage>(&arena);
  EXPECT_EQ(on_arena->GetArena(), &arena);
  std::string long_fields;
  for (int i = 0; i < 20; ++i) long_fields += kFields;
  ASSERT_TRUE(on_arena->ParseFromString(long_fields));
  // The metadata word now points to the container, so the arena is read from there.
  EXPECT_EQ(on_arena->GetArena(), &arena);
  EXPECT_EQ(on_arena->unknown(), long_fields);

  // Merging copies the bytes.
  UnknownOnlyMessage merged;
  merged.CheckTypeAndMergeFrom(*on_arena);
  // The cleared heap message still has a container, so this appends an empty string and changes
  // nothing.
  internal::GenericTypeHandler<MessageLite>::Merge(heap, &merged);
  EXPECT_EQ(merged.unknown(), long_fields);
  EXPECT_EQ(merged.GetTypeName(), "tessera.testing.UnknownOnly");
  EXPECT_EQ(merged.InitializationErrorString(),
            "(cannot determine missing fields for lite message)");
}

TEST(MessageLiteTest, ChunkedStreamsParseLikeFlatInput) {
  std::string bytes;
  for (int i = 0; i < 30; ++i) bytes += kFields;
  // 390 bytes in blocks below and above the parser's 16 slop bytes and 32-byte patch buffer, so
  // both copied and in-place reading are covered.
  for (int block = 1; block <= 40; ++block) {
    ChunkedInputStream input(bytes, {block});
    io::CodedInputStream coded(&input);
    UnknownOnlyMessage msg;
    ASSERT_TRUE(msg.ParseFromCodedStream(&coded)) << block;
    EXPECT_EQ(msg.unknown(), bytes);
  }
}

}  // namespace
}  // namespace tessera
