/*
 * Tests map-field parsing by feeding hand-encoded wire bytes to MapFix and inspecting the maps and
 * unknown fields that result. Small helpers build varints, length-delimited fields and entries,
 * and ParseBoth runs the same bytes on the heap and on an arena, because nodes are cleaned up
 * differently there. The cases cover entry shapes, malformed input, rejected enum values, UTF-8
 * checks, value types, the fallback, colliding keys and chunked streams. A last test covers lazy
 * message fields, whose bytes are kept unparsed until they are read.
 */
#include <cstdint>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tessera/arena/arena.h"
#include "tessera/wire/lite_fixture_for_testing.h"
#include "tessera/wire/map.h"
#include "tessera/wire/map_parse_fixture_for_testing.h"
#include "tessera/wire/map_test_peer.h"
#include "testing/fresh_process.h"
#include "testing/log_matchers.h"

namespace tessera {
namespace internal {
namespace {

using testing::MapFix;

// Emits seven bits at a time, lowest first, with the high bit set on every byte but the last: 300
// becomes 0xAC 0x02.
std::string Varint(uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}
// Wire type 2 marks a length-delimited field, so field 1 gets the tag 0x0A and field 5 the tag
// 0x2A.
std::string Len(uint32_t number, const std::string& body) {
  return Varint(number << 3 | 2) + Varint(body.size()) + body;
}
// An entry of map field `number` from its raw body.
std::string Entry(uint32_t number, const std::string& body) { return Len(number, body); }
// Taking int64 sign-extends negative numbers, so a key of -3 is encoded in ten bytes, as int32
// fields are on the wire.
std::string IntEntry(uint32_t number, int64_t key, int64_t value) {
  return Entry(number, "\x08" + Varint(static_cast<uint64_t>(key)) + "\x10" +
                           Varint(static_cast<uint64_t>(value)));
}

// Parses on the heap and on an arena; `check` sees each result.
template <typename Check>
void ParseBoth(const std::string& bytes, bool expect_ok, Check check) {
  {
    MapFix m;
    EXPECT_EQ(m.ParseFromString(bytes), expect_ok);
    check(m);
  }
  {
    Arena arena;
    auto* m = Arena::Create<MapFix>(&arena);
    EXPECT_EQ(m->ParseFromString(bytes), expect_ok);
    check(*m);
  }
}

TEST(MapParseTest, EntriesInEveryShape) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::pair<int32_t, int32_t>> expected;
  };
  // In the raw bodies 0x08 tags a varint key and 0x10 a varint value, while 0x18 and 0x1A belong
  // to an extra field 3. The 0x50 between entries is field 10, which ends one run of entries and
  // makes the parser enter the map field again.
  const std::vector<Case> cases = {
      {"plain", IntEntry(1, 1, 5) + IntEntry(1, 2, 7), {{1, 5}, {2, 7}}},
      {"negative key", IntEntry(1, -3, 9), {{-3, 9}}},
      {"last entry wins", IntEntry(1, 1, 5) + IntEntry(1, 1, 6), {{1, 6}}},
      {"value only", Entry(1, "\x10\x07"), {{0, 7}}},
      {"key only", Entry(1, "\x08\x04"), {{4, 0}}},
      {"empty entry", Entry(1, ""), {{0, 0}}},
      {"reversed with an extra field",
       Entry(1, std::string("\x10\x07\x08\x02\x18\x09", 6)),
       {{2, 7}}},
      {"repeated key and value", Entry(1, "\x08\x01\x10\x02\x08\x03\x10\x04"), {{3, 4}}},
      {"extra length-delimited field", Entry(1, "\x08\x01\x1a\x03xyz\x10\x02"), {{1, 2}}},
      {"other fields between entries",
       IntEntry(1, 1, 1) + "\x50\x01" + IntEntry(1, 2, 2),
       {{1, 1}, {2, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParseBoth(c.bytes, true, [&](MapFix& m) {
      ASSERT_EQ(m.ints.size(), c.expected.size());
      for (const auto& [k, v] : c.expected) EXPECT_EQ(m.ints.at(k), v);
    });
  }
}

TEST(MapParseTest, MalformedEntriesFailTheParse) {
  // 0x0C is an end-group tag. The zero-tag body needs an explicit length to keep its NUL byte. The
  // length case announces five bytes but supplies two, and the bad varint runs past the ten-byte
  // maximum.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"end group inside", IntEntry(1, 1, 1) + Entry(1, "\x08\x01\x0c")},
      {"zero tag inside", Entry(1, std::string("\x08\x01\x00", 3))},
      {"truncated value", Entry(1, "\x08\x01\x10")},
      {"length past the end", "\x0a\x05\x08\x01"},
      {"bad varint", Entry(1, "\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01")},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    ParseBoth(bytes, false, [](MapFix&) {});
  }
  // Entries before the failure stay.
  MapFix m;
  EXPECT_FALSE(m.ParseFromString(IntEntry(1, 1, 1) + Entry(1, "\x08\x02\x0c")));
  // Key 2 had already been read when 0x0C ended its entry, but a node is inserted only after the
  // whole entry succeeds.
  EXPECT_EQ(m.ints.size(), 1u);
  EXPECT_EQ(m.ints.at(1), 1);
}

TEST(MapParseTest, RejectedEnumValueBecomesAnUnknownEntry) {
  ParseBoth(IntEntry(3, -1, 4) + IntEntry(3, 7, 5), true, [](MapFix& m) {
    EXPECT_EQ(m.enums.size(), 1u);
    EXPECT_EQ(m.enums.at(7), 5);
    // A negative int32 key comes back as a 10-byte varint.
    const std::string body = "\x08" + Varint(static_cast<uint64_t>(int64_t{-1})) + "\x10\x04";
    // One key tag, ten key bytes, one value tag and one value byte.
    EXPECT_EQ(body.size(), 13u);
    // The entry is encoded again from its node, and here the result matches the input bytes.
    EXPECT_EQ(m.unknown(), Len(3, body));
  });
}

TEST(MapParseTest, Utf8IsCheckedOnlyWhereBothBitsSay) {
  // In a fresh process: the line is rate-limited process-wide.
  if (mv_testing::ChildSwitch() != "fresh") {
    const mv_testing::ProcessResult r = mv_testing::RerunThisTest("fresh");
    EXPECT_EQ(r.exit_code, 0) << r.stdout_text << r.stderr_text;
    // The parent stops here; the child process, started with the switch set, runs the checks
    // below.
    return;
  }
  // The byte 0xFF cannot occur in valid UTF-8.
  const std::string bad_key = "\x0a\x01\xff\x12\x01v";
  {
    mv_testing::ScopedLogCapture capture;
    MapFix m;
    EXPECT_FALSE(m.ParseFromString(Entry(2, bad_key)));
    EXPECT_TRUE(m.strict.empty());
    ASSERT_EQ(capture.texts().size(), 1u);
    EXPECT_NE(capture.texts()[0].find("'tessera.testing.MapFix.strict' contains invalid UTF-8"),
              std::string::npos)
        << capture.texts()[0];
  }
  // Field 4 accepts the very key that field 2 has just rejected.
  ParseBoth(Entry(4, bad_key) + Entry(2, "\x0a\x02ok\x12\x03yes"), true, [](MapFix& m) {
    EXPECT_EQ(m.loose.at("\xff"), "v");
    EXPECT_EQ(m.strict.at("ok"), "yes");
  });
}

TEST(MapParseTest, ValueKinds) {
  std::string bytes;
  // Message values: a repeated value merges.
  bytes += Entry(5, "\x08\x09\x12\x02\x08\x01\x12\x02\x10\x02");
  // Key 10 with a zero-length message: the value must exist and be empty. The explicit length
  // keeps the trailing NUL.
  bytes += Entry(5, std::string("\x08\x0a\x12\x00", 4));
  // sint64 key -2 (zigzag 3), fixed32 value.
  bytes += Entry(7, std::string("\x08\x03\x15\x04\x03\x02\x01", 7));
  // bool key, fixed64 value; any nonzero varint is true.
  bytes += Entry(8, std::string("\x08\x05\x11\x01\x00\x00\x00\x00\x00\x00\x80", 11));
  // No key is given, so the entry lands under the default, false. 0x11 is the tag of a fixed64
  // value.
  bytes += Entry(8, std::string("\x11\x02\x00\x00\x00\x00\x00\x00\x00", 9));
  ParseBoth(bytes, true, [](MapFix& m) {
    ASSERT_EQ(m.messages.size(), 2u);
    EXPECT_EQ(m.messages.at(9).unknown(), "\x08\x01\x10\x02");
    EXPECT_TRUE(m.messages.at(10).unknown().empty());
    // Fixed values are little-endian, so the bytes 04 03 02 01 read as 0x01020304.
    EXPECT_EQ(m.zigzag.at(-2), 0x01020304u);
    EXPECT_EQ(m.bools.at(true), 0x8000000000000001ULL);
    EXPECT_EQ(m.bools.at(false), 2u);
    // The untyped clear runs message destructors in place (leaks would show
    // under the address sanitizer).
    using Messages = Map<uint64_t, testing::UnknownOnlyMessage>;
    // The untyped map does not know its value type, so the caller supplies the value offset, the
    // node size and the kind of value to destroy.
    m.messages.untyped()->ClearTable(
        {Messages::kValueOffset, Messages::kNodeSize, ClearInput::kValueIsMessage, true, nullptr});
    EXPECT_TRUE(m.messages.empty());
  });
}

TEST(MapParseTest, UnsupportedMapGoesToTheFallback) {
  const std::string field = IntEntry(9, 1, 2);
  ParseBoth(field, true, [&](MapFix& m) {
    EXPECT_TRUE(m.unsupported.empty());
    // The field must survive byte for byte, tag and length included.
    EXPECT_EQ(m.unknown(), field);
  });
}

TEST(MapParseTest, ManyEntriesAndCollidingKeys) {
  // Nine keys that share their bucket until 16 buckets: the parse builds a
  // tree bucket, and every key is still found.
  MapFix probe;
  probe.ints[0] = 0;
  auto& base = MapTestPeer::Base(probe.ints);
  std::vector<int32_t> keys = {0};
  for (int32_t k = 1; keys.size() < 9; ++k) {
    // Keys that agree in the low four bits of the hash also agree in fewer bits, so they collide
    // in each smaller power-of-two table too.
    if ((base.HashOf(static_cast<uint32_t>(k)) & 15) == (base.HashOf(0) & 15)) keys.push_back(k);
  }
  std::string bytes;
  for (int32_t k : keys) bytes += IntEntry(1, k, k + 100);
  // The seed comes from the map's own address, so parse into the probe.
  probe.ints.clear();
  // Merging into the same object keeps the seed for which the keys were picked; in another map
  // they might spread out.
  ASSERT_TRUE(probe.MergePartialFromCord(keel::Cord(bytes)));
  EXPECT_EQ(MapTestPeer::TreeBuckets(probe.ints), 1u);
  for (int32_t k : keys) EXPECT_EQ(probe.ints.at(k), k + 100);

  // 10,000 entries through a chunked stream parse as from one buffer.
  std::string big;
  for (int i = 0; i < 10000; ++i) big += IntEntry(1, i * 7, i);
  // One-byte chunks split each multi-byte field across buffers, 13 cuts entries at shifting
  // places, and 4096 holds many entries at once.
  for (int chunk : {1, 13, 4096}) {
    testing::ChunkedInputStream stream(big, {chunk});
    MapFix m;
    ASSERT_TRUE(m.ParseFromZeroCopyStream(&stream)) << chunk;
    ASSERT_EQ(m.ints.size(), 10000u);
    for (int i = 0; i < 10000; i += 997) EXPECT_EQ(m.ints.at(i * 7), i);
  }
}

TEST(LazyMessageParseTest, BytesAreKeptThroughFastAndMiniEntries) {
  for (bool fast : {true, false}) {
    SCOPED_TRACE(fast ? "fast entry" : "mini entry");
    // The switch is static and outlives each fixture, so it is set back to true after the loop.
    MapFix::use_fast_lazy = fast;
    // 0x81 0x00 is a two-byte encoding of 1. It shows whether the bytes were kept as they came or
    // encoded again.
    const std::string payload("\x08\x81\x00", 3);
    std::string bytes = Len(6, payload) + Len(6, "\x10\x02");
    MapFix m;
    ASSERT_TRUE(m.ParseFromString(bytes));
    EXPECT_EQ(m.has_bits[0] & 1, 1u);
    EXPECT_EQ(m.lazy.state(), LazyField::kUnparsed);
    // Two occurrences of the field are joined by appending their payloads, 3 + 2 = 5 bytes.
    EXPECT_EQ(std::string(m.lazy.unparsed()), payload + "\x10\x02");
    EXPECT_EQ(m.lazy.ByteSizeLong(), 5u);
    const auto& sub = static_cast<const testing::UnknownOnlyMessage&>(
        m.lazy.GetDynamic(testing::UnknownOnlyMessage(), nullptr));
    // Reading the message parses the kept bytes, and the value 1 now takes a single byte.
    EXPECT_EQ(sub.unknown(), "\x08\x01\x10\x02");
    // A malformed length fails the parse.
    MapFix bad;
    // 0x32 is the tag of field 6; the length says five bytes but only one follows.
    EXPECT_FALSE(bad.ParseFromString("\x32\x05\x08"));
  }
  MapFix::use_fast_lazy = true;
}

}  // namespace
}  // namespace internal
}  // namespace tessera
