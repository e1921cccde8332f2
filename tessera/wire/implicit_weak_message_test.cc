/*
 * Checks that the weak message returns exactly the bytes it was given, whether they arrive whole,
 * in chunks, by repeated parsing or by merging, and on both arena and heap. The last two tests
 * cover the string helpers and the one-time defaults flag.
 */
#include "tessera/wire/implicit_weak_message.h"

#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "tessera/arena/arena.h"
#include "tessera/wire/lite_fixture_for_testing.h"
#include "tessera/wire/parse_context.h"

namespace tessera {
namespace internal {
namespace {

// The literal is split before "abc" because those letters are hex digits and would otherwise be
// read as part of the \x03 escape.
const std::string kBytes(
    "\x08\x96\x01\x12\x03"
    "abc\x1d\x01\x02\x03\x04",
    14);

TEST(ImplicitWeakMessageTest, RoundTripsItsBytes) {
  ImplicitWeakMessage msg;
  ASSERT_TRUE(msg.ParseFromString(kBytes));
  EXPECT_EQ(msg.data(), kBytes);
  EXPECT_EQ(msg.ByteSizeLong(), kBytes.size());
  EXPECT_EQ(msg.GetCachedSize(), static_cast<int>(kBytes.size()));
  EXPECT_EQ(msg.SerializeAsString(), kBytes);
  // Any bytes, even ones that are no valid message, are kept as they are.
  ASSERT_TRUE(msg.ParseFromString(std::string("\xff\xff\x00", 3)));
  EXPECT_EQ(msg.data(), std::string("\xff\xff\x00", 3));
}

TEST(ImplicitWeakMessageTest, ChunkedInput) {
  std::string big;
  for (int i = 0; i < 300; ++i) big += kBytes;
  // The input is 300 * 14 = 4200 bytes, longer than even the largest chunk size listed.
  for (int chunk : {1, 7, 16, 17, 4096}) {
    testing::ChunkedInputStream stream(big, {chunk});
    ImplicitWeakMessage msg;
    ASSERT_TRUE(msg.ParseFromZeroCopyStream(&stream)) << chunk;
    EXPECT_EQ(msg.data(), big) << chunk;
  }
}

TEST(ImplicitWeakMessageTest, SecondOccurrenceAppends) {
  ImplicitWeakMessage msg;
  // Calling _InternalParse directly does not clear the message first, unlike the second
  // ParseFromString above, so two rounds leave 28 bytes.
  for (int i = 0; i < 2; ++i) {
    const char* ptr;
    ParseContext ctx(100, false, &ptr, std::string_view(kBytes));
    ASSERT_NE(msg._InternalParse(ptr, &ctx), nullptr);
  }
  EXPECT_EQ(msg.data(), kBytes + kBytes);
  ImplicitWeakMessage other;
  other.set_data("xyz");
  msg.CheckTypeAndMergeFrom(other);
  EXPECT_EQ(msg.data(), kBytes + kBytes + "xyz");
  msg.Clear();
  EXPECT_EQ(msg.ByteSizeLong(), 0u);
}

TEST(ImplicitWeakMessageTest, NewOnArenaAndHeap) {
  Arena arena;
  // The shared default instance serves only as a factory here. The arena owns the result, so it
  // must not be deleted, while the heap message made from it below needs the unique_ptr.
  MessageLite* on_arena = ImplicitWeakMessage::default_instance().New(&arena);
  EXPECT_EQ(on_arena->GetArena(), &arena);
  ASSERT_TRUE(on_arena->ParseFromString(std::string(100, 'x')));
  std::unique_ptr<MessageLite> on_heap(on_arena->New(nullptr));
  on_heap->CheckTypeAndMergeFrom(*on_arena);
  EXPECT_EQ(on_heap->SerializeAsString(), std::string(100, 'x'));
}

TEST(RuntimeStringsTest, SpaceUsedAndAssignments) {
  // Fifteen characters fit inside the string object in the common standard libraries, so no heap
  // use is expected; 100 do not fit, and the capacity may exceed the length.
  EXPECT_EQ(StringSpaceUsedExcludingSelfLong(std::string(15, 'a')), 0u);
  EXPECT_EQ(StringSpaceUsedExcludingSelfLong(std::string()), 0u);
  const std::string longer(100, 'a');
  EXPECT_GE(StringSpaceUsedExcludingSelfLong(longer), 100u);

  std::string s;
  AssignStringFromView(&s, nullptr, "view");
  EXPECT_EQ(s, "view");
  std::string target(200, 't');
  std::string source(300, 's');
  MoveAssignString(&target, &source);
  EXPECT_EQ(target, std::string(300, 's'));
  EXPECT_TRUE(source.empty());
}

TEST(RuntimeStringsTest, DefaultsInitialiseOnceFromManyThreads) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([] { InitTesseraDefaults(); });
  // Joining first guarantees that at least one initialisation call has returned before the flag is
  // checked.
  for (auto& t : threads) t.join();
  EXPECT_TRUE(init_tessera_defaults_state.load());
  EXPECT_TRUE(GetEmptyStringAlreadyInited().empty());
}

}  // namespace
}  // namespace internal
}  // namespace tessera
