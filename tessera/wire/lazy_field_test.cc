/*
 * Takes a LazyField through its states with short hand-written wire bytes, checking state, message
 * pointer, retained bytes and output along the way. Fill hands bytes to the field through
 * ParseIntoCord, GetDynamic or Mutable turns them into a message, and Unknown and Serialize show
 * the result. The message type stores what it parses as unknown bytes, so its content compares
 * directly with a string. A field left holding a heap message needs an explicit Destroy, while an
 * arena message goes with its arena.
 */
#include "tessera/wire/lazy_field.h"

#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "keel/cord/cord.h"
#include "tessera/arena/arena.h"
#include "tessera/io/coded_stream.h"
#include "tessera/wire/lite_fixture_for_testing.h"
#include "tessera/wire/parse_context.h"

namespace tessera {
namespace internal {
namespace {

using testing::UnknownOnlyMessage;

// Field 1 = 1 with a non-canonical three-byte varint: the message keeps the
// canonical two bytes, so message and retained bytes differ in size.
constexpr std::string_view kNonCanonical("\x08\x81\x00", 3);
// Field 1 = 1, then a tag of the invalid wire type 7.
constexpr std::string_view kBroken("\x08\x01\x0f", 3);

// Tests compare addresses with this object, so it must be one instance. It is never deleted, and
// the static initialisation stays correct when several threads call in.
const UnknownOnlyMessage& Prototype() {
  static const UnknownOnlyMessage* const prototype = new UnknownOnlyMessage();
  return *prototype;
}

// Settings that Fill copies into the parse context; the defaults give a plain lazy parse without
// the flag or a verifier.
struct FillOptions {
  bool lazy_flag = false;
  int32_t mode = ParseContext::kLazyDefault;
  // Runs on the bytes while they are being stored. A null result makes the whole Fill fail, and an
  // accepting one marks the bytes as flagged.
  LazyEagerVerifyFnType verify = nullptr;
};

// Hands `bytes` to the field as the parsers do; the position or null.
const char* Fill(LazyField& field, std::string_view bytes, Arena* arena, FillOptions options = {}) {
  const char* ptr;
  // The constructor sets ptr to the first position to parse, so ptr has no value before this line.
  ParseContext ctx(100, false, &ptr, bytes);
  ctx.set_lazy_flag(options.lazy_flag);
  ctx.set_lazy_parse_mode(options.mode);
  ctx.set_lazy_eager_verify_func(options.verify);
  return field.ParseIntoCord(Prototype(), arena, ptr, &ctx);
}

// The downcast holds because the fields here are filled from Prototype() or given an
// UnknownOnlyMessage.
const std::string& Unknown(const MessageLite& m) {
  return static_cast<const UnknownOnlyMessage&>(m).unknown();
}

// Writes the field under number 5, so the output starts with the tag 5 << 3 | 2 = 0x2a, followed
// by the length and the payload.
std::string Serialize(const LazyField& field) {
  // Measuring goes before writing because the message's ByteSizeLong also stores its cached size.
  field.ByteSizeLong();
  std::string out(64, '\0');
  io::EpsCopyOutputStream stream(out.data(), static_cast<int>(out.size()), false);
  uint8_t* end = field.InternalWrite(5, reinterpret_cast<uint8_t*>(out.data()), &stream);
  // The end pointer is one past the last byte written; cutting there removes the zero padding of
  // the 64-byte buffer.
  out.resize(static_cast<size_t>(reinterpret_cast<char*>(end) - out.data()));
  return out;
}

TEST(LazyFieldTest, NewFieldIsEmpty) {
  LazyField field;
  EXPECT_EQ(field.state(), LazyField::kParsed);
  EXPECT_EQ(field.ByteSizeLong(), 0u);
  // Reading an empty field hands back the prototype itself, so no message is allocated for it.
  EXPECT_EQ(&field.GetDynamic(Prototype(), nullptr), &Prototype());
  EXPECT_TRUE(field.RetainedBytesAgree(Prototype(), nullptr));
  EXPECT_EQ(Serialize(field), std::string("\x2a\x00", 2));
}

TEST(LazyFieldTest, ReadKeepsTheBytes) {
  // The first round puts the message on the heap, the second on an arena.
  for (Arena* arena : {static_cast<Arena*>(nullptr), new Arena}) {
    LazyField field;
    ASSERT_NE(Fill(field, kNonCanonical, arena), nullptr);
    EXPECT_EQ(field.state(), LazyField::kUnparsed);
    EXPECT_EQ(field.ByteSizeLong(), 3u);
    // Measuring must not trigger the parse: the size 3 came from the retained bytes alone.
    EXPECT_EQ(field.message(), nullptr);

    const MessageLite& m = field.GetDynamic(Prototype(), arena);
    EXPECT_NE(&m, &Prototype());
    EXPECT_EQ(Unknown(m), std::string("\x08\x01", 2));
    EXPECT_EQ(field.state(), LazyField::kParsed);
    EXPECT_EQ(std::string(field.unparsed()), kNonCanonical);
    // Still measured and written by the retained bytes.
    EXPECT_EQ(field.ByteSizeLong(), 3u);
    // Tag 0x2a, length 3, then the original bytes. A read must not change what is written, even
    // though the message would encode to two bytes.
    EXPECT_EQ(Serialize(field), std::string("\x2a\x03") + std::string(kNonCanonical));
    // Both forms mean field 1 = 1, but three retained bytes against two from the message count as
    // a disagreement.
    EXPECT_FALSE(field.RetainedBytesAgree(Prototype(), arena));
    // A second read returns the same message.
    EXPECT_EQ(&field.GetDynamic(Prototype(), arena), &m);

    // Write access drops the bytes: now the message is the field.
    MessageLite* mutable_m = field.Mutable(Prototype(), arena);
    // Mutable hands out the message the read already made, so earlier references to it still point
    // at the field's message.
    EXPECT_EQ(mutable_m, &m);
    EXPECT_TRUE(field.unparsed().empty());
    EXPECT_EQ(field.ByteSizeLong(), 2u);
    EXPECT_EQ(Serialize(field), std::string("\x2a\x02\x08\x01", 4));
    EXPECT_TRUE(field.RetainedBytesAgree(Prototype(), arena));
    if (arena == nullptr) field.Destroy();
    // Deleting the null arena of the first round does nothing.
    delete arena;
  }
}

TEST(LazyFieldTest, FailedParseKeepsThePartialMessage) {
  LazyField field;
  // Storing succeeds although the bytes are malformed, since a lazy fill does not parse them. The
  // error appears at the first read, which keeps field 1 and stops at 0x0f = 1 << 3 | 7.
  ASSERT_NE(Fill(field, kBroken, nullptr), nullptr);
  const MessageLite& m = field.GetDynamic(Prototype(), nullptr);
  EXPECT_EQ(field.state(), LazyField::kParseError);
  EXPECT_EQ(Unknown(m), std::string("\x08\x01", 2));
  // Size and output now come from the message.
  EXPECT_EQ(field.ByteSizeLong(), 2u);
  EXPECT_TRUE(field.RetainedBytesAgree(Prototype(), nullptr));
  MessageLite* mutable_m = field.Mutable(Prototype(), nullptr);
  EXPECT_EQ(mutable_m, &m);
  // Write access also ends the error state, so afterwards the state no longer tells that input was
  // lost.
  EXPECT_EQ(field.state(), LazyField::kParsed);
  EXPECT_EQ(field.ByteSizeLong(), 2u);
  field.Destroy();
}

TEST(LazyFieldTest, FlaggedBytesAndVerification) {
  {
    LazyField field;
    ASSERT_NE(Fill(field, kNonCanonical, nullptr, {.lazy_flag = true}), nullptr);
    EXPECT_EQ(field.state(), LazyField::kUnparsedFlagged);
    field.GetDynamic(Prototype(), nullptr);
    // The flag outlives the parse: a flagged field ends in a parsed state of its own instead of
    // kParsed.
    EXPECT_EQ(field.state(), LazyField::kParsedFromFlagged);
    field.Destroy();
  }
  {
    LazyField field;
    FillOptions ok;
    // Accepts by walking to the end of the data and returning that position. The bytes become
    // flagged even though lazy_flag is off.
    ok.verify = [](const char* ptr, ParseContext* ctx) {
      while (ctx->DataAvailable(ptr)) ++ptr;
      return ptr;
    };
    ASSERT_NE(Fill(field, kNonCanonical, nullptr, ok), nullptr);
    EXPECT_EQ(field.state(), LazyField::kUnparsedFlagged);
  }
  {
    LazyField field;
    FillOptions reject;
    reject.verify = [](const char*, ParseContext*) -> const char* { return nullptr; };
    EXPECT_EQ(Fill(field, kNonCanonical, nullptr, reject), nullptr);
  }
}

TEST(LazyFieldTest, OccurrencesConcatenateAndMergeIntoAMessage) {
  LazyField field;
  ASSERT_NE(Fill(field, std::string_view("\x08\x01", 2), nullptr), nullptr);
  // Two unparsed occurrences are simply joined, which in the wire format means the same as merging
  // the two messages.
  ASSERT_NE(Fill(field, std::string_view("\x10\x02", 2), nullptr), nullptr);
  EXPECT_EQ(std::string(field.unparsed()), std::string("\x08\x01\x10\x02", 4));
  EXPECT_EQ(Unknown(field.GetDynamic(Prototype(), nullptr)), std::string("\x08\x01\x10\x02", 4));
  // Once there is a message, input goes straight into it.
  ASSERT_NE(Fill(field, std::string_view("\x18\x03", 2), nullptr), nullptr);
  EXPECT_EQ(field.state(), LazyField::kParsed);
  // The retained bytes would lack the third occurrence, so they are dropped and the message alone
  // stands for the field.
  EXPECT_TRUE(field.unparsed().empty());
  EXPECT_EQ(Unknown(*field.message()), std::string("\x08\x01\x10\x02\x18\x03", 6));
  field.Destroy();
}

TEST(LazyFieldTest, EagerModeParsesAtOnce) {
  LazyField field;
  ASSERT_NE(Fill(field, kNonCanonical, nullptr, {.mode = ParseContext::kEagerParsing}), nullptr);
  EXPECT_EQ(field.state(), LazyField::kParsed);
  // No read has happened yet, so the message can only come from Fill itself.
  ASSERT_NE(field.message(), nullptr);
  EXPECT_EQ(Unknown(*field.message()), std::string("\x08\x01", 2));
  field.Destroy();
}

TEST(LazyFieldTest, FragmentedBytesParseThroughAStream) {
  std::string part(3000, '\0');
  for (size_t i = 0; i + 2 <= part.size(); i += 2) {
    part[i] = '\x08';
    // Values stay at 98 or below, so each fits one varint byte and parsing gives back exactly the
    // input bytes.
    part[i + 1] = static_cast<char>(i % 100);
  }
  LazyField field;
  ASSERT_NE(Fill(field, part, nullptr), nullptr);
  ASSERT_NE(Fill(field, part, nullptr), nullptr);
  // Guards the premise of the test: with a flat cord the parse would not have to cross fragments.
  ASSERT_FALSE(field.unparsed().TryFlat().has_value());
  EXPECT_EQ(Unknown(field.GetDynamic(Prototype(), nullptr)), part + part);
  EXPECT_EQ(field.state(), LazyField::kParsed);
  field.Destroy();
}

TEST(LazyFieldTest, ReleaseClearAndSetAllocated) {
  Arena arena;
  {
    LazyField field;
    ASSERT_NE(Fill(field, kNonCanonical, &arena), nullptr);
    // The caller owns the result and may delete it, which is why an arena message is copied to the
    // heap first.
    std::unique_ptr<MessageLite> released(field.Release(Prototype(), &arena));
    ASSERT_NE(released, nullptr);
    EXPECT_EQ(released->GetArena(), nullptr);  // a heap copy of the arena message
    EXPECT_EQ(Unknown(*released), std::string("\x08\x01", 2));
    EXPECT_EQ(field.state(), LazyField::kCleared);
    EXPECT_EQ(field.message(), nullptr);
    EXPECT_EQ(field.ByteSizeLong(), 0u);
    EXPECT_EQ(field.Release(Prototype(), &arena), nullptr);
  }
  {
    // A heap message into an arena field: the arena deletes it.
    LazyField field;
    auto* heap = new UnknownOnlyMessage();
    field.SetAllocated(heap, &arena);
    EXPECT_EQ(field.message(), heap);
    // A message of another arena: the field keeps a copy on its own.
    Arena other;
    auto* foreign = Arena::Create<UnknownOnlyMessage>(&other);
    field.SetAllocated(foreign, &arena);
    ASSERT_NE(field.message(), foreign);
    EXPECT_EQ(field.message()->GetArena(), &arena);
    field.SetAllocated(nullptr, &arena);
    EXPECT_EQ(field.state(), LazyField::kCleared);
  }
  {
    // Clear keeps the message for reuse; new bytes make it unparsed again.
    LazyField field;
    // With a message already present, the next Fill parses straight into it, giving Clear some
    // content to remove.
    field.Mutable(Prototype(), nullptr);
    ASSERT_NE(Fill(field, std::string_view("\x08\x01", 2), nullptr), nullptr);
    MessageLite* kept = field.message();
    field.Clear();
    EXPECT_EQ(field.state(), LazyField::kCleared);
    EXPECT_EQ(field.message(), kept);
    EXPECT_TRUE(Unknown(*kept).empty());
    EXPECT_EQ(field.ByteSizeLong(), 0u);
    ASSERT_NE(Fill(field, kNonCanonical, nullptr), nullptr);
    // A cleared field stores new bytes lazily despite the kept message, unlike a parsed field,
    // which merges them at once.
    EXPECT_EQ(field.state(), LazyField::kUnparsed);
    EXPECT_EQ(Unknown(*field.Mutable(Prototype(), nullptr)), std::string("\x08\x01", 2));
    // Setting a heap message into a heap field replaces the old one.
    field.SetAllocated(new UnknownOnlyMessage(), nullptr);
    field.UnsafeArenaSetAllocated(nullptr, nullptr);
    EXPECT_EQ(field.message(), nullptr);
  }
}

TEST(LazyFieldTest, InternalSwap) {
  LazyField a, b;
  ASSERT_NE(Fill(a, kNonCanonical, nullptr), nullptr);
  b.Mutable(Prototype(), nullptr);
  MessageLite* bm = b.message();
  a.InternalSwap(&b);
  EXPECT_EQ(a.message(), bm);
  EXPECT_EQ(b.state(), LazyField::kUnparsed);
  EXPECT_EQ(std::string(b.unparsed()), kNonCanonical);
  // Swapping a field with itself must leave it unchanged.
  a.InternalSwap(&a);
  EXPECT_EQ(a.message(), bm);
  a.Destroy();
  b.Destroy();
}

// Readers of a const field race to parse; all get the one published message.
TEST(LazyFieldTest, ConcurrentFirstReadsReturnOneMessage) {
  for (Arena* arena : {static_cast<Arena*>(nullptr), new Arena}) {
    for (int round = 0; round < 20; ++round) {
      // Each round needs a new field, because the race exists only until the first parse is
      // published.
      LazyField field;
      ASSERT_NE(Fill(field, kNonCanonical, arena), nullptr);
      const LazyField& shared = field;
      constexpr int kThreads = 8;
      // Sized before the threads start, so each one writes its own element and the vector needs no
      // lock.
      std::vector<const MessageLite*> seen(kThreads);
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back(
            [&, t] { seen[static_cast<size_t>(t)] = &shared.GetDynamic(Prototype(), arena); });
      }
      // Joining first makes the threads' writes visible to the checks below.
      for (auto& th : threads) th.join();
      for (const MessageLite* m : seen) EXPECT_EQ(m, field.message());
      EXPECT_EQ(Unknown(*field.message()), std::string("\x08\x01", 2));
      if (arena == nullptr) field.Destroy();
    }
    delete arena;
  }
}

}  // namespace
}  // namespace internal
}  // namespace tessera
