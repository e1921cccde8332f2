// The table-driven parser over a fixture message with a field of every
// kind: the fast path, the mini path (no fast entries, one fast entry, slot
// conflicts) and chunked input give the same message; unknown fields,
// closed-enum rejects, oneofs, split parts, UTF-8 failures and bad input
// behave as the parser promises.

#include <random>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tessera/arena/arena.h"
#include "tessera/io/zero_copy_stream_impl.h"
#include "tessera/wire/generated_message_tctable_impl.h"
#include "tessera/wire/lite_fixture_for_testing.h"
#include "tessera/wire/parse_context.h"
#include "tessera/wire/tctable_fixture_for_testing.h"
#include "testing/counting_allocator.h"
#include "testing/fresh_process.h"
#include "testing/log_matchers.h"

namespace tessera {
namespace testing {
namespace {

using internal::TcParser;
using internal::TcParseTableBase;
using ::testing::HasSubstr;

// Each of these four builders runs BuildFixTable once, in a function-local static, and hands out
// the same pointer on later calls. A test chooses the parser's route by storing one of the
// pointers in Fix::table. The four tables must describe the same fields, because the tests require
// equal results from them.
const TcParseTableBase* FastTable() {
  static const TcParseTableBase* t = BuildFixTable({5, true});
  return t;
}
// Same first setting as FastTable but with the flag off, so the two tables differ in one setting
// and a difference in their results points at the mini path.
const TcParseTableBase* MiniTable() {
  static const TcParseTableBase* t = BuildFixTable({5, false});
  return t;
}
// Leaves a single fast entry, so a message with many fields can be served by it for few of them
// and the parser has to keep moving between the fast and mini paths.
const TcParseTableBase* OneSlotTable() {
  static const TcParseTableBase* t = BuildFixTable({0, true});
  return t;
}
// A table size between those of OneSlotTable and FastTable, where several fields fall on the same
// fast slot. A parser that used a slot's entry without checking that the tag matches would store
// values in the wrong field here.
const TcParseTableBase* ConflictTable() {
  static const TcParseTableBase* t = BuildFixTable({2, true});
  return t;
}

// The dump is filled in whether or not the parse succeeded, so check ok before comparing dumps:
// two failed parses could also dump alike.
struct Parsed {
  bool ok;
  std::string dump;
};

// Fix::table is static state shared by every Fix, so it is set before the message is made and
// stays set after the return. A later test that relied on the leftover value would depend on test
// order, which is why the tests here set it themselves.
Parsed ParseWith(const TcParseTableBase* table, const std::string& bytes) {
  Fix::table = table;
  Fix msg;
  const bool ok = msg.ParseFromString(bytes);
  return {ok, msg.Dump()};
}

// Parses from 1-byte, 7-byte and 40-byte chunks too.
Parsed ParseChunked(const TcParseTableBase* table, const std::string& bytes, int chunk) {
  // As in ParseWith, but the bytes arrive through a stream in pieces of `chunk` bytes, so tags,
  // lengths and payloads can be cut at a piece's edge. With chunk 1, each multi-byte varint is
  // split.
  Fix::table = table;
  Fix msg;
  ChunkedInputStream in(bytes, {chunk});
  const bool ok = msg.ParseFromZeroCopyStream(&in);
  return {ok, msg.Dump()};
}

// Wire type 3 opens a group and wire type 4 closes it under the same field number. There is no
// length prefix, so the parser finds the end only by meeting the closing tag.
std::string Group(uint32_t number, const std::string& body) {
  return Tag(number, 3) + body + Tag(number, 4);
}

// Builds the shared input, with wire forms mixed on purpose: kRI32 comes as single varints,
// kPacked as one packed run and kSplitRep as both. kI32 is written twice, first -5 as a ten-byte
// varint and at the end 8. EveryKindStoresItsValue spells out the expected values, so change the
// two together.
std::string EveryField() {
  // The same child bytes serve kChild, the first kChildren entry and kOMsg, so an expected i32 of
  // 7 and str of "inner" recur in all three places.
  std::string child = VarintField(kI32, 7) + LenField(kStr, "inner");
  std::string in;
  in += VarintField(kI32, static_cast<uint64_t>(-5));
  in += VarintField(kI64, uint64_t{1} << 40);
  in += VarintField(kS32, 3);  // -2
  in += VarintField(kS64, 0xFFFFFFFFFFull);
  in += VarintField(kB, 1);
  in += Fixed32Field(kF32, 0xDEADBEEF);
  in += Fixed64Field(kF64, 0x0123456789ABCDEFull);
  in += VarintField(kERange, static_cast<uint64_t>(-1));
  in += VarintField(kEValid, 17);
  in += VarintField(kER1, 2);
  in += LenField(kStr, "bytes\xff");
  in += LenField(kUtf8, "caf\xc3\xa9");
  in += LenField(kIStr, "inlined");
  in += LenField(kCord, std::string(600, 'c'));
  in += LenField(kChild, child);
  in += LenField(kChildren, child);
  in += LenField(kChildren, "");
  in += Group(kGroup, VarintField(kI64, 9));
  in += VarintField(kRI32, 1) + VarintField(kRI32, 300) + VarintField(kRI32, 2);
  in += LenField(kPacked, Varint(4) + Varint(500) + Varint(6));
  in += VarintField(kREnum, 0) + VarintField(kREnum, 1);
  in += Fixed64Field(kRF64, 1) + Fixed64Field(kRF64, 2);
  in += LenField(kRStr, "a") + LenField(kRStr, "") + LenField(kRStr, std::string(40, 'z'));
  in += LenField(kPiece, "piece");
  in += LenField(kPEnum, Varint(0) + Varint(1));
  in += VarintField(kSplitV, 77);
  in += VarintField(kSplitRep, 5) + LenField(kSplitRep, Varint(6) + Varint(7));
  in += VarintField(kFar40, 40);
  in += VarintField(kFar999, 999);
  in += LenField(kRCord, "c1") + LenField(kRCord, std::string(513, 'd'));
  in += LenField(kRPiece, "p1") + LenField(kRPiece, "") + LenField(kRPiece, "p3");
  in += Group(kRGroup, VarintField(kI32, 1)) + Group(kRGroup, LenField(kStr, "g"));
  in += LenField(kOMsg, child);
  // Repeated runs interleaved with other fields keep input order.
  in += VarintField(kRI32, 3);
  in += VarintField(kI32, 8);
  in += VarintField(kRI32, 4);
  return in;
}

TEST(TcParserTest, EveryKindParsesAlikeOnFastAndMiniPaths) {
  // The flat parse through FastTable is the reference. Comparing dumps proves only that the routes
  // agree; that the values are right is checked separately in EveryKindStoresItsValue.
  const std::string in = EveryField();
  const Parsed fast = ParseWith(FastTable(), in);
  ASSERT_TRUE(fast.ok);
  for (const TcParseTableBase* table : {MiniTable(), OneSlotTable(), ConflictTable()}) {
    const Parsed other = ParseWith(table, in);
    ASSERT_TRUE(other.ok);
    EXPECT_EQ(other.dump, fast.dump);
  }
  // Chunk 1 puts an edge after every byte, 7 shifts the edges around the fields, and 40 lets
  // several small fields share a chunk while still cutting the 600-byte cord.
  for (int chunk : {1, 7, 40}) {
    SCOPED_TRACE(chunk);
    const Parsed chunked = ParseChunked(FastTable(), in, chunk);
    ASSERT_TRUE(chunked.ok);
    EXPECT_EQ(chunked.dump, fast.dump);
  }
}

// Arena strings, packed runs reserved from their length and runs of
// unknown bytes copied whole all meet chunk edges at every offset here.
TEST(TcParserTest, EveryTableOnHeapAndArenaAgreesOverEveryChunking) {
  // Adds two unknown fields and a second packed run, which is appended to the first. Its values
  // take one, two and three varint bytes (1, 300, 70000), so a chunk edge can fall inside an
  // element.
  const std::string in = EveryField() + VarintField(1000, 5) + LenField(1001, "unknown") +
                         LenField(kPacked, Varint(1) + Varint(300) + Varint(70000));
  const Parsed flat = ParseWith(FastTable(), in);
  ASSERT_TRUE(flat.ok);
  std::vector<int> chunks;
  // Sizes 1 to 64 move the chunk edges over the small fields one byte at a time. The four larger
  // sizes add long chunks, and the last delivers the whole input in one piece.
  for (int c = 1; c <= 64; ++c) chunks.push_back(c);
  for (int c : {100, 257, 1000, static_cast<int>(in.size())}) chunks.push_back(c);
  for (const TcParseTableBase* table :
       {FastTable(), MiniTable(), OneSlotTable(), ConflictTable()}) {
    Fix::table = table;
    for (const bool on_arena : {false, true}) {
      for (const int chunk : chunks) {
        SCOPED_TRACE(::testing::Message()
                     << "table " << table << " arena " << on_arena << " chunk " << chunk);
        // A new arena for each parse, declared before the message so that it outlives it. With
        // on_arena false it stays unused, and Create with a null arena gives a heap message that
        // has to be deleted below.
        Arena arena;
        Fix* msg = Arena::Create<Fix>(on_arena ? &arena : nullptr);
        ChunkedInputStream stream(in, {chunk});
        // EXPECT rather than ASSERT: an ASSERT would return from the test at once and skip the
        // delete of a heap message.
        EXPECT_TRUE(msg->ParseFromZeroCopyStream(&stream));
        EXPECT_EQ(msg->Dump(), flat.dump);
        if (!on_arena) delete msg;
      }
    }
  }
}

TEST(TcParserTest, EveryKindStoresItsValue) {
  Fix::table = FastTable();
  Fix msg;
  ASSERT_TRUE(msg.ParseFromString(EveryField()));
  // EveryField sends -5 first and 8 near the end. For a singular field the last occurrence wins.
  EXPECT_EQ(msg.i32, 8);
  EXPECT_EQ(msg.i64, int64_t{1} << 40);
  EXPECT_EQ(msg.s32, -2);
  // Zigzag decoding maps an odd n to -(n + 1) / 2. The wire value 0xFFFFFFFFFF is 2^40 - 1, which
  // gives -2^39, or -0x8000000000. In the same way the 3 sent for s32 gives -2.
  EXPECT_EQ(msg.s64, -0x8000000000);
  EXPECT_TRUE(msg.b);
  EXPECT_EQ(msg.f32, 0xDEADBEEFu);
  EXPECT_EQ(msg.f64, 0x0123456789ABCDEFull);
  EXPECT_EQ(msg.e_range, -1);
  EXPECT_EQ(msg.e_valid, 17);
  EXPECT_EQ(msg.e_r1, 2);
  EXPECT_EQ(msg.str.Get(), "bytes\xff");
  EXPECT_EQ(msg.utf8.Get(), "caf\xc3\xa9");
  EXPECT_EQ(msg.istr, "inlined");
  EXPECT_EQ(std::string(msg.cord), std::string(600, 'c'));
  ASSERT_NE(msg.child, nullptr);
  EXPECT_EQ(msg.child->i32, 7);
  EXPECT_EQ(msg.child->str.Get(), "inner");
  ASSERT_EQ(msg.children.size(), 2);
  EXPECT_EQ(msg.children.Get(0).str.Get(), "inner");
  ASSERT_NE(msg.group, nullptr);
  EXPECT_EQ(msg.group->i64, 9);
  // 1, 300 and 2 arrive as one run, while 3 and 4 come at the end of the input with a kI32 between
  // them. Returning to a repeated field must append to it and not start it again.
  EXPECT_THAT(msg.ri32, ::testing::ElementsAre(1, 300, 2, 3, 4));
  EXPECT_THAT(msg.packed, ::testing::ElementsAre(4, 500, 6));
  EXPECT_THAT(msg.renum, ::testing::ElementsAre(0, 1));
  EXPECT_THAT(msg.rf64, ::testing::ElementsAre(1u, 2u));
  EXPECT_THAT(msg.penum, ::testing::ElementsAre(0, 1));
  ASSERT_EQ(msg.rstr.size(), 3);
  EXPECT_EQ(msg.rstr.Get(2), std::string(40, 'z'));
  EXPECT_EQ(msg.piece.Get(), "piece");
  ASSERT_EQ(msg.rcord.size(), 2);
  EXPECT_EQ(std::string(msg.rcord.Get(1)), std::string(513, 'd'));
  ASSERT_EQ(msg.rpiece.size(), 3);
  EXPECT_EQ(msg.rpiece.Get(2).Get(), "p3");
  ASSERT_EQ(msg.rgroup.size(), 2);
  EXPECT_EQ(msg.rgroup.Get(0).i32, 1);
  EXPECT_EQ(msg.rgroup.Get(1).str.Get(), "g");
  EXPECT_EQ(msg.far40, 40);
  EXPECT_EQ(msg.far999, 999);
  // ASSERT, because pick.omsg on the next line may be read only while oneof_case names it.
  ASSERT_EQ(msg.oneof_case, kOMsg);
  EXPECT_EQ(msg.pick.omsg->i32, 7);
  EXPECT_EQ(msg.split->sv, 77);
  // The repeated part of the split is held as an untyped pointer, so it is cast to its real type
  // first. 5 came as a single varint and 6 and 7 as a packed run; both forms go into the same list
  // in order.
  EXPECT_THAT(*static_cast<RepeatedField<int32_t>*>(msg.split->srep),
              ::testing::ElementsAre(5, 6, 7));
  EXPECT_TRUE(msg.unknown().empty());
  // Every optional field that was present has its has-bit; bit 63 of the
  // fast data of repeated fields never reaches the words.
  EXPECT_EQ(msg.has_bits[0], 0xFFFFFu);
  // The input sets twenty singular fields outside the oneof, and they fill bits 0 to 19 of the
  // first word (0xFFFFF). A bit in the second word would therefore be a stray one.
  EXPECT_EQ(msg.has_bits[1], 0u);
}

TEST(TcParserTest, ValueEdgeCases) {
  struct Case {
    std::string in;
    std::string member;
    int64_t want;
  };
  // Nine 0xff bytes supply 63 one bits and the tenth byte supplies bit 63, so all 64 bits are set
  // and the value is -1. An int32 field keeps the low 32 bits, which are also -1.
  const std::string ten_minus_one = "\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01";
  // The bool cases check that any nonzero varint is true: "\x80\x01" is 128, whose first byte
  // carries only zero payload bits, and "\x81\x00" is 1 in an overlong form. That literal is given
  // its length because it contains a NUL. The enum cases sit on the accepted bounds, 3 for e_r1
  // and -1 for e_valid.
  const std::vector<Case> cases = {
      {VarintField(kB, 2), "b", 1},
      {Tag(kB, 0) + "\x80\x01", "b", 1},
      {Tag(kB, 0) + std::string("\x81\x00", 2), "b", 1},
      {Tag(kI32, 0) + ten_minus_one, "i32", -1},
      {Tag(kI64, 0) + ten_minus_one, "i64", -1},
      // Only bit 0 of a tenth byte counts.
      {Tag(kI64, 0) + "\x80\x80\x80\x80\x80\x80\x80\x80\x80\x02", "i64", 0},
      {Tag(kI64, 0) + "\x80\x80\x80\x80\x80\x80\x80\x80\x80\x01", "i64", INT64_MIN},
      {VarintField(kER1, 3), "e_r1", 3},
      {VarintField(kEValid, static_cast<uint64_t>(-1)), "e_valid", -1},
  };
  for (const TcParseTableBase* table : {FastTable(), MiniTable()}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.member);
      Fix::table = table;
      Fix msg;
      ASSERT_TRUE(msg.ParseFromString(c.in));
      // Picks the member by name and widens it to int64_t so that one comparison serves all types.
      // A new case with a name not listed here would silently read e_valid.
      const int64_t got = c.member == "b"      ? msg.b
                          : c.member == "i32"  ? msg.i32
                          : c.member == "i64"  ? msg.i64
                          : c.member == "e_r1" ? msg.e_r1
                                               : msg.e_valid;
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST(TcParserTest, UnknownFieldsAndWireTypeMismatchesKeepBytesAndOrder) {
  // Three of these fields have a known number but a wire type that does not fit it: a
  // length-delimited kI32, a fixed32 kStr and a varint kRStr. They have to be kept as unknown
  // fields and not fail the parse.
  const std::string in = VarintField(50, 1) + LenField(kI32, "xy") + VarintField(kI32, 3) +
                         Fixed32Field(kStr, 9) + Group(60, VarintField(1, 2)) +
                         Fixed64Field(2000, 5) + VarintField(kRStr, 4);
  // The input with VarintField(kI32, 3) taken out, the one field whose number and wire type both
  // match. The mismatched kI32 ahead of it must not disturb the stored 3.
  const std::string unknown = VarintField(50, 1) + LenField(kI32, "xy") + Fixed32Field(kStr, 9) +
                              Group(60, VarintField(1, 2)) + Fixed64Field(2000, 5) +
                              VarintField(kRStr, 4);
  for (const TcParseTableBase* table : {FastTable(), MiniTable()}) {
    Fix::table = table;
    Fix msg;
    ASSERT_TRUE(msg.ParseFromString(in));
    EXPECT_EQ(msg.unknown(), unknown);
    EXPECT_EQ(msg.i32, 3);
    EXPECT_FALSE(msg.str.Get().size());
  }
}

TEST(TcParserTest, RunsOfUnknownFieldsBetweenKnownOnesKeepTheReencodedBytes) {
  // Unknown runs (numbers the table lacks, forms that re-encoding changes
  // and ones it keeps) between known fields: the unknown bytes are the runs
  // re-encoded, the known fields are parsed, on every table and chunking.
  std::mt19937 rng(12);
  // The modulus must equal the length of kFree, and a field added to the fixture under one of
  // these numbers would break the test. As minimal varints the tags of 35 to 1000 take two bytes,
  // while 4095 * 8 = 32760 exceeds 16383 and takes three.
  auto unknown_number = [&rng] {
    static const uint32_t kFree[] = {35, 36, 37, 38, 39, 41, 500, 998, 1000, 4095};
    return kFree[rng() % 10];
  };
  for (int round = 0; round < 60; ++round) {
    std::string in;
    std::string unknown;
    std::string expected_i32;
    // Each of the six pieces is a run of unknown fields followed by one kI32 and one kRStr. So
    // after the parse rstr has six entries and i32 holds the value of the last piece.
    for (int piece = 0; piece < 6; ++piece) {
      // Renumber the generator's fields to numbers the table lacks.
      std::string run = RandomUnknownFields(&rng, 1 + static_cast<int>(rng() % 8), /*depth=*/2);
      std::string renumbered;
      {
        // Walks the generated run field by field. The tag is read and dropped, and the value is
        // parsed only to find where it ends.
        ContextOver c(run, 0);
        const char* ptr = c.ptr;
        while (!c.ctx()->Done(&ptr)) {
          uint32_t tag;
          const char* value = internal::ReadTag(ptr, &tag);
          ASSERT_NE(value, nullptr);
          // Needed because the sink has to write somewhere; the bytes collected here are not used.
          std::string field_bytes;
          ReencodingSink sink(&field_bytes);
          const char* end = internal::FieldParser(tag, sink, value, c.ctx());
          ASSERT_NE(end, nullptr);
          const uint32_t number = unknown_number();
          // Keep the value bytes as they stood, under a one-byte or two-byte
          // canonical tag of the new number.
          renumbered += WireTag(number, static_cast<int>(tag & 7));
          renumbered.append(value, end);
          ptr = end;
        }
      }
      in += renumbered;
      // The expected bytes come from re-encoding the renumbered run with the generic parser.
      // `unknown` is declared outside the piece loop, so it gathers the runs in the order they
      // stand in the input.
      ReencodingSink sink(&unknown);
      ContextOver c(renumbered, 0);
      ASSERT_NE(internal::WireFormatParser(sink, c.ptr, c.ctx()), nullptr);
      const uint64_t v = rng() % 1000;
      in += VarintField(kI32, v) + LenField(kRStr, "known");
      expected_i32 = std::to_string(v);
    }
    for (const TcParseTableBase* table : {FastTable(), MiniTable(), OneSlotTable()}) {
      // Chunk 0 stands for a flat parse from the string; the others go through a stream.
      for (int chunk : {0, 1, 7, 40}) {
        Fix::table = table;
        Fix msg;
        bool ok;
        if (chunk == 0) {
          ok = msg.ParseFromString(in);
        } else {
          ChunkedInputStream stream(in, {chunk});
          ok = msg.ParseFromZeroCopyStream(&stream);
        }
        ASSERT_TRUE(ok) << round << "/" << chunk;
        ASSERT_EQ(msg.unknown(), unknown) << round << "/" << chunk;
        ASSERT_EQ(std::to_string(msg.i32), expected_i32);
        ASSERT_EQ(msg.rstr.size(), 6);
      }
    }
  }
}

TEST(TcParserTest, PackedRunsReserveOnceButNotForALengthAlone) {
  std::string run;
  // i % 100 stays below 128, so each element takes one byte and the run is 1000 bytes for 1000
  // elements. An estimate made from the length then fits the element count exactly.
  for (int i = 0; i < 1000; ++i) run += Varint(static_cast<uint64_t>(i % 100));
  const std::string in = LenField(kPacked, run);
  for (const TcParseTableBase* table : {FastTable(), MiniTable()}) {
    Fix::table = table;
    Fix msg;
    // Created after the message, so that allocations made in building the message are not counted.
    mv_testing::AllocationCounter counter;
    ASSERT_TRUE(msg.ParseFromString(in));
    EXPECT_EQ(counter.allocations(), 1);  // room for the whole run at once
    ASSERT_EQ(msg.packed.size(), 1000);
    EXPECT_EQ(msg.packed[999], 99);
  }
  // A length that claims two billion bytes, on a stream: the parse fails
  // having taken no more than the bytes that were there allow.
  const std::string claimed = Tag(kPacked, 2) + Varint(0x7fff0000) + std::string(100, '\x01');
  // The claimed length, 0x7fff0000, is 2147418112 bytes, but only 100 follow. As 100 int32
  // elements need about 400 bytes, the 64 KiB bound leaves ample room for stream handling while
  // still catching a reservation made from the length.
  for (const TcParseTableBase* table : {FastTable(), MiniTable()}) {
    Fix::table = table;
    Fix msg;
    ChunkedInputStream stream(claimed, {64});
    mv_testing::AllocationCounter counter;
    EXPECT_FALSE(msg.ParseFromZeroCopyStream(&stream));
    EXPECT_LT(counter.bytes(), 64 * 1024);
  }
}

TEST(TcParserTest, ClosedEnumRejectsBecomeUnknownVarintsInWireOrder) {
  // e_range accepts -1, 0, 1; e_valid -1..12 and 14..18; e_r1 1..3.
  const std::string in = VarintField(kERange, 1) + VarintField(kERange, 2) +
                         VarintField(kEValid, 13) + VarintField(kER1, 0) + VarintField(kER1, 4) +
                         VarintField(kREnum, 0) + VarintField(kREnum, 7) + VarintField(kREnum, 1) +
                         LenField(kPEnum, Varint(0) + Varint(7) + Varint(1)) +
                         VarintField(kEValid, 19) + VarintField(kERange, static_cast<uint64_t>(-2));
  // Each rejected value is written as its own varint field. The 7 from the packed kPEnum run thus
  // gets a kPEnum tag of its own, standing between the rejects that came before and after the run.
  const std::string unknown = VarintField(kERange, 2) + VarintField(kEValid, 13) +
                              VarintField(kER1, 0) + VarintField(kER1, 4) + VarintField(kREnum, 7) +
                              VarintField(kPEnum, 7) + VarintField(kEValid, 19) +
                              VarintField(kERange, static_cast<uint64_t>(-2));
  for (const TcParseTableBase* table : {FastTable(), MiniTable(), ConflictTable()}) {
    Fix::table = table;
    Fix msg;
    ASSERT_TRUE(msg.ParseFromString(in));
    // The accepted 1 came first, and the rejected 2 and -2 that followed must not overwrite it.
    // e_valid and e_r1 received only rejected values, so they keep their default 0.
    EXPECT_EQ(msg.e_range, 1);
    EXPECT_EQ(msg.e_valid, 0);
    EXPECT_EQ(msg.e_r1, 0);
    EXPECT_THAT(msg.renum, ::testing::ElementsAre(0, 1));
    EXPECT_THAT(msg.penum, ::testing::ElementsAre(0, 1));
    EXPECT_EQ(msg.unknown(), unknown);
    // The rejected fields keep their presence as it was.
    EXPECT_EQ(msg.has_bits[0] & (1u << 8 | 1u << 9), 0u);
  }
}

// The switches are run on the heap and on an arena because ownership differs: on the heap,
// changing the case has to free the old member, while on an arena its memory goes with the arena.
TEST(TcParserTest, OneofSwitchesFreeAndKeepStorage) {
  for (bool on_arena : {false, true}) {
    SCOPED_TRACE(on_arena);
    Arena arena;
    Fix::table = MiniTable();
    Fix* msg = Arena::Create<Fix>(on_arena ? &arena : nullptr);
    // Cord, then int (frees the cord), then cord again (a new empty one),
    // then the message twice (merged into), then a string and a piece.
    const std::string in = LenField(kOCord, "cord") + VarintField(kOI, 5) +
                           LenField(kOCord, "again") + LenField(kOMsg, VarintField(kI32, 1)) +
                           LenField(kOMsg, VarintField(kI64, 2)) + LenField(kOStr, "s");
    ASSERT_TRUE(msg->ParseFromString(in));
    EXPECT_EQ(msg->oneof_case, kOStr);
    EXPECT_EQ(msg->pick.ostr.Get(), "s");
    // kOMsg occurs twice in a row, so the second occurrence merges into the message already there:
    // i32 comes from the first and i64 from the second. Had the second replaced the first, i32
    // would be 0.
    ASSERT_TRUE(msg->ParseFromString(LenField(kOMsg, VarintField(kI32, 1)) +
                                     LenField(kOMsg, VarintField(kI64, 2))));
    ASSERT_EQ(msg->oneof_case, kOMsg);
    EXPECT_EQ(msg->pick.omsg->i32, 1);
    EXPECT_EQ(msg->pick.omsg->i64, 2);
    // Leaves kOPiece for a cord and comes back, so the second piece must start from fresh storage
    // and show "q" with nothing left of "p".
    ASSERT_TRUE(msg->ParseFromString(LenField(kOPiece, "p") + LenField(kOCord, "c") +
                                     LenField(kOPiece, "q")));
    ASSERT_EQ(msg->oneof_case, kOPiece);
    EXPECT_EQ(msg->pick.opiece->Get(), "q");
    if (!on_arena) delete msg;
  }
}

TEST(TcParserTest, StringPiecesAliasTheInputWhenAsked) {
  Fix::table = MiniTable();
  // Long input (the piece in the main buffer) and short input (copied to
  // the patch buffer, the view shifted back onto the caller's bytes).
  for (const std::string& pad : {std::string(100, 'x'), std::string()}) {
    const std::string in = LenField(kStr, pad) + LenField(kPiece, "piece") + LenField(kRStr, "r") +
                           Tag(kOPiece, 2) + Varint(3) + "opq";
    // Its pieces point into `in`, so `in` must outlive it. Being declared later, it is destroyed
    // first.
    Fix aliased;
    ASSERT_TRUE(aliased.ParseFromArrayWithAliasing(in.data(), static_cast<int>(in.size())));
    EXPECT_EQ(aliased.piece.Get(), "piece");
    EXPECT_GE(aliased.piece.data(), in.data());
    EXPECT_LT(aliased.piece.data(), in.data() + in.size());
    EXPECT_EQ(aliased.pick.opiece->Get(), "opq");
    // The exact address is known because the payload "opq" is the last three bytes of the input. A
    // view left on a temporary copy would have the right text but fail here.
    EXPECT_EQ(aliased.pick.opiece->data(), in.data() + in.size() - 3);
    Fix copied;
    ASSERT_TRUE(copied.ParseFromString(in));
    EXPECT_EQ(copied.piece.Get(), "piece");
    // An ordinary parse must copy the piece, so its data has to lie outside the input buffer.
    EXPECT_FALSE(copied.piece.data() >= in.data() && copied.piece.data() < in.data() + in.size());
  }
  // A piece whose length runs past the input fails without aliasing.
  const std::string bad = Tag(kPiece, 2) + Varint(5) + "ab";
  Fix msg;
  EXPECT_FALSE(msg.ParseFromArrayWithAliasing(bad.data(), static_cast<int>(bad.size())));
}

TEST(TcParserTest, SplitPartIsCopiedOnFirstWrite) {
  Fix::table = MiniTable();
  // The split part of the default instance, which new messages point to until they first write a
  // split field.
  const FixSplit* shared = Fix::default_instance().split;
  Fix a;
  EXPECT_EQ(a.split, shared);
  ASSERT_TRUE(a.ParseFromString(VarintField(kSplitV, 3)));
  EXPECT_NE(a.split, shared);
  EXPECT_EQ(a.split->sv, 3);
  // Only sv was written, so the copied part's repeated pointer still refers to the shared zero
  // buffer; the list is not created until it is needed.
  EXPECT_EQ(a.split->srep, static_cast<const void*>(internal::kZeroBuffer));
  // The write went to a's own copy. If it had reached the shared part, every message still
  // pointing there would show the 3.
  EXPECT_EQ(shared->sv, 0);
  Fix b;
  ASSERT_TRUE(b.ParseFromString(VarintField(kSplitRep, 1)));
  EXPECT_EQ(b.split->sv, 0);
  // A repeated field has no presence bit. Bit 17 belongs to sv, which b never received and a did.
  EXPECT_EQ(b.has_bits[0] & (1u << 17), 0u);
  EXPECT_EQ(a.has_bits[0] & (1u << 17), 1u << 17);
}

TEST(TcParserTest, Utf8FailureLogsOnceNamingMessageAndField) {
  // In a fresh process: the line is rate-limited process-wide.
  if (mv_testing::ChildSwitch() != "fresh") {
    const mv_testing::ProcessResult r = mv_testing::RerunThisTest("fresh");
    EXPECT_EQ(r.exit_code, 0) << r.stdout_text << r.stderr_text;
    return;
  }
  // The line is rate-limited: the second failure may go unlogged.
  bool first = true;
  for (const TcParseTableBase* table : {FastTable(), MiniTable()}) {
    mv_testing::ScopedLogCapture capture;
    Fix::table = table;
    Fix msg;
    // "\xc0\x80" is an overlong encoding of NUL, which UTF-8 forbids.
    EXPECT_FALSE(msg.ParseFromString(LenField(kUtf8, "\xc0\x80") + VarintField(kI32, 1)));
    // The bytes stay in the field and its has-bit is set.
    EXPECT_EQ(msg.utf8.Get(), "\xc0\x80");
    EXPECT_NE(msg.has_bits[0] & (1u << 11), 0u);
    const auto texts = capture.texts();
    if (first) {
      ASSERT_EQ(texts.size(), 1u);
    }
    ASSERT_LE(texts.size(), 1u);
    first = false;
    if (texts.empty()) continue;
    EXPECT_THAT(texts[0], HasSubstr("tessera.testing.Fix.utf8"));
    EXPECT_THAT(texts[0], HasSubstr("parsing"));
  }
  // Without the check the same bytes pass silently.
  mv_testing::ScopedLogCapture capture;
  // kStr is not checked for UTF-8, so bytes that cannot occur in valid text are accepted and
  // nothing is logged. The new capture starts empty, after those of the loop have ended.
  Fix::table = FastTable();
  Fix msg;
  EXPECT_TRUE(msg.ParseFromString(LenField(kStr, "\xff\xfe")));
  EXPECT_TRUE(capture.texts().empty());
}

TEST(TcParserTest, HasBitsOfParsedFieldsSurviveAFailure) {
  for (const TcParseTableBase* table : {FastTable(), MiniTable()}) {
    Fix::table = table;
    Fix msg;
    // The tenth byte, 0x80, still has its continuation bit set, and a 64-bit varint may not go on
    // past ten bytes.
    const std::string bad_varint = Tag(kI64, 0) + std::string(9, '\xff') + "\x80";
    EXPECT_FALSE(msg.ParseFromString(VarintField(kI32, 1) + VarintField(kS32, 2) + bad_varint));
    EXPECT_EQ(msg.i32, 1);
    // Bits 0 and 2 belong to i32 and s32, the fields parsed before the bad one. A parser that
    // gathers presence bits locally must store them on the failure path too, or the values would
    // be set without their bits.
    EXPECT_EQ(msg.has_bits[0] & 0x5u, 0x5u);
  }
}

TEST(TcParserTest, BadInputFailsCleanly) {
  struct Case {
    const char* name;
    std::string in;
  };
  // Each input breaks one rule. In the packed case, for example, length 2 covers "\x01\x80", so
  // the second varint would have to take its last byte from beyond the run. Literals holding a NUL
  // are given an explicit length, as they would otherwise be cut short.
  const std::vector<Case> cases = {
      {"five-byte tag with high bit", "\xff\xff\xff\xff\xff\x01"},
      {"tenth varint byte 0x80", Tag(kI32, 0) + std::string(9, '\xff') + "\x80"},
      {"tenth varint byte 0x80 repeated", Tag(kRI32, 0) + std::string(9, '\xff') + "\x80"},
      {"zero tag in sub-message", LenField(kChild, std::string("\x00", 1))},
      {"end-group tag in sub-message", LenField(kChild, Tag(kGroup, 4))},
      {"group closed by wrong tag", Tag(kGroup, 3) + VarintField(kI32, 1) + Tag(kGroup + 1, 4)},
      {"unclosed group", Tag(kGroup, 3) + VarintField(kI32, 1)},
      {"packed run longer than its length", Tag(kPacked, 2) + Varint(2) + "\x01\x80\x01"},
      {"packed fixed not a multiple", Tag(kRF64, 2) + Varint(7) + std::string(7, '\x01')},
      {"string past the end", Tag(kStr, 2) + Varint(10) + "abc"},
      {"cord past the end", Tag(kCord, 2) + Varint(1000) + "abc"},
      {"piece past the end", Tag(kPiece, 2) + Varint(10) + "abc"},
      {"bytes past the end", Tag(kRStr, 2) + Varint(10) + "abc"},
      {"sub-message past the end", Tag(kChild, 2) + Varint(10) + "abc"},
      {"fixed64 past the end", Tag(kF64, 1) + "abc"},
      {"field number 0", std::string("\x02\x00", 2)},
      {"wire type 7", Tag(70, 7)},
  };
  for (const TcParseTableBase* table : {FastTable(), MiniTable()}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_FALSE(ParseWith(table, c.in).ok);
      // One-byte chunks send the same input through the code that refills the buffer, where an
      // overrun has to be noticed by other means than in flat input.
      EXPECT_FALSE(ParseChunked(table, c.in, 1).ok);
    }
  }
  // A string past the end keeps its has-bit.
  Fix::table = FastTable();
  Fix msg;
  EXPECT_FALSE(msg.ParseFromString(Tag(kStr, 2) + Varint(10) + "abc"));
  // Bit 10 is that of str.
  EXPECT_NE(msg.has_bits[0] & (1u << 10), 0u);
}

TEST(TcParserTest, DepthExhaustionFails) {
  // Wraps from the inside out, starting with an empty message: nested(2) is a child that holds an
  // empty child.
  auto nested = [](int depth) {
    std::string in;
    for (int i = 0; i < depth; ++i) in = LenField(kChild, in);
    return in;
  };
  // Groups have no length to check against, so their nesting is tested separately from that of
  // sub-messages. The two share the limit: 100 levels pass and 101 fail.
  auto groups = [](int depth) {
    std::string in;
    for (int i = 0; i < depth; ++i) in = Group(kGroup, in);
    return in;
  };
  for (const TcParseTableBase* table : {FastTable(), MiniTable()}) {
    EXPECT_TRUE(ParseWith(table, nested(100)).ok);
    EXPECT_FALSE(ParseWith(table, nested(101)).ok);
    EXPECT_TRUE(ParseWith(table, groups(100)).ok);
    EXPECT_FALSE(ParseWith(table, groups(101)).ok);
  }
}

TEST(TcParserTest, TerminatingTagsAtTheTopLevel) {
  // A zero tag ends the parse (ParseFromString then fails: not at the end);
  // an end-group tag of an unknown number, or field number 0 with wire
  // type 4, ends the loop with that tag recorded.
  for (const std::string& in : {std::string("\x08\x01\x00", 3), VarintField(kI32, 1) + Tag(70, 4),
                                VarintField(kI32, 1) + std::string("\x04", 1)}) {
    // "\x08\x01" in the first input is field 1 with value 1, the same as VarintField(kI32, 1). In
    // all three inputs a good field comes before the ending tag, and its value has to remain
    // although ParseFromString returns false.
    Fix::table = FastTable();
    Fix msg;
    EXPECT_FALSE(msg.ParseFromString(in));
    EXPECT_EQ(msg.i32, 1);
  }
  // A tag of five bytes whose last byte is below 0x80 is a tag.
  Fix::table = MiniTable();
  Fix msg;
  // The five tag bytes carry the payload 8 followed by zeros, so they are an overlong form of the
  // tag 0x08, and the sixth byte is the value 5. The length is explicit because the fifth byte is
  // a NUL.
  EXPECT_TRUE(msg.ParseFromString(std::string("\x88\x80\x80\x80\x00\x05", 6)));
  EXPECT_EQ(msg.i32, 5);
}

TEST(TcParserTest, FallbackWithNullPositionGivesTheOperations) {
  Fix::table = FastTable();
  Fix msg;
  // With a null position the function parses nothing. It returns the address of a table of
  // unknown-field operations in the guise of a parse position, which is why the result is cast
  // below.
  const char* a = TcParser::GenericFallbackLite(nullptr, nullptr, nullptr, {}, nullptr, 0);
  const char* b = TcParser::GenericFallbackLite(nullptr, nullptr, nullptr, {}, nullptr, 0);
  EXPECT_EQ(a, b);
  const auto* ops = reinterpret_cast<const internal::UnknownFieldOps*>(a);
  // The value is signed, so -1 is written as a ten-byte varint with all 64 bits set.
  ops->write_varint(&msg, 5, -1);
  ops->write_length_delimited(&msg, 6, "ab", 2);
  EXPECT_EQ(msg.unknown(), VarintField(5, static_cast<uint64_t>(-1)) + LenField(6, "ab"));
}

TEST(TcParserTest, ValidateEnumStages) {
  // min -1, run 14, 32 bitmap bits holding 0x3e: -1..12 and 14..18.
  const uint32_t data[] = {0x000EFFFFu, 0x00000020u, 0x0000003Eu};
  for (int v = -3; v <= 21; ++v) {
    const bool want = (v >= -1 && v <= 12) || (v >= 14 && v <= 18);
    EXPECT_EQ(internal::ValidateEnum(v, data), want) << v;
  }
  // Run 0 and no bitmap: the tree alone (values 2, 5, 9 in tree order).
  const uint32_t tree[] = {0, 3u << 16, 5, 2, 9};
  for (int v = 0; v < 12; ++v) {
    EXPECT_EQ(internal::ValidateEnum(v, tree), v == 2 || v == 5 || v == 9) << v;
  }
  EXPECT_FALSE(internal::ValidateEnum(INT32_MIN, tree));
}

// The string readers, called directly: one length-prefixed string at the
// start of the input, then the rest of the input must parse from the
// returned position.
std::string Bytes(std::initializer_list<int> bytes) {
  // Takes ints so that bytes such as 0xFF, and zeros, can be listed plainly; a string literal
  // would need escapes and an explicit length.
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// The state of the field before the read: default (Fresh), or already holding a string. On an
// arena that string is either 300 bytes long (Reuse) or a single byte (Small), so both outcomes,
// enough room and too little, occur.
enum class Reader { kArenaFresh, kArenaReuse, kArenaSmall, kHeapFresh, kHeapReuse };

// read_ok means the reader returned a position, and parse_ok that the rest of the input then
// parsed to exactly the expected tail. With a limit pushed, a reader may return a position and the
// failure show only in parse_ok.
struct ReaderRun {
  bool read_ok = false;
  bool parse_ok = false;
  std::string value;
  bool same_object = false;
  bool expect_same_object = false;
  internal::TaggedStringPtr::Type type = internal::TaggedStringPtr::kDefault;
};

// `block` 0 is flat input; `limit` >= 0 is pushed before the read.
ReaderRun RunReader(Reader reader, const std::string& bytes, const std::string& tail, int block,
                    int limit = -1) {
  ReaderRun run;
  Arena arena;
  const bool on_arena = reader == Reader::kArenaFresh || reader == Reader::kArenaReuse ||
                        reader == Reader::kArenaSmall;
  internal::ArenaStringPtr field;
  if (reader == Reader::kArenaReuse) field.Set(std::string(300, 'o'), &arena);
  if (reader == Reader::kArenaSmall) field.Set(std::string("o"), &arena);
  if (reader == Reader::kHeapReuse) field.Set(std::string(3, 'o'), nullptr);
  // Kept to compare addresses after the read. It is null for a default field, so a fresh string
  // never counts as reused.
  const std::string* before = field.IsDefault() ? nullptr : &field.Get();
  const size_t capacity = before == nullptr ? 0 : before->capacity();
  ContextOver over(bytes, block);
  internal::ParseContext* ctx = over.ctx();
  const char* ptr = over.ptr;
  // On chunked input Done must run before the read, so that a position within a chunk is
  // available. If it reports the end, both flags stay false.
  if (block != 0 && ctx->Done(&ptr)) return run;
  int old = 0;
  if (limit >= 0) old = ctx->PushLimit(ptr, limit);
  ptr = on_arena ? ctx->ReadArenaString(ptr, &field, &arena)
                 : TcParser::ReadStringNoArena(ptr, ctx, &field);
  run.read_ok = ptr != nullptr;
  if (ptr != nullptr) {
    std::string unknown;
    internal::UnknownFieldLiteSink sink(&unknown);
    // Every field goes to the unknown sink, so the sink's text equals the tail only if the reader
    // stopped exactly at the end of its payload.
    ptr = internal::WireFormatParser(sink, ptr, ctx);
    run.parse_ok = ptr != nullptr && unknown == tail && (limit < 0 || ctx->PopLimit(old));
    const size_t size = field.Get().size();
    // A heap string is always filled in place. An arena string is kept only when the payload fits
    // the capacity it had, which is read from the string because it depends on the library's
    // growth and small-string rules.
    run.expect_same_object =
        before != nullptr && (reader == Reader::kHeapReuse || size <= capacity);
  }
  // The value, the address comparison and the tag are all taken before Destroy, since the string
  // must not be read afterwards.
  run.value = field.Get();
  run.same_object = &field.Get() == before;
  run.type = field.tagged_ptr_.type();
  field.Destroy();
  return run;
}

constexpr Reader kReaders[] = {Reader::kArenaFresh, Reader::kArenaReuse, Reader::kArenaSmall,
                               Reader::kHeapFresh, Reader::kHeapReuse};

TEST(TcParserTest, StringReadersGiveTheSameStringOverEveryChunking) {
  const std::string tail = VarintField(9, 9) + LenField(10, "after");
  // The lengths sit on both sides of 16, 32 and 300, the last being the size of the string the
  // reuse reader starts with. 0 checks the empty payload and 1000 outgrows most chunks many times
  // over.
  for (size_t len : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 33u, 300u, 301u, 1000u}) {
    std::string payload;
    for (size_t i = 0; i < len; ++i) payload.push_back(static_cast<char>('a' + i % 23));
    const std::string bytes = Varint(len) + payload + tail;
    for (Reader reader : kReaders) {
      const bool on_arena = reader == Reader::kArenaFresh || reader == Reader::kArenaReuse ||
                            reader == Reader::kArenaSmall;
      for (int block = 0; block <= 40; ++block) {
        SCOPED_TRACE(::testing::Message() << "len " << len << " reader " << static_cast<int>(reader)
                                          << " block " << block);
        const ReaderRun run = RunReader(reader, bytes, tail, block);
        ASSERT_TRUE(run.read_ok);
        ASSERT_TRUE(run.parse_ok);
        EXPECT_EQ(run.value, payload);
        EXPECT_EQ(run.same_object, run.expect_same_object);
        // On an arena a new string keeps its bytes in the arena (tag 1); a
        // reused one keeps its tag.
        const auto fresh = internal::ArenaStringPtr::kFixedSizeStrings
                               ? internal::TaggedStringPtr::kFixedSizeArena
                               : internal::TaggedStringPtr::kMutableArena;
        EXPECT_EQ(run.type, !on_arena         ? internal::TaggedStringPtr::kAllocated
                            : run.same_object ? internal::TaggedStringPtr::kMutableArena
                                              : fresh);
      }
    }
  }
}

TEST(TcParserTest, StringReadersFailOnBadInput) {
  // Pairs of 0x08 bytes are valid fields (number 1, value 8), so the tail by itself parses. A
  // failure therefore comes from the length or the limit and not from what follows.
  const std::string tail = std::string(40, '\x08');
  struct Case {
    const char* name;
    std::string bytes;
    int limit;
    // False for the limit that is one byte short: there the reader is not required to notice, and
    // the failure may come from the parse that follows.
    bool reader_fails_on_small_chunks;
  };
  // The bytes FF FF FF FF 0F decode to 4294967295, which needs 32 bits. In the limit cases the
  // prefix takes one byte, so limit 32 leaves 31 payload bytes, and limit 60 falls one short of
  // the 61 needed.
  const Case cases[] = {
      {"truncated payload", Varint(100) + std::string(50, 'x'), -1, true},
      {"nothing after the length", Varint(20), -1, true},
      {"length over 31 bits", Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x0F}) + tail, -1, true},
      {"six-byte length", Bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x01}) + tail, -1, true},
      {"length beyond the maximum", Varint(0x7ffffff0) + tail, -1, true},
      {"huge length, short input", Varint(0x7fffffef) + tail, -1, true},
      // The limit ends inside the payload: 31 bytes after the prefix.
      {"limit inside the payload", Varint(60) + std::string(60, 'y') + tail, 32, true},
      {"limit one byte short", Varint(60) + std::string(60, 'y') + tail, 60, false},
  };
  for (const Case& c : cases) {
    for (Reader reader : kReaders) {
      for (int block = 0; block <= 40; ++block) {
        SCOPED_TRACE(::testing::Message()
                     << c.name << " reader " << static_cast<int>(reader) << " block " << block);
        const ReaderRun run = RunReader(reader, c.bytes, "", block, c.limit);
        // Either stage may detect the problem, depending on where the chunks fall; what must not
        // happen is that both succeed.
        EXPECT_FALSE(run.read_ok && run.parse_ok);
        // With chunks up to 16 bytes the payload crosses a chunk before
        // the limit, so the reader itself fails.
        if (c.reader_fails_on_small_chunks && block >= 1 && block <= 16) {
          EXPECT_FALSE(run.read_ok);
        }
      }
    }
  }
  // A payload ending exactly at a pushed limit is read.
  const std::string bytes = Varint(60) + std::string(60, 'y') + tail;
  for (Reader reader : kReaders) {
    for (int block = 0; block <= 40; ++block) {
      // 61 is the one-byte prefix plus the 60 payload bytes. The tail lies beyond the limit, so
      // nothing may be left over and the expected tail is empty.
      const ReaderRun run = RunReader(reader, bytes, "", block, 61);
      EXPECT_TRUE(run.read_ok && run.parse_ok) << block;
      EXPECT_EQ(run.value, std::string(60, 'y'));
    }
  }
}

TEST(TcParserTest, ArenaStringReaderPresizesOnlyUpToFiftyMillionBytes) {
  constexpr size_t kMax = 50000000;
  // Truncated: up to the cap the string is sized from the prefix; beyond
  // it, it grows only with the bytes that arrive.
  for (size_t len : {kMax, kMax + 1}) {
    const std::string bytes = Varint(len) + std::string(100, 'x');
    Arena arena;
    internal::ArenaStringPtr field;
    ContextOver over(bytes, 0);
    EXPECT_EQ(over.ctx()->ReadArenaString(over.ptr, &field, &arena), nullptr);
    // The failed read still leaves a string object in the field, so its capacity can be inspected.
    ASSERT_FALSE(field.IsDefault());
    if (len == kMax) {
      EXPECT_GE(field.Get().capacity(), kMax);
    } else {
      // Only 100 payload bytes arrive, so a capacity under 1 MiB shows that the string grew with
      // the data and was not sized from the prefix.
      EXPECT_LT(field.Get().capacity(), size_t{1} << 20);
    }
  }
  // A real payload beyond the cap, flat and in 64 KiB chunks.
  std::string payload(kMax + 1, 'z');
  // kMax is the index of the last byte. Giving it a different letter exposes an end that is lost
  // or misplaced, which a payload of equal letters could hide.
  payload[kMax] = 'e';
  const std::string bytes = Varint(payload.size()) + payload + VarintField(9, 9);
  for (int block : {0, 1 << 16}) {
    const ReaderRun run = RunReader(Reader::kArenaReuse, bytes, VarintField(9, 9), block);
    ASSERT_TRUE(run.read_ok && run.parse_ok) << block;
    // Compared inside EXPECT_TRUE so that a failure does not print two strings of 50 million
    // characters.
    EXPECT_TRUE(run.value == payload) << block;
    EXPECT_FALSE(run.same_object);
    // Even where kFixedSizeStrings is on, a string past the cap has to be able to grow as data
    // arrives, so it carries the mutable tag and not the fixed-size one.
    EXPECT_EQ(run.type, internal::TaggedStringPtr::kMutableArena);
  }
}

TEST(TcParserTest, ArenaMessagesParseStringsLikeHeapMessages) {
  // Repeats kStr and kUtf8 with other lengths, so a string is overwritten within one parse, and
  // ends with kOStr, which takes the oneof over from the message set by EveryField.
  const std::string in = EveryField() + LenField(kStr, std::string(100, 's')) +
                         LenField(kUtf8, "x") + LenField(kOStr, std::string(50, 'o'));
  // Parsed twice: the second parse reuses or replaces the first strings.
  Fix::table = FastTable();
  // The reference is a heap message, also parsed twice, so that both sides have the same history
  // when the dumps are compared.
  Fix heap;
  ASSERT_TRUE(heap.ParseFromString(in));
  ASSERT_TRUE(heap.ParseFromString(in));
  for (const TcParseTableBase* table : {FastTable(), MiniTable()}) {
    for (int chunk = 1; chunk <= 40; ++chunk) {
      SCOPED_TRACE(chunk);
      Fix::table = table;
      Arena arena;
      Fix* msg = Arena::Create<Fix>(&arena);
      for (int i = 0; i < 2; ++i) {
        ChunkedInputStream input(in, {chunk});
        ASSERT_TRUE(msg->ParseFromZeroCopyStream(&input));
      }
      EXPECT_EQ(msg->Dump(), heap.Dump());
      // Object and bytes in the arena, and the second parse reused them.
      EXPECT_EQ(msg->str.tagged_ptr_.type(), internal::ArenaStringPtr::kFixedSizeStrings
                                                 ? internal::TaggedStringPtr::kFixedSizeArena
                                                 : internal::TaggedStringPtr::kMutableArena);
    }
  }
}

}  // namespace
}  // namespace testing
}  // namespace tessera
