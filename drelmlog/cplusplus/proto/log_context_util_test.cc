/*
 * Checks the parsing of a host record and the building of log contexts against exact protobuf wire
 * bytes. The expected strings pin which fields are present as well as their values, since a
 * present but empty field still takes bytes. The last test compares addresses, arenas and what is
 * left in the source record to tell a swap from a copy.
 */
#include "drelmlog/cplusplus/proto/log_context_util.h"

#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "tessera/arena/arena.h"

namespace wireless_vistrel_drelm_drelmlog {
namespace cplusplus {
namespace proto {
namespace {

using namespace std::string_literals;

TEST(LogContextUtilTest, ParseRefusesBadCountsBeforeReading) {
  MorvaneClientInfo record;
  record.set_build_version("old");
  // A pointer that must not be read.
  const char* const poison = reinterpret_cast<const char*>(16);
  // The refused call still empties the record: "old" is gone afterwards, so a stale value cannot
  // pass for this parse's result.
  EXPECT_FALSE(ParseMorvaneClientInfo(poison, -1, &record));
  EXPECT_FALSE(record.has_build_version());
  EXPECT_FALSE(ParseMorvaneClientInfo(nullptr, 3, &record));
  EXPECT_TRUE(ParseMorvaneClientInfo(nullptr, 0, &record));
  EXPECT_EQ(record.SerializeAsString(), "");

  // Field 1 announces 5 bytes but 2 follow. The literal is split because a hex escape takes in all
  // the hex digits after it, here the a and b too.
  const std::string malformed =
      "\x0a\x05"
      "ab"s;
  EXPECT_FALSE(
      ParseMorvaneClientInfo(malformed.data(), static_cast<int32_t>(malformed.size()), &record));
  const std::string good = "\x0a\x01v\x10\x09\x42\x01z"s;
  ASSERT_TRUE(ParseMorvaneClientInfo(good.data(), static_cast<int32_t>(good.size()), &record));
  EXPECT_EQ(record.build_version(), "v");
  // The value 9 is undeclared, so the field reads as absent although the parse succeeded.
  EXPECT_FALSE(record.has_morvane_client_type());
}

// The host's record, with an undeclared enum value and an unknown field,
// arrives in field 22 unchanged, and every copy of the context carries it.
TEST(LogContextUtilTest, HostRecordMovesIntoFieldTwentyTwo) {
  const std::string host =
      "\x10\x09\x0a\x03"
      "1.0\x42\x01z\x38\x01"s;
  // Known fields 1 and 7 are written first, by number, then the unknown ones, 2 and 8, in the
  // order they arrived.
  const std::string written =
      "\x0a\x03"
      "1.0\x38\x01\x10\x09\x42\x01z"s;
  MorvaneClientInfo record;
  ASSERT_TRUE(ParseMorvaneClientInfo(host.data(), static_cast<int32_t>(host.size()), &record));
  const LogContext context =
      LogContextWithClientInfo(LogSourceEnum::MORVANE_RECORDER, MorvaneClientInfo(record));
  EXPECT_FALSE(context.has_account_name());
  // Tag 0xb2 0x01 is 22 << 3 | 2 = 178, and 0x0c is the record's 5 + 2 + 2 + 3 = 12 bytes. With 2
  // + 3 bytes before it, the ClientInfo has length 17, the 0x11 in the context below.
  EXPECT_EQ(context.client_info().SerializeAsString(), "\x08\x1a\xb2\x01\x0c"s + written);
  EXPECT_EQ(context.SerializeAsString(), "\x10\xee\x0b\x1a\x11\x08\x1a\xb2\x01\x0c"s + written);

  const LogContext copy(context);
  LogContext merged;
  merged.MergeFrom(context);
  EXPECT_EQ(copy.SerializeAsString(), context.SerializeAsString());
  EXPECT_EQ(merged.SerializeAsString(), context.SerializeAsString());

  // An empty record still makes field 22 present, with length 0.
  MorvaneClientInfo empty;
  EXPECT_EQ(LogContextWithClientInfo(LogSourceEnum::MORVANE_RECORDER_AUTOMATION, empty)
                .SerializeAsString(),
            "\x10\xd3\x0f\x1a\x05\x08\x1a\xb2\x01\x00"s);
}

TEST(LogContextUtilTest, BareLogSourceContext) {
  const LogContext context = LogContextForLogSource(LogSourceEnum::MORVANE_RECORDER_TESTING);
  EXPECT_EQ(context.SerializeAsString(), "\x0a\x00\x10\xf1\x0c\x1a\x02\x08\x1a"s);
  EXPECT_FALSE(context.client_info().has_morvane_client_info());
  // The two roads give different store keys for the same log source.
  EXPECT_NE(
      context.SerializeAsString(),
      LogContextWithClientInfo(LogSourceEnum::MORVANE_RECORDER_TESTING, {}).SerializeAsString());
}

TEST(LogContextUtilTest, MoveSwapsWithinAnArenaAndCopiesAcross) {
  MorvaneClientInfo heap_record;
  heap_record.set_build_type("heap");
  ClientInfo heap_info;
  MoveMorvaneClientInfo(&heap_record, &heap_info);
  EXPECT_EQ(heap_info.morvane_client_info().build_type(), "heap");
  EXPECT_FALSE(heap_record.has_build_type());

  tessera::Arena arena;
  auto* arena_info = tessera::Arena::Create<ClientInfo>(&arena);
  auto* arena_record = tessera::Arena::Create<MorvaneClientInfo>(&arena);
  arena_record->mutable_graphics_capabilities()->set_guest_angle(true);
  const MorvaneClientInfo::GraphicsCapabilities* held = &arena_record->graphics_capabilities();
  MoveMorvaneClientInfo(arena_record, arena_info);
  // The unchanged address shows a swap; a copy would have made a new submessage.
  EXPECT_EQ(&arena_info->morvane_client_info().graphics_capabilities(), held);
  EXPECT_FALSE(arena_record->has_graphics_capabilities());

  MorvaneClientInfo across;
  across.set_pendrow_channel("beta");
  auto* other_info = tessera::Arena::Create<ClientInfo>(&arena);
  MoveMorvaneClientInfo(&across, other_info);
  EXPECT_EQ(other_info->morvane_client_info().pendrow_channel(), "beta");
  EXPECT_EQ(other_info->morvane_client_info().GetArena(), &arena);
  EXPECT_EQ(across.pendrow_channel(), "beta");
}

}  // namespace
}  // namespace proto
}  // namespace cplusplus
}  // namespace wireless_vistrel_drelm_drelmlog
