/*
 * Feeds hand-written wire bytes to the verifiers and checks three outcomes: success at the end of
 * the input, the non-canonical flag and the missing-required flag. Verify builds a new context for
 * each run, so no flag carries over between cases. Members gives the verifiers one call shape, and
 * the tests that loop over it work out the expected result from the member's name. The other tests
 * bind their own parameters. The MessageSet test also installs a registry lookup, which outlives
 * the call and is replaced at the test's end.
 */
#include "tessera/wire/wire_format_verify.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tessera/wire/lite_fixture_for_testing.h"

namespace tessera {
namespace internal {
namespace {

// Takes ints because a value such as 0xC0 in a braced list of char would be a narrowing error
// where char is signed. Appending byte by byte keeps zero bytes, which building from a C string
// would cut off.
std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// The flags are separate from ok because they combine with it differently: a missing required
// field leaves ok true, while a non-canonical encoding also makes the run fail.
struct Result {
  bool ok;
  bool non_canonical;
  bool missing_required;
};

using Verifier = std::function<const char*(const char*, ParseContext*)>;

// Runs `verify` over `bytes` as one message, flat (block 0) or chunked.
Result Verify(const std::string& bytes, const Verifier& verify, int block = 0) {
  testing::ContextOver over(bytes, block);
  auto* ctx = over.ctx();
  const char*& ptr = over.ptr;
  ptr = verify(ptr, ctx);
  // A non-null pointer is not enough for success: the context must also report that the walk
  // stopped at a limit or at the end of the stream.
  const bool ended = ctx->EndedAtLimit() || ctx->EndedAtEndOfStream();
  return {ptr != nullptr && ended, ctx->non_canonical(), ctx->missing_required_fields()};
}

// Bit 1 selects field 1 and leaves field 2 out; the int32 test depends on that difference.
const uint64_t kField1Int32 = uint64_t{1} << 1;
// 0x08 is field 1 as a varint and 0x12 is field 2 length-delimited, (2 << 3) | 2. Keep the tags
// ascending, with a bit in the mask below for each field.
const uint32_t kRequiredTags[] = {0x08, 0x12};
const EagerVerifyRequired kRequired = {(uint64_t{1} << 1) | (uint64_t{1} << 2), kRequiredTags, 2};

LazyEagerVerifyFnType NoExtensions(const MessageLite*, int) { return nullptr; }

// Every member, by name, with the parameters the cases below need.
std::vector<std::pair<const char*, Verifier>> Members() {
  // Static, because the returned functions use these objects after Members has returned. The tag
  // 0x1A is field 3, length-delimited.
  static const EagerVerifyPair kPair = {0x1A, &EagerVerifyMessage};
  static const EagerVerifyExtensionRange kRange = {1000, 2000};
  static const EagerVerifyExtensionRanges kRanges = {&kRange, 1, nullptr};
  // Captured by value below; the copy stays usable because it points to the static pair.
  const EagerVerifyPairSpan span = {&kPair, 1};
  return {
      {"SkipAll", &EagerVerifySkipAllFields},
      {"SkipAllNested", &EagerVerifySkipAllFieldsNested},
      {"Group",
       [](const char* p, ParseContext* c) { return EagerVerifyGroup(p, c, kField1Int32); }},
      {"A", [](const char* p, ParseContext* c) { return EagerVerifyWithTableA(p, c, kPair); }},
      {"B", [](const char* p, ParseContext* c) { return EagerVerifyWithTableB(p, c, kPair); }},
      {"C", [](const char* p,
               ParseContext* c) { return EagerVerifyWithTableC(p, c, kPair, kField1Int32); }},
      {"D", [span](const char* p, ParseContext* c) { return EagerVerifyWithTableD(p, c, span); }},
      {"E", [span](const char* p, ParseContext* c) { return EagerVerifyWithTableE(p, c, span); }},
      {"F", [span](const char* p,
                   ParseContext* c) { return EagerVerifyWithTableF(p, c, span, kField1Int32); }},
      {"G", [span](const char* p,
                   ParseContext* c) { return EagerVerifyWithTableG(p, c, span, kRanges); }},
      {"H",
       [span](const char* p, ParseContext* c) {
         return EagerVerifyWithTableH(p, c, span, kRanges, kField1Int32);
       }},
      {"I", [](const char* p, ParseContext* c) { return EagerVerifyWithTableI(p, c, kRanges); }},
      {"J", [](const char* p, ParseContext* c) { return EagerVerifyWithTableJ(p, c, kRequired); }},
      {"MessageSet",
       [](const char* p, ParseContext* c) { return EagerVerifyMessageSet(p, c, nullptr); }},
  };
}

TEST(EagerVerifyTest, OverlongTagsAreNonCanonicalWhereTheTagIsNotDecoded) {
  // 88 00: field 1 varint with a redundant tag byte; 89 00: field 1 fixed64.
  const std::string varint = B({0x88, 0x00, 0x01});
  const std::string fixed = B({0x89, 0x00, 1, 2, 3, 4, 5, 6, 7, 8});
  // Decodes to 0x0D, field 1 as fixed32, with the tag stretched to five bytes.
  const std::string five = B({0x8D, 0x80, 0x80, 0x80, 0x00, 1, 2, 3, 4});
  for (const auto& [name, verify] : Members()) {
    const std::string n = name;
    // Members with an int32 mask accept the overlong varint tag but still reject the overlong
    // fixed-width ones.
    const bool has_mask = n == "Group" || n == "C" || n == "F" || n == "H";
    const bool decodes_all = n == "J" || n == "MessageSet";
    const Result v = Verify(varint, verify);
    EXPECT_EQ(v.ok, has_mask || decodes_all) << n;
    EXPECT_EQ(v.non_canonical, !(has_mask || decodes_all)) << n;
    const Result f = Verify(fixed, verify);
    EXPECT_EQ(f.ok, decodes_all) << n;
    EXPECT_EQ(f.non_canonical, !decodes_all) << n;
    EXPECT_EQ(Verify(five, verify).ok, decodes_all) << n;
  }
}

TEST(EagerVerifyTest, FiveByteNegativeInt32IsNonCanonicalInSelectedFields) {
  // The five bytes carry 4 * 7 + 4 = 32 one bits, which is -1 cut to 32 bits.
  const std::string field1 = B({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F});
  const std::string field2 = B({0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F});
  for (const auto& [name, verify] : Members()) {
    const std::string n = name;
    // These members apply the int32 rule to field 2 as well, while the masked ones apply it to
    // field 1 only. The rest accept both inputs.
    const bool all = n == "SkipAllNested" || n == "B" || n == "E" || n == "MessageSet";
    const bool mask = n == "Group" || n == "C" || n == "F" || n == "H";
    const Result r1 = Verify(field1, verify);
    EXPECT_EQ(r1.ok, !(all || mask)) << n;
    EXPECT_EQ(r1.non_canonical, all || mask) << n;
    EXPECT_EQ(Verify(field2, verify).ok, !all) << n;
  }
  // The ten-byte form is canonical everywhere.
  const std::string ten = B({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01});
  // Nine FF bytes and 01 give 9 * 7 + 1 = 64 one bits, the sign-extended -1.
  for (const auto& [name, verify] : Members()) EXPECT_TRUE(Verify(ten, verify).ok) << name;
}

TEST(EagerVerifyTest, MalformedFieldsAndGroupsFailEverywhere) {
  const std::vector<std::string> bad = {
      B({0x0B, 0x08, 0x01, 0x00}),  // group ends on a zero tag
      B({0x0B, 0x08, 0x01, 0x14}),  // group ends on another field's end tag
      B({0x0B, 0x08, 0x01}),        // group never ends
      B({0x0E, 0x00}),
      B({0x0F}),                                                              // wire types 6 and 7
      B({0x02, 0x00}),                                                        // field number 0
      B({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x81}),  // 11-byte varint
      B({0x12, 0x05, 'a'}),                     // truncated length-delimited
      B({0x80, 0x80, 0x80, 0x80, 0x80, 0x01}),  // six-byte tag
  };
  for (const std::string& bytes : bad) {
    for (const auto& [name, verify] : Members()) {
      EXPECT_FALSE(Verify(bytes, verify).ok) << name << " " << ::testing::PrintToString(bytes);
    }
  }
  // In order: field 1 varint 150, field 2 fixed64, field 3 fixed32, field 4 with two bytes, and
  // field 5 as a group holding field 1 = 7.
  const std::string good =
      B({0x08, 0x96, 0x01, 0x11, 1,    2,    3,   4,   5,    6,    7,    8,   0x1D,
         1,    2,    3,    4,    0x22, 0x02, 'h', 'i', 0x2B, 0x08, 0x07, 0x2C});
  for (const auto& [name, verify] : Members()) {
    // Blocks of 1 and 3 bytes split the fixed-width values across chunks, so the verifiers must
    // also carry on over a boundary.
    for (int block : {0, 1, 3, 16}) EXPECT_TRUE(Verify(good, verify, block).ok) << name << block;
  }
}

TEST(EagerVerifyTest, VerifyPairsCheckNestedMessages) {
  static const EagerVerifyPair kPair = {0x1A, &EagerVerifyUtf8String};
  const Verifier verify = [](const char* p, ParseContext* c) {
    return EagerVerifyWithTableA(p, c, kPair);
  };
  EXPECT_TRUE(Verify(B({0x1A, 0x02, 'o', 'k'}), verify).ok);
  // C0 80 is an overlong form of the zero character and invalid UTF-8. The length is correct, so
  // only the pair's function can reject it.
  EXPECT_FALSE(Verify(B({0x1A, 0x02, 0xC0, 0x80}), verify).ok);
  // Other fields are only skipped.
  EXPECT_TRUE(Verify(B({0x22, 0x02, 0xC0, 0x80}), verify).ok);
  // A packed int32 run.
  static const EagerVerifyPair kPacked = {0x22, &EagerVerifyPackedInt32};
  const Verifier packed = [](const char* p, ParseContext* c) {
    return EagerVerifyWithTableA(p, c, kPacked);
  };
  // The three payload bytes hold two values, 1 and 150 (0x96 0x01 is 22 + 128).
  EXPECT_TRUE(Verify(B({0x22, 0x03, 0x01, 0x96, 0x01}), packed).ok);
  const Result r = Verify(B({0x22, 0x05, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}), packed);
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.non_canonical);
}

TEST(EagerVerifyTest, RequiredTrackingSetsTheFlagButSucceeds) {
  const Verifier verify = [](const char* p, ParseContext* c) {
    return EagerVerifyWithTableJ(p, c, kRequired);
  };
  // Field 2 has length zero here and still counts as present.
  Result r = Verify(B({0x08, 0x01, 0x12, 0x00}), verify);
  EXPECT_TRUE(r.ok);
  EXPECT_FALSE(r.missing_required);
  r = Verify(B({0x08, 0x01}), verify);
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.missing_required);
  // Field 2 with another wire type is not the required tag.
  r = Verify(B({0x08, 0x01, 0x10, 0x00}), verify);
  // 0x10 and 0x12 share field number 2 and so the same mask bit; only comparing the whole tag
  // tells them apart.
  EXPECT_TRUE(r.missing_required);
}

bool IsOneOrTwo(int value) { return value == 1 || value == 2; }

TEST(EagerVerifyTest, ParametersCombineRequiredFieldsWithPairsAndEnumChecks) {
  static const EagerVerifyPair kPair = {0x1A, &EagerVerifyUtf8String};
  static const EagerVerifyEnumCheck kCheck = {0x08, &IsOneOrTwo};
  // Field 1 is an int32 field, required and enum-checked at once; field 2 is only required, and
  // field 3 goes to the pair. The null pointer switches extension ranges off.
  static const EagerVerifyParameters kParameters = {&kPair,     1,       nullptr, kField1Int32,
                                                    &kRequired, &kCheck, 1};
  const Verifier verify = [](const char* p, ParseContext* c) {
    return EagerVerifyWithParameters(p, c, kParameters);
  };
  Result r = Verify(B({0x08, 0x02, 0x12, 0x00, 0x1A, 0x01, 'x'}), verify);
  EXPECT_TRUE(r.ok);
  EXPECT_FALSE(r.missing_required);
  // An enum value outside the enum leaves the required field missing.
  r = Verify(B({0x08, 0x03, 0x12, 0x00}), verify);
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.missing_required);
  // The pair still checks its field.
  EXPECT_FALSE(Verify(B({0x08, 0x01, 0x12, 0x00, 0x1A, 0x01, 0xFF}), verify).ok);
}

// The registry stand-in: type id 5 is verified as UTF-8 text.
LazyEagerVerifyFnType Finder(const MessageLite*, int number) {
  return number == 5 ? &EagerVerifyUtf8String : nullptr;
}

TEST(EagerVerifyTest, MessageSetItemsVerifyTheirMessageOnceTheTypeIdIsKnown) {
  // The checks below are EXPECT, not ASSERT, so a failed one does not return early and leave this
  // lookup installed for later tests.
  SetLazyEagerVerifyFnFinder(&Finder);
  const Verifier verify = [](const char* p, ParseContext* c) {
    return EagerVerifyMessageSet(p, c, nullptr);
  };
  const std::string good_text = B({0x1A, 0x02, 'o', 'k'});
  const std::string bad_text = B({0x1A, 0x02, 0xC0, 0x80});
  const std::string id5 = B({0x10, 0x05});
  const std::string id6 = B({0x10, 0x06});
  // 0x0B and 0x0C open and close the group of field 1, which makes up one item.
  auto item = [](const std::string& body) { return B({0x0B}) + body + B({0x0C}); };
  for (int block : {0, 1, 4}) {
    EXPECT_TRUE(Verify(item(id5 + good_text), verify, block).ok);
    EXPECT_FALSE(Verify(item(id5 + bad_text), verify, block).ok);
    // The message before its type id.
    EXPECT_TRUE(Verify(item(good_text + id5), verify, block).ok);
    // The type id comes last, so the message can be judged only after it has been passed; the bad
    // text must still fail the item.
    EXPECT_FALSE(Verify(item(bad_text + id5), verify, block).ok);
    // A type id without a verify function: the bytes are not checked.
    EXPECT_TRUE(Verify(item(id6 + bad_text), verify, block).ok);
    EXPECT_TRUE(Verify(item(bad_text + id6), verify, block).ok);
    // An item must end on its own end tag.
    EXPECT_FALSE(Verify(B({0x0B}) + id5 + good_text + B({0x14}), verify, block).ok);
    // The input ends while the item is still open.
    EXPECT_FALSE(Verify(B({0x0B}) + id5 + good_text, verify, block).ok);
    // A type id of more than five bytes.
    EXPECT_FALSE(Verify(item(B({0x10, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01})), verify, block).ok);
  }
  // Installs a lookup that finds nothing, so type id 5 no longer leads to the UTF-8 check.
  SetLazyEagerVerifyFnFinder(&NoExtensions);
}

}  // namespace
}  // namespace internal
}  // namespace tessera
