/*
 * Feeds hand-built wire bytes to the parsing layer and checks the returned pointer, the decoded
 * values and the state left in the context. Small encoders make the input, and the same bytes are
 * parsed both flat and from streams cut into chunks, so a result that depends on where a chunk
 * ends shows up as a difference. A null pointer is the parsers' sign of failure. A non-null one is
 * not yet success: the tests also ask how the parse ended, since a zero or end-group tag can stop
 * it early. Decoders called directly on a stream need a call to Done first, which brings in the
 * first bytes.
 */
#include "tessera/wire/parse_context.h"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "keel/cord/cord.h"
#include "keel/strings/bytestream.h"
#include "tessera/arena/repeated_field.h"
#include "tessera/arena/string_piece_field.h"
#include "tessera/io/zero_copy_stream_impl.h"
#include "tessera/wire/lite_fixture_for_testing.h"
#include "testing/counting_allocator.h"

namespace tessera {
namespace internal {
namespace {

using ::tessera::testing::ChunkedInputStream;
using ::tessera::testing::ContextOver;
using ::tessera::testing::RandomUnknownFields;
using ::tessera::testing::ReencodingSink;
using ::tessera::testing::UnknownOnlyMessage;

// Writes seven bits a byte, lowest first, with the high bit set on each byte but the last. The
// cast to char drops the bits above the low eight, so v needs no masking. 150 becomes 96 01.
std::string Varint(uint64_t v) {
  std::string s;
  while (v >= 0x80) {
    s.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  s.push_back(static_cast<char>(v));
  return s;
}
// The field number sits above the three wire type bits, so field 5 with type 2 is 42, one byte.
// Numbers from 16 up need at least two bytes.
std::string Tag(uint32_t number, int wire_type) {
  return Varint((uint64_t{number} << 3) | static_cast<uint32_t>(wire_type));
}
// Takes ints because a braced list of char would reject 0xFF as a narrowing conversion where char
// is signed.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// A run of unknown fields of every kind, with the offsets at which a field
// ends (where a truncated input is still well formed).
struct Sample {
  std::string bytes;
  std::vector<size_t> boundaries;
  // A field must be passed whole, since the size after the append is recorded as a valid place to
  // cut. The first field of MakeSample is three bytes long, so its boundary is 3.
  void Add(const std::string& field) {
    bytes += field;
    boundaries.push_back(bytes.size());
  }
};

Sample MakeSample() {
  Sample s;
  // Empty input is a well-formed empty message, so offset 0 counts as a boundary too.
  s.boundaries.push_back(0);
  s.Add(Tag(1, 0) + Varint(150));
  s.Add(Tag(2, 0) + Varint(~uint64_t{0}));
  s.Add(Tag(3, 1) + std::string(8, '\x11'));
  s.Add(Tag(4, 5) + std::string(4, '\x22'));
  // The lengths lie on both sides of 16, the largest input that is copied to the patch buffer, and
  // of 127, the largest one-byte length prefix. The fill letter differs for each length (0 gives
  // a, 300 gives o), so bytes taken from the wrong field would not compare equal.
  for (size_t len : {0u, 1u, 15u, 16u, 17u, 31u, 127u, 128u, 300u, 5000u}) {
    s.Add(Tag(5, 2) + Varint(len) + std::string(len, static_cast<char>('a' + len % 26)));
  }
  s.Add(Tag(100000, 0) + Varint(1));
  // Group 6 holds a varint and a nested group 7. All of it goes into one Add call, because a cut
  // anywhere before the outer end tag leaves a group open.
  s.Add(Tag(6, 3) + Tag(1, 0) + Varint(7) + Tag(7, 3) + Tag(2, 2) + Varint(3) + "xyz" + Tag(7, 4) +
        Tag(6, 4));
  // The highest field number, 2^29 - 1, gives the tag 0xFFFFFFF8 and so the longest tag, five
  // bytes.
  s.Add(Tag((1u << 29) - 1, 0) + Varint(0));
  return s;
}

// Draws sizes until they add up to at least total; the last one may overshoot. Zero is in the
// range, so a list can ask for empty chunks, and a total of 0 gives an empty list.
std::vector<int> RandomChunks(std::mt19937* rng, size_t total) {
  std::vector<int> sizes;
  std::uniform_int_distribution<int> pick(0, 40);
  size_t sum = 0;
  while (sum < total) {
    const int n = pick(*rng);
    sizes.push_back(n);
    sum += static_cast<size_t>(n);
  }
  return sizes;
}

TEST(ParseContextTest, DecodersAcceptAndRejectAtTheirLimits) {
  struct Case {
    std::string bytes;
    bool ok;
    uint64_t value;
  };
  // Length prefixes.
  const std::vector<Case> sizes = {
      {Varint(0), true, 0},
      {Varint(2147483631), true, 2147483631},
      {Varint(2147483632), false, 0},
      {Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x08}), false, 0},
      {Bytes({0x80, 0x80, 0x80, 0x80, 0x80}), false, 0},
  };
  // The largest size accepted is 2147483631, which is INT_MAX - 16. In the fourth case the fifth
  // byte, 0x08, adds 8 << 28 = 2^31 and leaves the int32 range; the last case has not ended after
  // five bytes.
  for (const Case& c : sizes) {
    // The zero padding lets a decoder look past the encoded bytes without leaving the buffer. It
    // also ends a varint whose own bytes do not, so a rejection must come from the length rule.
    std::string buf = c.bytes + std::string(16, '\0');
    const char* p = buf.data();
    const int32_t v = ReadSize(&p);
    EXPECT_EQ(p != nullptr, c.ok) << ::testing::PrintToString(c.bytes);
    if (c.ok) {
      EXPECT_EQ(static_cast<uint64_t>(v), c.value);
    }
  }
  // Varints of 64 bits.
  const std::vector<Case> varints = {
      {Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}), true, ~uint64_t{0}},
      {Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x81}), false, 0},
      {Bytes({0x96, 0x01}), true, 150},
      {Bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}), true, 0},
  };
  // Nine bytes carry 63 bits and the tenth carries the last one, so all ones ends in 0x01. With
  // 0x81 the tenth byte asks for an eleventh, which fails. A zero padded out to ten bytes is
  // longer than needed but still valid.
  for (const Case& c : varints) {
    std::string buf = c.bytes + std::string(16, '\0');
    uint64_t v = 0;
    const char* p = VarintParse(buf.data(), &v);
    EXPECT_EQ(p != nullptr, c.ok) << ::testing::PrintToString(c.bytes);
    if (c.ok) {
      EXPECT_EQ(v, c.value);
      // The pointer has to stop right behind the encoding, even when that encoding is longer than
      // the value needs.
      EXPECT_EQ(p, buf.data() + c.bytes.size());
    }
  }
  // Tags.
  {
    // The sixth byte makes this tag too long, although it would be a valid varint. The five bytes
    // of the next input give 0x78 plus ones up to bit 31, which is 0xFFFFFFF8.
    std::string buf = Bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x01}) + std::string(16, '\0');
    uint32_t tag;
    EXPECT_EQ(ReadTag(buf.data(), &tag), nullptr);
    buf = Bytes({0xF8, 0xFF, 0xFF, 0xFF, 0x0F}) + std::string(16, '\0');
    ASSERT_NE(ReadTag(buf.data(), &tag), nullptr);
    EXPECT_EQ(tag, 0xFFFFFFF8u);
  }
  // A 32-bit varint checks the high bits only for termination.
  {
    // A negative int32 is sent sign-extended to 64 bits, so -1 arrives as these ten bytes. A
    // 32-bit decoder has to consume them all and keep the low half instead of failing.
    std::string buf =
        Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}) + std::string(16, '\0');
    uint32_t v;
    ASSERT_NE(VarintParse(buf.data(), &v), nullptr);
    EXPECT_EQ(v, 0xFFFFFFFFu);
  }
}

// The flat parse sets the standard: with every field unknown, the kept bytes must equal the input.
// Each chunking then has to reproduce the same bytes, wherever tags, lengths and payloads are
// split.
TEST(ParseContextTest, EveryChunkingGivesTheSameFields) {
  const Sample sample = MakeSample();
  UnknownOnlyMessage flat;
  ASSERT_TRUE(flat.ParseFromString(sample.bytes));
  EXPECT_EQ(flat.unknown(), sample.bytes);

  // The fixed seed makes the same 200 random lists come up on each run, so a failure can be
  // repeated.
  std::mt19937 rng(42);
  std::vector<std::vector<int>> chunkings;
  for (int n = 1; n <= 40; ++n) chunkings.push_back({n});
  for (int i = 0; i < 200; ++i) chunkings.push_back(RandomChunks(&rng, sample.bytes.size()));
  for (const auto& sizes : chunkings) {
    ChunkedInputStream input(sample.bytes, sizes);
    UnknownOnlyMessage msg;
    ASSERT_TRUE(msg.ParseFromZeroCopyStream(&input)) << sizes[0];
    EXPECT_EQ(msg.unknown(), sample.bytes) << sizes[0];
  }
}

// Cuts the sample at each offset from 0 to its full size. A prefix must parse exactly when the cut
// falls between two top-level fields.
TEST(ParseContextTest, TruncationFailsExceptAtFieldBoundaries) {
  const Sample sample = MakeSample();
  // Cuts and boundaries both ascend, so this index only moves forward. It cannot run off the end,
  // because the last boundary is the size of the whole sample.
  size_t next_boundary = 0;
  for (size_t cut = 0; cut <= sample.bytes.size(); ++cut) {
    while (sample.boundaries[next_boundary] < cut) ++next_boundary;
    // Cuts 1 and 2 look ahead to boundary 3 and must fail; cut 3 matches it and must parse.
    const bool boundary = sample.boundaries[next_boundary] == cut;
    const std::string prefix = sample.bytes.substr(0, cut);
    // An exact-size heap copy, so reading past it is caught.
    std::unique_ptr<char[]> copy(new char[cut == 0 ? 1 : cut]);
    std::copy(prefix.begin(), prefix.end(), copy.get());
    UnknownOnlyMessage msg;
    EXPECT_EQ(msg.ParseFromArray(copy.get(), static_cast<int>(cut)), boundary) << cut;
    // Stream parses run for the first 64 cuts and then for every seventh, since each goes over the
    // whole prefix again in small chunks. Block sizes 1 and 5 are below the 16 bytes of the patch
    // buffer, and 17 is just above.
    if (cut % 7 == 0 || cut < 64) {
      for (int block : {1, 5, 17}) {
        ChunkedInputStream input(prefix, {block});
        UnknownOnlyMessage chunked;
        EXPECT_EQ(chunked.ParseFromZeroCopyStream(&input), boundary) << cut << "/" << block;
      }
    }
  }
}

// Runs one parser with two sinks over the same input. The re-encoding sink builds the expected
// bytes, and the sink under test has to agree with it.
TEST(ParseContextTest, UnknownBytesAreTheReencodedFieldsOverEveryChunking) {
  std::mt19937 rng(23);
  for (int round = 0; round < 300; ++round) {
    // The remainder of round by 3 picks the treatment: 0 leaves the input whole, 1 shortens it and
    // 2 flips a bit.
    std::string input = RandomUnknownFields(&rng, 1 + static_cast<int>(rng() % 60));
    // Some inputs are damaged: cut short, or a byte changed.
    if (round % 3 == 1) input.resize(rng() % (input.size() + 1));
    // Bit 0x80 marks continuation in a varint, so flipping it can join two values or split one.
    // The check for empty input avoids a modulo by zero.
    if (round % 3 == 2 && !input.empty()) input[rng() % input.size()] ^= 0x80;
    // Block 0 means flat input; the others are chunk sizes for a stream.
    for (int block : {0, 1, 3, 16, 17, 40, 4096}) {
      std::string want;
      bool want_ok;
      {
        ContextOver c(input, block);
        ReencodingSink sink(&want);
        const char* end = WireFormatParser(sink, c.ptr, c.ctx());
        want_ok = end != nullptr && c.ctx()->EndedAtEndOfStream();
      }
      std::string got;
      bool got_ok;
      {
        ContextOver c(input, block);
        UnknownFieldLiteSink sink(&got);
        const char* end = WireFormatParser(sink, c.ptr, c.ctx());
        got_ok = end != nullptr && c.ctx()->EndedAtEndOfStream();
      }
      ASSERT_EQ(got_ok, want_ok) << round << "/" << block;
      // The bytes are compared even when both parses fail, so the two sinks must also agree on
      // what was stored before the error.
      ASSERT_EQ(got, want) << round << "/" << block;
    }
  }
}

TEST(ParseContextTest, VarintsDecodeByTheTenByteRule) {
  // Any bytes: the low 64 bits, a tenth byte adding only its bit 0, and a
  // tenth byte with its high bit set failing.
  std::mt19937_64 rng(8);
  for (int round = 0; round < 100000; ++round) {
    char bytes[16];
    // The first continued bytes, 0 to 10 of them, get their high bit set, which spreads the
    // encoded lengths evenly where purely random bytes would mostly end early. With 10 the varint
    // cannot end in time and must be rejected.
    const int continued = static_cast<int>(rng() % 11);
    for (int i = 0; i < 16; ++i) {
      uint8_t b = static_cast<uint8_t>(rng());
      if (i < continued) b |= 0x80;
      // Half the time the next byte is made to end the varint; otherwise its random high bit
      // stands.
      if (i == continued && rng() % 2) b &= 0x7f;
      bytes[i] = static_cast<char>(b);
    }
    const char* want_end = nullptr;
    uint64_t want = 0;
    // A plain reference decoder. If none of the ten bytes has a clear high bit, want_end stays
    // null and failure is expected.
    for (int i = 0; i < 10; ++i) {
      const uint64_t b = static_cast<uint8_t>(bytes[i]);
      // The unsigned shift by 63 keeps only bit 0 of the tenth byte, so 0x03 there adds the same
      // as 0x01.
      want |= i < 9 ? (b & 0x7f) << (7 * i) : b << 63;
      if (b < 0x80) {
        want_end = bytes + i + 1;
        break;
      }
    }
    uint64_t got64 = 0;
    uint32_t got32 = 0;
    const char* end64 = VarintParse(bytes, &got64);
    const char* end32 = VarintParse(bytes, &got32);
    ASSERT_EQ(end64, want_end) << round;
    // The 32-bit overload has to stop at the same byte as the 64-bit one, or the next field would
    // be read from the wrong place.
    ASSERT_EQ(end32, want_end) << round;
    if (want_end != nullptr) {
      ASSERT_EQ(got64, want) << round;
      ASSERT_EQ(got32, static_cast<uint32_t>(want)) << round;
    }
  }
}

TEST(ParseContextTest, PatchBufferHoldsSmallInputAndLargerIsReadInPlace) {
  // The byte values do not matter, as nothing is parsed here. Only the start pointer set by the
  // constructor shows whether the input was copied.
  const std::string sixteen(16, '\x08');
  const std::string seventeen(17, '\x08');
  const char* start;
  {
    ParseContext ctx(100, false, &start, std::string_view(sixteen));
    EXPECT_NE(start, sixteen.data());
  }
  {
    ParseContext ctx(100, false, &start, std::string_view(seventeen));
    EXPECT_EQ(start, seventeen.data());
  }
  {
    // Aliasing maps positions in the patch buffer back to the caller's bytes.
    ParseContext ctx(100, true, &start, std::string_view(sixteen));
    // Offset 3 in the copy must map to offset 3 of the caller's string, so that aliased data
    // points at memory that outlives the context.
    EXPECT_EQ(ctx.AliasedPointer(start + 3), sixteen.data() + 3);
  }
}

// A message whose field 1 holds a nested message of the same class, parsed
// through ParseMessage; everything else is skipped.
class Nested {
 public:
  // Reads fields until the context says the current limit or input is done. Null means malformed
  // input, and each callee's null is passed straight up. Field 1 goes back through ParseMessage,
  // which enters this method again one level deeper.
  const char* _InternalParse(const char* ptr, ParseContext* ctx) {
    while (!ctx->Done(&ptr)) {
      uint32_t tag;
      ptr = ReadTag(ptr, &tag);
      if (ptr == nullptr) return nullptr;
      if (tag == 0 || (tag & 7) == 4) {
        // Recording the tag lets the caller tell this stop from one at the limit. Without it a
        // stray end-group tag could pass for a proper end.
        ctx->SetLastTag(tag);
        return ptr;
      }
      if (tag == ((1 << 3) | 2)) {
        // A second field 1 replaces the earlier child; the two are not merged.
        child = std::make_unique<Nested>();
        ptr = ctx->ParseMessage(child.get(), ptr);
      } else {
        // The null string means the skipped field is stored nowhere. The cast gives the null
        // pointer its type.
        ptr = UnknownFieldParse(tag, static_cast<std::string*>(nullptr), ptr, ctx);
      }
      if (ptr == nullptr) return nullptr;
    }
    return ptr;
  }
  int Depth() const { return child == nullptr ? 0 : 1 + child->Depth(); }
  std::unique_ptr<Nested> child;
};

// Builds from the inside out, because each length prefix needs the finished size of what it wraps.
// Level 0 is 10 01, and level 1 is 0A 02 10 01.
std::string NestedBytes(int levels) {
  std::string inner = Tag(2, 0) + Varint(1);
  for (int i = 0; i < levels; ++i) inner = Tag(1, 2) + Varint(inner.size()) + inner;
  return inner;
}

bool ParseNested(const std::string& bytes, Nested* out, int depth = 100) {
  const char* ptr;
  ParseContext ctx(depth, false, &ptr, std::string_view(bytes));
  ptr = out->_InternalParse(ptr, &ctx);
  // Both tests are needed: the pointer is also non-null after a stop at a zero or end-group tag.
  return ptr != nullptr && ctx.EndedAtLimit();
}

TEST(ParseContextTest, DepthBudgetBoundsNestedMessagesAndGroups) {
  Nested ok;
  // The budget of 100 is used up exactly by 100 nested messages, and one more level must fail. The
  // groups below meet the same bound through ParseFromString.
  EXPECT_TRUE(ParseNested(NestedBytes(100), &ok));
  EXPECT_EQ(ok.Depth(), 100);
  Nested too_deep;
  EXPECT_FALSE(ParseNested(NestedBytes(101), &too_deep));

  // Opens all groups before closing any, so levels is also the greatest depth. Using one field
  // number lets each end tag match whichever group is innermost.
  auto groups = [](int levels) {
    std::string s;
    for (int i = 0; i < levels; ++i) s += Tag(3, 3);
    for (int i = 0; i < levels; ++i) s += Tag(3, 4);
    return s;
  };
  UnknownOnlyMessage msg;
  EXPECT_TRUE(msg.ParseFromString(groups(100)));
  EXPECT_EQ(msg.unknown(), groups(100));
  EXPECT_FALSE(msg.ParseFromString(groups(101)));
  // Deep input does not recurse without bound.
  EXPECT_FALSE(msg.ParseFromString(groups(100000)));
}

TEST(ParseContextTest, NestedLengthsAndGroupEndsMustMatch) {
  Nested n;
  // A nested length beyond the input.
  EXPECT_FALSE(ParseNested(Tag(1, 2) + Varint(50) + Tag(2, 0) + Varint(1), &n));
  // A nested message ending in an end-group tag.
  EXPECT_FALSE(ParseNested(Tag(1, 2) + Varint(1) + Tag(1, 4), &n));
  UnknownOnlyMessage msg;
  // In turn: a group closed by another number, a group never closed, field number 0, and the wire
  // types 6 and 7, which the format does not define.
  EXPECT_FALSE(msg.ParseFromString(Tag(3, 3) + Tag(4, 4)));
  EXPECT_FALSE(msg.ParseFromString(Tag(3, 3) + Tag(1, 0) + Varint(1)));
  EXPECT_FALSE(msg.ParseFromString(Tag(0, 0) + Varint(1)));
  EXPECT_FALSE(msg.ParseFromString(Tag(1, 6)));
  EXPECT_FALSE(msg.ParseFromString(Tag(1, 7)));
  // A top-level end-group or zero tag in flat input.
  EXPECT_FALSE(msg.ParseFromString(Tag(1, 0) + Varint(1) + Tag(3, 4)));
  EXPECT_FALSE(msg.ParseFromString(Tag(1, 0) + Varint(1) + std::string(1, '\0')));
}

TEST(ParseContextTest, PackedFixedRunsMustBeWholeElements) {
  // Puts the length in front of the payload, as the packed parser reads that prefix itself. No
  // field tag is written, because the parser is called as if the tag had just been consumed.
  auto parse = [](const std::string& payload, RepeatedField<uint32_t>* out,
                  std::vector<int> chunks) {
    const std::string bytes = Varint(payload.size()) + payload;
    ChunkedInputStream input(bytes, std::move(chunks));
    const char* ptr;
    ParseContext ctx(100, false, &ptr, &input);
    // The first done test pulls in the first bytes.
    if (ctx.Done(&ptr)) return ptr != nullptr && payload.empty();
    ptr = PackedFixed32Parser(out, ptr, &ctx);
    return ptr != nullptr;
  };
  RepeatedField<uint32_t> out;
  // Six bytes are one element and two left over; three bytes are less than one element. Both must
  // fail, whatever was already added to out.
  EXPECT_FALSE(parse(std::string(6, '\x01'), &out, {100}));
  EXPECT_FALSE(parse(std::string(3, '\x01'), &out, {100}));
  std::string values;
  for (uint32_t i = 0; i < 300; ++i) values.append(reinterpret_cast<const char*>(&i), 4);
  // Block sizes such as 3 and 17 are no multiple of 4, so single elements get split between
  // chunks. The largest holds the 1200-byte run and its prefix at once.
  for (int block : {1, 3, 16, 17, 100, 2000}) {
    RepeatedField<uint32_t> got;
    ASSERT_TRUE(parse(values, &got, {block})) << block;
    ASSERT_EQ(got.size(), 300);
    for (int i = 0; i < 300; ++i) EXPECT_EQ(got.Get(i), static_cast<uint32_t>(i));
  }
  // Flat input too, including the empty run.
  for (const std::string& payload : {std::string(), std::string(6, '\x01'), values}) {
    const std::string bytes = Varint(payload.size()) + payload;
    const char* ptr;
    ParseContext ctx(100, false, &ptr, std::string_view(bytes));
    RepeatedField<uint32_t> got;
    ptr = PackedFixed32Parser(&got, ptr, &ctx);
    EXPECT_EQ(ptr != nullptr, payload.size() % 4 == 0);
    if (ptr != nullptr) {
      EXPECT_EQ(got.size(), static_cast<int>(payload.size() / 4));
    }
  }
}

TEST(ParseContextTest, PackedVarintsEndExactlyAtTheirLength) {
  std::string payload;
  std::vector<int64_t> expected;
  for (int i = 0; i < 500; ++i) {
    // Multiples of 3 above 0 turn negative and take ten bytes. The others are shifted by up to 49
    // bits for a mix of lengths; the largest stays below 2^58, so nothing overflows.
    const int64_t v = (i % 3 == 0) ? -i : int64_t{i} << (i % 50);
    expected.push_back(v);
    payload += Varint(static_cast<uint64_t>(v));
  }
  for (int block : {1, 2, 9, 16, 17, 33, 10000}) {
    const std::string bytes = Varint(payload.size()) + payload;
    ChunkedInputStream input(bytes, {block});
    const char* ptr;
    ParseContext ctx(100, false, &ptr, &input);
    ASSERT_FALSE(ctx.Done(&ptr));
    RepeatedField<int64_t> got;
    ptr = PackedInt64Parser(&got, ptr, &ctx);
    ASSERT_NE(ptr, nullptr) << block;
    ASSERT_EQ(got.size(), static_cast<int>(expected.size()));
    for (size_t i = 0; i < expected.size(); ++i)
      EXPECT_EQ(got.Get(static_cast<int>(i)), expected[i]);
  }
  // The last varint ends one byte past the length.
  for (int block : {1, 4, 100}) {
    // The length 2 covers 01 and AC, the first byte of 300, whose second byte, 02, lies outside.
    // The zeros behind it keep the input going, so the failure has to come from the length and not
    // from the end of the data.
    ChunkedInputStream input(Varint(2) + Varint(1) + Varint(300) + std::string(20, '\0'), {block});
    const char* ptr;
    ParseContext ctx(100, false, &ptr, &input);
    ASSERT_FALSE(ctx.Done(&ptr));
    RepeatedField<int64_t> got;
    EXPECT_EQ(PackedInt64Parser(&got, ptr, &ctx), nullptr) << block;
  }
  // Zigzag and bool conversions.
  {
    const std::string bytes = Varint(4) + Varint(1) + Varint(2) + Varint(3) + Varint(0);
    const char* ptr;
    ParseContext ctx(100, false, &ptr, std::string_view(bytes));
    RepeatedField<int32_t> got;
    ASSERT_NE(PackedSInt32Parser(&got, ptr, &ctx), nullptr);
    // Zigzag maps an even n to n / 2 and an odd n to -(n + 1) / 2, so 1, 2, 3, 0 decode to -1, 1,
    // -2, 0.
    EXPECT_EQ(std::vector<int32_t>(got.begin(), got.end()), (std::vector<int32_t>{-1, 1, -2, 0}));
  }
}

TEST(ParseContextTest, HugeLengthsFailWithoutAllocatingForThem) {
  // The prefix claims the largest length ReadSize accepts, while only 40 bytes follow.
  const std::string bytes = Tag(1, 2) + Varint(2147483631) + std::string(40, 'x');
  for (int block : {0, 8, 64}) {
    mv_testing::AllocationCounter counter;
    UnknownOnlyMessage msg;
    bool ok;
    if (block == 0) {
      ok = msg.ParseFromString(bytes);
    } else {
      ChunkedInputStream input(bytes, {block});
      ok = msg.ParseFromZeroCopyStream(&input);
    }
    EXPECT_FALSE(ok);
    // Flat input knows its end; a stream reserves at most the cap ahead.
    EXPECT_LT(counter.bytes(), block == 0 ? (1 << 20) : (50000000 + (1 << 20))) << block;
  }
  // A length beyond a pushed limit reserves nothing.
  {
    const std::string big = Tag(1, 2) + Varint(300000000) + std::string(40, 'x');
    const char* ptr;
    ChunkedInputStream input(big, {10});
    ParseContext ctx(100, false, &ptr, &input);
    ASSERT_FALSE(ctx.Done(&ptr));
    // The limit is 46 bytes: one for the tag, five for the length and 40 of payload. The old limit
    // is not restored, since the context is dropped after the failure.
    const int old = ctx.PushLimit(ptr, static_cast<int>(big.size()));
    (void)old;
    std::string unknown;
    // Counting starts after the stream and context are set up, so their own allocations stay out
    // of the total.
    mv_testing::AllocationCounter counter;
    uint32_t tag;
    ptr = ReadTag(ptr, &tag);
    EXPECT_EQ(UnknownFieldParse(tag, &unknown, ptr, &ctx), nullptr);
    EXPECT_LT(counter.bytes(), 1 << 20);
  }
}

TEST(ParseContextTest, ZeroTagInsideTheSlopRegionPullsNoFurtherChunkWhenTracked) {
  // A 20-byte first chunk whose message ends with a zero tag at offset 10,
  // inside the last 16 bytes of the chunk.
  std::string first = Tag(1, 0) + Varint(1);
  // Nine bytes come before the zero, two from the first field and seven from the second, so the
  // message is over after ten. The 0x7f filler behind it must not be parsed.
  first += Tag(2, 2) + Varint(5) + "abcde";
  first.push_back('\0');
  first.resize(20, '\x7f');
  const std::string bytes = first + std::string(40, '\x01');
  for (bool track : {true, false}) {
    ChunkedInputStream input(bytes, {20});
    const char* ptr;
    ParseContext ctx(100, false, &ptr, &input);
    if (track) ctx.TrackCorrectEnding();
    std::string unknown;
    UnknownFieldLiteSink sink(&unknown);
    ptr = WireFormatParser(sink, ptr, &ctx);
    ASSERT_NE(ptr, nullptr);
    // LastTag reports a stop at a zero tag as all ones, not as 0.
    EXPECT_EQ(ctx.LastTag(), 0xFFFFFFFFu);
    // With tracking on, the parser must finish on the first chunk alone, so that the stream is not
    // moved past data belonging to whoever reads next. Without it the second chunk is fetched
    // although the message has ended.
    EXPECT_EQ(input.next_calls(), track ? 1 : 2);
  }
}

class StringSink : public strings::ByteSink {
 public:
  void Append(const char* bytes, size_t n) override { out.append(bytes, n); }
  std::string out;
};

TEST(ParseContextTest, CordsStringPiecesAndByteSinksReadAcrossChunks) {
  for (size_t len : {0u, 5u, 16u, 40u, 511u, 512u, 3000u}) {
    const std::string payload(len, 'q');
    // A field behind the payload shows that ReadCord returns the exact position after its bytes;
    // one byte too few or too many would spoil the tail.
    const std::string tail = Tag(9, 0) + Varint(9);
    const std::string bytes = Varint(len) + payload + tail;
    for (int block : {0, 1, 7, 16, 17, 600, 100000}) {
      ContextOver over(bytes, block);
      auto* ctx = over.ctx();
      const char*& ptr = over.ptr;
      // Flat input is ready to read at once, so Done is skipped for block 0. A stream must call
      // it, and it must not report the end, as the length prefix is still to come.
      ASSERT_TRUE(block == 0 || !ctx->Done(&ptr));
      const int size = ReadSize(&ptr);
      ASSERT_NE(ptr, nullptr);
      keel::Cord cord;
      ptr = ctx->ReadCord(ptr, size, &cord);
      ASSERT_NE(ptr, nullptr) << len << "/" << block;
      EXPECT_EQ(std::string(cord), payload) << len << "/" << block;
      // The parse goes on behind the cord.
      std::string unknown;
      UnknownFieldLiteSink sink(&unknown);
      ptr = WireFormatParser(sink, ptr, ctx);
      ASSERT_NE(ptr, nullptr) << len << "/" << block;
      EXPECT_EQ(unknown, tail);
    }
  }
  // String pieces.
  {
    const std::string payload(1000, 'p');
    const std::string bytes = Varint(payload.size()) + payload;
    ChunkedInputStream input(bytes, {13});
    const char* ptr;
    ParseContext ctx(100, false, &ptr, &input);
    ASSERT_FALSE(ctx.Done(&ptr));
    const int size = ReadSize(&ptr);
    StringPieceField field;
    ptr = ctx.ReadStringPiece(ptr, size, &field);
    ASSERT_NE(ptr, nullptr);
    EXPECT_EQ(field.Get(), payload);
  }
  // The rest of a limit into a byte sink.
  for (size_t len : {3u, 40u, 700u, 5000u}) {
    const std::string payload(len, 'r');
    const std::string bytes = Tag(1, 2) + Varint(len) + payload + Tag(2, 0) + Varint(2);
    for (int block : {0, 5, 16, 1000, 100000}) {
      ContextOver over(bytes, block);
      auto* ctx = over.ctx();
      const char*& ptr = over.ptr;
      ASSERT_TRUE(block == 0 || !ctx->Done(&ptr));
      uint32_t tag;
      ptr = ReadTag(ptr, &tag);
      const int size = ReadSize(&ptr);
      // Keep the returned value: PopLimit needs it to put the outer limit back.
      const int old = ctx->PushLimit(ptr, size);
      StringSink sink;
      ptr = ctx->ReadRestToByteSink(ptr, &sink);
      ASSERT_NE(ptr, nullptr) << len << "/" << block;
      EXPECT_EQ(sink.out, payload) << len << "/" << block;
      // The pop has to come before field 2 is parsed, since that field lies outside the inner
      // limit.
      ASSERT_TRUE(ctx->PopLimit(old));
      std::string unknown;
      UnknownFieldLiteSink rest(&unknown);
      ptr = WireFormatParser(rest, ptr, ctx);
      ASSERT_NE(ptr, nullptr) << len << "/" << block;
      EXPECT_EQ(unknown, Tag(2, 0) + Varint(2)) << len << "/" << block;
    }
  }
}

TEST(ParseContextTest, SkippedFieldsAreNotKept) {
  const Sample sample = MakeSample();
  for (int block : {0, 3, 64}) {
    ContextOver over(sample.bytes, block);
    auto* ctx = over.ctx();
    const char*& ptr = over.ptr;
    // A null string makes the sink drop what it is given, while the parser still walks and checks
    // each field.
    UnknownFieldLiteSink sink(nullptr);
    ptr = WireFormatParser(sink, ptr, ctx);
    ASSERT_NE(ptr, nullptr) << block;
    // Flat input finishes at its limit and a stream at the end of its data, so each needs its own
    // question.
    EXPECT_TRUE(block == 0 ? ctx->EndedAtLimit() : ctx->EndedAtEndOfStream());
  }
}

}  // namespace
}  // namespace internal
}  // namespace tessera
