/*
 * Walks serialized message bytes and checks their form without building a message. The exported
 * table functions fill a VerifierParams and hand it to VerifyLoop, which steps from field to field
 * and passes nested payloads to verify functions found by tag or, for extensions, through the
 * registered finder. A null pointer means failure; the ParseContext also collects the
 * non-canonical and missing-required marks. A walk that meets a zero or end-group tag stores it as
 * the last tag and returns, leaving it to the caller to judge. Message sets have a loop of their
 * own, because a type id picks the verifier there.
 */
#include "tessera/wire/wire_format_verify.h"

#include <algorithm>
#include <atomic>
#include <string>

#include "keel/strings/bytestream.h"
#include "util/coding/utf8.h"

namespace tessera {
namespace internal {

namespace {

// Shared by all threads. While it is null, extension lookups find no function, so length-delimited
// extensions are skipped by their length and group extensions get the plain walk.
std::atomic<LazyEagerVerifyFnFinder> g_finder{nullptr};

// Says which varint fields are held to the int32 form: none, those whose bit is set in a mask, or
// all of them.
enum class Int32Rule { kNone, kMask, kAll };

// The defaults check wire structure alone. The pointers are borrowed and must stay valid until
// VerifyLoop returns.
struct VerifierParams {
  // Must be sorted by tag, compared as unsigned, because the lookup is a binary search.
  const EagerVerifyPair* pairs = nullptr;
  size_t num_pairs = 0;
  const EagerVerifyExtensionRanges* ranges = nullptr;
  Int32Rule int32_rule = Int32Rule::kNone;
  uint64_t int32_mask = 0;
  const EagerVerifyRequired* required = nullptr;
  // Must be sorted by tag as well.
  const EagerVerifyEnumCheck* enum_checks = nullptr;
  size_t num_enum_checks = 0;
};

const EagerVerifyEnumCheck* FindEnumCheck(const VerifierParams& p, uint32_t tag) {
  const EagerVerifyEnumCheck* end = p.enum_checks + p.num_enum_checks;
  const EagerVerifyEnumCheck* it =
      std::lower_bound(p.enum_checks, end, tag,
                       [](const EagerVerifyEnumCheck& check, uint32_t t) { return check.tag < t; });
  // lower_bound stops at the first tag not below the wanted one, which may be a different tag or
  // the end.
  return it != end && it->tag == tag ? it : nullptr;
}

bool IsInt32Field(const VerifierParams& p, uint32_t number) {
  switch (p.int32_rule) {
    case Int32Rule::kAll:
      return true;
    case Int32Rule::kMask:
      // Field 64 uses bit 0 and fields 1 to 63 use the bit of their own number. Without the range
      // test field 65 would fall on bit 1 and be taken for field 1.
      return number >= 1 && number <= 64 && ((p.int32_mask >> (number % 64)) & 1) != 0;
    case Int32Rule::kNone:
      return false;
  }
  return false;
}

// Steps over a tag of at most 5 bytes; with `test_overlong` a redundant
// last byte sets the non-canonical flag and fails.
const char* StepOverTag(const char* ptr, ParseContext* ctx, bool test_overlong) {
  for (int i = 0; i < 5; ++i) {
    const uint8_t byte = static_cast<uint8_t>(ptr[i]);
    if (byte < 128) {
      // A last byte of 0 adds nothing: 88 00 is the tag 08 in two bytes. Four bytes carry 28 bits,
      // so only the low four bits of the fifth still fit in a 32-bit tag, and it is redundant when
      // those are 0.
      if (test_overlong && i > 0 && (byte == 0 || (i == 4 && (byte & 0x0F) == 0))) {
        ctx->SetNonCanonical();
        return nullptr;
      }
      return ptr + i + 1;
    }
  }
  // Five bytes that all ask for another one cannot be a tag.
  return nullptr;
}

// Skips a varint of at most 10 bytes; with `int32_rule` a negative 32-bit
// value written in five bytes is non-canonical.
const char* SkipVarint(const char* ptr, ParseContext* ctx, bool int32_rule) {
  for (int i = 0; i < 10; ++i) {
    const uint8_t byte = static_cast<uint8_t>(ptr[i]);
    if (byte < 128) {
      // The fifth byte holds value bits 28 to 34. The test is true when bit 31 is set and bits 32
      // to 34 are clear, a negative int32 that was not sign-extended: -1 written as FF FF FF FF
      // 0F. The ten-byte form of -1 passes, as its fifth byte is FF and goes on.
      if (int32_rule && i == 4 && (byte & 0x78) == 0x08) {
        ctx->SetNonCanonical();
        return nullptr;
      }
      return ptr + i + 1;
    }
  }
  return nullptr;
}

// The verify function of a length-delimited or group field, or null.
LazyEagerVerifyFnType FindVerifyFn(const VerifierParams& p, uint32_t tag) {
  // Pairs come first, so a tag listed there wins over an extension range that covers the same
  // field number.
  if (p.num_pairs > 0) {
    const EagerVerifyPair* end = p.pairs + p.num_pairs;
    const EagerVerifyPair* it =
        std::lower_bound(p.pairs, end, tag, [](const EagerVerifyPair& pair, uint32_t t) {
          return static_cast<uint32_t>(pair.tag) < t;
        });
    if (it != end && static_cast<uint32_t>(it->tag) == tag) return it->verify;
  }
  if (p.ranges != nullptr) {
    const uint32_t number = tag >> 3;
    for (size_t i = 0; i < p.ranges->count; ++i) {
      // The end of a range is exclusive.
      if (number >= p.ranges->ranges[i].first && number < p.ranges->ranges[i].end) {
        return FindExtensionLazyEagerVerifyFn(p.ranges->extendee, static_cast<int>(number));
      }
    }
  }
  return nullptr;
}

// A length-delimited payload through `fn` within its pushed limit.
const char* VerifyLengthDelimited(const char* ptr, ParseContext* ctx, LazyEagerVerifyFnType fn) {
  int old;
  // Reads the length, narrows the limit to the payload and takes one level of depth; old keeps
  // what PopLimit needs to restore the outer limit.
  ptr = ctx->ReadSizeAndPushLimitAndDepth(ptr, &old);
  if (ptr == nullptr) return nullptr;
  ptr = fn(ptr, ctx);
  // The level is given back before the result is looked at, so success and failure leave the same
  // depth.
  ctx->set_depth(ctx->depth() + 1);
  // PopLimit stands first in the condition so that it runs even when fn has failed.
  if (!ctx->PopLimit(old) || ptr == nullptr) return nullptr;
  return ptr;
}

const char* SkipLengthDelimited(const char* ptr, ParseContext* ctx) {
  const int size = ReadSize(&ptr);
  if (ptr == nullptr) return nullptr;
  return ctx->Skip(ptr, size);
}

const char* VerifyGroupBody(const char* ptr, ParseContext* ctx, uint32_t start_tag,
                            LazyEagerVerifyFnType fn) {
  // fn returns at the end-group tag, which it has stored as the last tag; start_tag is passed
  // along so that the two can be matched.
  return ctx->ParseGroupInlined(ptr, start_tag, [ctx, fn](const char* p) { return fn(p, ctx); });
}

// Clears the bit of a required field once it is seen; the bits still set in *left are the fields
// not yet found.
void TrackRequired(const VerifierParams& p, uint32_t tag, uint64_t* left) {
  const uint32_t number = tag >> 3;
  if (number > 64 || ((*left >> (number % 64)) & 1) == 0) return;
  const uint32_t* end = p.required->tags + p.required->count;
  // The whole tag is compared, not just the number. If tag 8 (field 1, varint) is required, tag 10
  // (field 1, length-delimited) leaves bit 1 set. The tags must be sorted for this search.
  if (std::binary_search(p.required->tags, end, tag)) *left &= ~(uint64_t{1} << (number % 64));
}

const char* VerifyLoop(const char* ptr, ParseContext* ctx, const VerifierParams& p) {
  uint64_t required_left = p.required != nullptr ? p.required->mask : 0;
  // A missing required field marks the context but does not fail the walk; a null end is passed on
  // unmarked.
  auto finish = [&](const char* end) {
    if (end != nullptr && required_left != 0) ctx->SetMissingRequiredFields();
    return end;
  };
  // Only the required-tracking member decides by number for every field.
  const bool decode_all = p.required != nullptr;
  while (!ctx->Done(&ptr)) {
    const uint8_t first = static_cast<uint8_t>(*ptr);
    if (first == 0) {
      ctx->SetLastTag(0);
      return finish(ptr + 1);
    }
    // A single byte from 1 to 7 has field number 0. Longer encodings of such a tag are caught by
    // the tag < 8 test after ReadTag.
    if (first < 8) return nullptr;
    const uint32_t wire_type = first & 7;
    if (wire_type == 6 || wire_type == 7) return nullptr;
    uint32_t tag = first;
    // Decoding is skipped where nobody needs the field number. The variable tag then holds just
    // the first byte, which is wrong for fields above 15, so a new use of tag below must also be
    // added to this condition. Enum checks rely on decode_all, since they are set only together
    // with required fields.
    const bool decode_tag = decode_all || wire_type == 2 || wire_type == 3 || wire_type == 4 ||
                            (wire_type == 0 && p.int32_rule == Int32Rule::kMask);
    if (decode_tag) {
      ptr = ReadTag(ptr, &tag);
      if (ptr == nullptr || tag < 8) return nullptr;
    } else {
      ptr = StepOverTag(ptr, ctx, true);
      if (ptr == nullptr) return nullptr;
    }
    bool counts = true;
    switch (wire_type) {
      case 0: {
        const EagerVerifyEnumCheck* check = p.num_enum_checks > 0 ? FindEnumCheck(p, tag) : nullptr;
        if (check != nullptr) {
          uint64_t value;
          ptr = VarintParse(ptr, &value);
          // A value the enum does not know is still well-formed, but it does not count as the
          // field being present. The cast brings a sign-extended ten-byte value back to its 32-bit
          // number.
          counts = ptr != nullptr && check->is_valid(static_cast<int32_t>(value));
          break;
        }
        ptr = SkipVarint(ptr, ctx,
                         p.int32_rule == Int32Rule::kAll ||
                             (p.int32_rule == Int32Rule::kMask && IsInt32Field(p, tag >> 3)));
        break;
      }
      case 1:
        // Any eight bytes are a valid value, so there is nothing to check but the position.
        ptr += 8;
        break;
      case 5:
        ptr += 4;
        break;
      case 2: {
        const LazyEagerVerifyFnType fn = FindVerifyFn(p, tag);
        // Without a function the payload is opaque and its length is enough to pass it.
        ptr = fn != nullptr ? VerifyLengthDelimited(ptr, ctx, fn) : SkipLengthDelimited(ptr, ctx);
        break;
      }
      case 3: {
        LazyEagerVerifyFnType fn = FindVerifyFn(p, tag);
        // A group has no length, so its end can be found only by walking its fields. This fallback
        // applies no int32 rule, whatever the outer rule is.
        if (fn == nullptr) fn = &EagerVerifySkipAllFields;
        ptr = VerifyGroupBody(ptr, ctx, tag, fn);
        break;
      }
      case 4:
        ctx->SetLastTag(tag);
        return finish(ptr);
    }
    if (ptr == nullptr) return nullptr;
    // Reached after the value has been passed successfully, so a broken field does not count as
    // present.
    if (decode_all && counts) TrackRequired(p, tag, &required_left);
  }
  // Running out of input at the limit is a normal end too, and gets the same required-field test.
  return finish(ptr);
}

// Gathers the chunks of a payload in a string owned by the caller, which must outlive the sink.
class StringByteSink final : public strings::ByteSink {
 public:
  explicit StringByteSink(std::string* out) : out_(out) {}
  void Append(const char* bytes, size_t n) override { out_->append(bytes, n); }

 private:
  std::string* out_;
};

// Expects ptr to be past the length already and the limit to be set to the payload, as
// VerifyLengthDelimited does; an empty payload passes.
const char* VerifyPackedVarints(const char* ptr, ParseContext* ctx, bool int32_rule) {
  while (!ctx->Done(&ptr)) {
    ptr = SkipVarint(ptr, ctx, int32_rule);
    if (ptr == nullptr) return nullptr;
  }
  return ptr;
}

}  // namespace

// The release store pairs with the acquire load in the lookup, so a thread that sees the finder
// also sees what was set up before it. Passing null turns extension lookup off again.
void SetLazyEagerVerifyFnFinder(LazyEagerVerifyFnFinder finder) {
  g_finder.store(finder, std::memory_order_release);
}

LazyEagerVerifyFnType FindExtensionLazyEagerVerifyFn(const MessageLite* extendee, int number) {
  const LazyEagerVerifyFnFinder finder = g_finder.load(std::memory_order_acquire);
  return finder == nullptr ? nullptr : finder(extendee, number);
}

const char* EagerVerifyMessage(const char* ptr, ParseContext* ctx) {
  return EagerVerifySkipAllFields(ptr, ctx);
}

const char* EagerVerifyMessageNested(const char* ptr, ParseContext* ctx) {
  return EagerVerifySkipAllFieldsNested(ptr, ctx);
}

const char* EagerVerifyUtf8String(const char* ptr, ParseContext* ctx) {
  // The payload is joined first because a multi-byte character may be split between two chunks.
  std::string bytes;
  StringByteSink sink(&bytes);
  ptr = ctx->ReadRestToByteSink(ptr, &sink);
  if (ptr == nullptr || !utf8::IsStructurallyValid(bytes)) return nullptr;
  return ptr;
}

// An element such as FF FF FF FF 0F fails here but passes in EagerVerifyPackedVarint.
const char* EagerVerifyPackedInt32(const char* ptr, ParseContext* ctx) {
  return VerifyPackedVarints(ptr, ctx, true);
}

const char* EagerVerifyPackedVarint(const char* ptr, ParseContext* ctx) {
  return VerifyPackedVarints(ptr, ctx, false);
}

const char* EagerVerifySkipAllFields(const char* ptr, ParseContext* ctx) {
  return VerifyLoop(ptr, ctx, VerifierParams{});
}

// Differs from EagerVerifySkipAllFields in that a five-byte negative varint in any field of this
// level fails.
const char* EagerVerifySkipAllFieldsNested(const char* ptr, ParseContext* ctx) {
  VerifierParams p;
  p.int32_rule = Int32Rule::kAll;
  return VerifyLoop(ptr, ctx, p);
}

const char* EagerVerifyGroup(const char* ptr, ParseContext* ctx, uint64_t int32_mask) {
  VerifierParams p;
  p.int32_rule = Int32Rule::kMask;
  p.int32_mask = int32_mask;
  return VerifyLoop(ptr, ctx, p);
}

// The pair is a by-value parameter, so its address stays good for the whole walk. The table
// functions below differ in which parameters they fill: one pair or a span, the int32 rule,
// extension ranges, required fields.
const char* EagerVerifyWithTableA(const char* ptr, ParseContext* ctx, EagerVerifyPair pair) {
  VerifierParams p;
  p.pairs = &pair;
  p.num_pairs = 1;
  return VerifyLoop(ptr, ctx, p);
}

const char* EagerVerifyWithTableB(const char* ptr, ParseContext* ctx, EagerVerifyPair pair) {
  VerifierParams p;
  p.pairs = &pair;
  p.num_pairs = 1;
  p.int32_rule = Int32Rule::kAll;
  return VerifyLoop(ptr, ctx, p);
}

// The mask follows the bit layout of IsInt32Field: bit n for field n, and bit 0 for field 64.
const char* EagerVerifyWithTableC(const char* ptr, ParseContext* ctx, EagerVerifyPair pair,
                                  uint64_t int32_mask) {
  VerifierParams p;
  p.pairs = &pair;
  p.num_pairs = 1;
  p.int32_rule = Int32Rule::kMask;
  p.int32_mask = int32_mask;
  return VerifyLoop(ptr, ctx, p);
}

// The span must be sorted by tag, here and in the functions below that take one.
const char* EagerVerifyWithTableD(const char* ptr, ParseContext* ctx, EagerVerifyPairSpan pairs) {
  VerifierParams p;
  p.pairs = pairs.pairs;
  p.num_pairs = pairs.count;
  return VerifyLoop(ptr, ctx, p);
}

const char* EagerVerifyWithTableE(const char* ptr, ParseContext* ctx, EagerVerifyPairSpan pairs) {
  VerifierParams p;
  p.pairs = pairs.pairs;
  p.num_pairs = pairs.count;
  p.int32_rule = Int32Rule::kAll;
  return VerifyLoop(ptr, ctx, p);
}

const char* EagerVerifyWithTableF(const char* ptr, ParseContext* ctx, EagerVerifyPairSpan pairs,
                                  uint64_t int32_mask) {
  VerifierParams p;
  p.pairs = pairs.pairs;
  p.num_pairs = pairs.count;
  p.int32_rule = Int32Rule::kMask;
  p.int32_mask = int32_mask;
  return VerifyLoop(ptr, ctx, p);
}

// Tags not in the pairs fall through to the ranges, where the finder is asked.
const char* EagerVerifyWithTableG(const char* ptr, ParseContext* ctx, EagerVerifyPairSpan pairs,
                                  const EagerVerifyExtensionRanges& ranges) {
  VerifierParams p;
  p.pairs = pairs.pairs;
  p.num_pairs = pairs.count;
  p.ranges = &ranges;
  return VerifyLoop(ptr, ctx, p);
}

const char* EagerVerifyWithTableH(const char* ptr, ParseContext* ctx, EagerVerifyPairSpan pairs,
                                  const EagerVerifyExtensionRanges& ranges, uint64_t int32_mask) {
  VerifierParams p;
  p.pairs = pairs.pairs;
  p.num_pairs = pairs.count;
  p.ranges = &ranges;
  p.int32_rule = Int32Rule::kMask;
  p.int32_mask = int32_mask;
  return VerifyLoop(ptr, ctx, p);
}

const char* EagerVerifyWithTableI(const char* ptr, ParseContext* ctx,
                                  const EagerVerifyExtensionRanges& ranges) {
  VerifierParams p;
  p.ranges = &ranges;
  return VerifyLoop(ptr, ctx, p);
}

// With no pairs or ranges, nested payloads are passed without a verifier of their own; the walk
// decodes all tags to track the required ones.
const char* EagerVerifyWithTableJ(const char* ptr, ParseContext* ctx,
                                  const EagerVerifyRequired& required) {
  VerifierParams p;
  p.required = &required;
  return VerifyLoop(ptr, ctx, p);
}

const char* EagerVerifyWithParameters(const char* ptr, ParseContext* ctx,
                                      const EagerVerifyParameters& params) {
  VerifierParams p;
  p.pairs = params.pairs;
  p.num_pairs = params.num_pairs;
  p.ranges = params.ranges;
  // A mask of 0 names no field, so the rule stays at kNone and varint tags need no decoding on its
  // account.
  if (params.int32_mask != 0) {
    p.int32_rule = Int32Rule::kMask;
    p.int32_mask = params.int32_mask;
  }
  p.required = params.required;
  // Enum checks decide presence, so they only mean something with required
  // fields to track.
  if (params.required != nullptr) {
    p.enum_checks = params.enum_checks;
    p.num_enum_checks = params.num_enum_checks;
  }
  return VerifyLoop(ptr, ctx, p);
}

// Expects ptr just after the tag. End-group tags are to be handled by the caller beforehand; here
// they fail with wire types 6 and 7.
const char* EagerVerifyExtensionField(const char* ptr, ParseContext* ctx, uint32_t tag,
                                      const MessageLite* extendee) {
  const int number = static_cast<int>(tag >> 3);
  switch (tag & 7) {
    case 0:
      // The declared type of the extension is not known here, so the int32 rule is applied to
      // every varint.
      return SkipVarint(ptr, ctx, true);
    case 1:
      return ptr + 8;
    case 5:
      return ptr + 4;
    case 2: {
      const LazyEagerVerifyFnType fn = FindExtensionLazyEagerVerifyFn(extendee, number);
      return fn != nullptr ? VerifyLengthDelimited(ptr, ctx, fn) : SkipLengthDelimited(ptr, ctx);
    }
    case 3: {
      LazyEagerVerifyFnType fn = FindExtensionLazyEagerVerifyFn(extendee, number);
      if (fn == nullptr) fn = &EagerVerifySkipAllFields;
      return VerifyGroupBody(ptr, ctx, tag, fn);
    }
    default:
      return nullptr;
  }
}

namespace {

// The tags are 1 << 3 | 3 for the item group, 2 << 3 | 0 for the type id and 3 << 3 | 2 for the
// message.
constexpr uint32_t kItemStartTag = 11;
constexpr uint32_t kTypeIdTag = 16;
constexpr uint32_t kMessageTag = 26;

// Reads a tag in full. A zero or end-group tag becomes the last tag and
// ends the caller's loop (*ended); field number 0 fails.
const char* ReadDecodedTag(const char* ptr, ParseContext* ctx, uint32_t* tag, bool* ended) {
  ptr = ReadTag(ptr, tag);
  *ended = false;
  if (ptr == nullptr) return nullptr;
  if (*tag == 0 || (*tag & 7) == 4) {
    ctx->SetLastTag(*tag);
    *ended = true;
    return ptr;
  }
  return *tag < 8 ? nullptr : ptr;
}

// Verifies message bytes that arrived before their type id, in a context
// of their own.
bool VerifyKeptMessage(const std::string& bytes, ParseContext* ctx, LazyEagerVerifyFnType fn) {
  const char* p;
  // Starts from the depth of the outer context, so keeping the bytes aside does not win extra
  // nesting.
  ParseContext inner(ctx->depth(), false, &p, std::string_view(bytes));
  inner.data() = ctx->data();
  inner.set_check_required_fields(ctx->check_required_fields());
  inner.set_lazy_parse_mode(ctx->lazy_parse_mode());
  p = fn(p, &inner);
  // The inner context ends with this function, so its marks are copied out, even when the check
  // fails.
  if (inner.missing_required_fields()) ctx->SetMissingRequiredFields();
  if (inner.non_canonical()) ctx->SetNonCanonical();
  // A non-null result is not enough: the walk must also have ended at the end of the bytes rather
  // than on a stray tag.
  return p != nullptr && inner.EndedAtLimit();
}

// The body of one item, after its start tag.
const char* VerifyItem(const char* ptr, ParseContext* ctx, const MessageLite* extendee) {
  // The type id and the message may come in either order. With the id first the message is
  // verified in place; otherwise its bytes are kept until the id names a function.
  bool have_type_id = false;
  uint32_t type_id = 0;
  bool have_kept = false;
  std::string kept;
  while (!ctx->Done(&ptr)) {
    uint32_t tag;
    bool ended;
    ptr = ReadDecodedTag(ptr, ctx, &tag, &ended);
    if (ptr == nullptr || ended) return ptr;
    if (tag == kTypeIdTag) {
      const char* start = ptr;
      uint64_t value;
      ptr = VarintParse(ptr, &value);
      // A type id of more than five bytes is rejected, as 32 bits need no more.
      if (ptr == nullptr || ptr - start > 5) return nullptr;
      type_id = static_cast<uint32_t>(value);
      have_type_id = true;
      if (have_kept) {
        const LazyEagerVerifyFnType fn =
            FindExtensionLazyEagerVerifyFn(extendee, static_cast<int>(type_id));
        if (fn != nullptr && !VerifyKeptMessage(kept, ctx, fn)) return nullptr;
        // Cleared so that a further type id does not verify the same bytes again.
        have_kept = false;
      }
    } else if (tag == kMessageTag) {
      if (have_type_id) {
        const LazyEagerVerifyFnType fn =
            FindExtensionLazyEagerVerifyFn(extendee, static_cast<int>(type_id));
        ptr = fn != nullptr ? VerifyLengthDelimited(ptr, ctx, fn) : SkipLengthDelimited(ptr, ctx);
      } else {
        const int size = ReadSize(&ptr);
        if (ptr == nullptr) return nullptr;
        ptr = ctx->ReadString(ptr, size, &kept);
        have_kept = true;
      }
    } else {
      ptr = EagerVerifyExtensionField(ptr, ctx, tag, extendee);
    }
    if (ptr == nullptr) return nullptr;
  }
  return ptr;
}

}  // namespace

const char* EagerVerifyMessageSet(const char* ptr, ParseContext* ctx, const MessageLite* extendee) {
  while (!ctx->Done(&ptr)) {
    uint32_t tag;
    bool ended;
    ptr = ReadDecodedTag(ptr, ctx, &tag, &ended);
    // The stored last tag tells the caller whether the set ended on a zero or an end-group tag.
    if (ptr == nullptr || ended) return ptr;
    if (tag == kItemStartTag) {
      // The item must end on its end tag (12).
      ptr = ctx->ParseGroupInlined(ptr, kItemStartTag, [ctx, extendee](const char* p) {
        return VerifyItem(p, ctx, extendee);
      });
    } else {
      // Fields outside an item are handled as plain extensions of extendee.
      ptr = EagerVerifyExtensionField(ptr, ctx, tag, extendee);
    }
    if (ptr == nullptr) return nullptr;
  }
  return ptr;
}

}  // namespace internal
}  // namespace tessera
