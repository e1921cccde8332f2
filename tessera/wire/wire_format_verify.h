// Eager verification of wire bytes kept for lazy parsing.
//
// A verifier walks the bytes of one message up to the context's current
// limit (a group: up to its end tag) without building anything: every tag,
// varint, length and group nesting must be well formed, nested messages and
// groups are checked by per-field verify functions, and encodings that are
// valid but not canonical (overlong tags; a negative int32 written in five
// bytes instead of ten) set the context's non-canonical flag and fail.
// Missing required fields set the context's missing-required flag without
// failing. Every verifier returns the position after the verified bytes or
// null; nothing is logged.
//
// The family members below differ only in the constant parameters that
// generated code passes: verify pairs (sorted by tag), extension ranges, an
// int32 mask (bit n mod 64 for field numbers 1 to 64), or a required
// record. Verifiers use a caller-owned context and read-only input.
#ifndef TESSERA_WIRE_WIRE_FORMAT_VERIFY_H_
#define TESSERA_WIRE_WIRE_FORMAT_VERIFY_H_

#include <cstddef>
#include <cstdint>

#include "tessera/wire/parse_context.h"

namespace tessera {

class MessageLite;

namespace internal {

// A field whose bytes are verified by `verify`: the tag in the low 32 bits.
struct EagerVerifyPair {
  uint64_t tag;
  LazyEagerVerifyFnType verify;
};
struct EagerVerifyPairSpan {
  const EagerVerifyPair* pairs;
  size_t count;
};
// Field numbers [first, end) are extensions of `extendee`, looked up in the
// extension registry.
struct EagerVerifyExtensionRange {
  uint32_t first;
  uint32_t end;
};
struct EagerVerifyExtensionRanges {
  const EagerVerifyExtensionRange* ranges;
  size_t count;
  const MessageLite* extendee;
};
// Required fields: a bit per field number 1 to 64 (n mod 64) and their
// tags, sorted.
struct EagerVerifyRequired {
  uint64_t mask;
  const uint32_t* tags;
  size_t count;
};

// A required closed-enum field: a value outside the enum does not count as
// present (a parse would keep it among the unknown fields).
struct EagerVerifyEnumCheck {
  uint32_t tag;
  bool (*is_valid)(int value);
};
// Every parameter at once, for messages that need more than one family
// member offers (required fields together with pairs, ranges or int32
// fields). Null pointers and zero counts switch a parameter off.
struct EagerVerifyParameters {
  const EagerVerifyPair* pairs;
  size_t num_pairs;
  const EagerVerifyExtensionRanges* ranges;
  uint64_t int32_mask;
  const EagerVerifyRequired* required;
  const EagerVerifyEnumCheck* enum_checks;  // sorted by tag
  size_t num_enum_checks;
};

// The extension registry's verify function for (extendee, number), or null.
// The registry installs its lookup once at load; until then every
// extension has none.
using LazyEagerVerifyFnFinder = LazyEagerVerifyFnType (*)(const MessageLite* extendee, int number);
void SetLazyEagerVerifyFnFinder(LazyEagerVerifyFnFinder finder);
LazyEagerVerifyFnType FindExtensionLazyEagerVerifyFn(const MessageLite* extendee, int number);

// Leaf verify functions.
const char* EagerVerifyMessage(const char* ptr, ParseContext* ctx);
const char* EagerVerifyMessageNested(const char* ptr, ParseContext* ctx);
const char* EagerVerifyUtf8String(const char* ptr, ParseContext* ctx);
const char* EagerVerifyPackedInt32(const char* ptr, ParseContext* ctx);
const char* EagerVerifyPackedVarint(const char* ptr, ParseContext* ctx);

// The family.
const char* EagerVerifySkipAllFields(const char* ptr, ParseContext* ctx);
const char* EagerVerifySkipAllFieldsNested(const char* ptr, ParseContext* ctx);
const char* EagerVerifyGroup(const char* ptr, ParseContext* ctx, uint64_t int32_mask);
const char* EagerVerifyWithTableA(const char* ptr, ParseContext* ctx, EagerVerifyPair pair);
const char* EagerVerifyWithTableB(const char* ptr, ParseContext* ctx, EagerVerifyPair pair);
const char* EagerVerifyWithTableC(const char* ptr, ParseContext* ctx, EagerVerifyPair pair,
                                  uint64_t int32_mask);
const char* EagerVerifyWithTableD(const char* ptr, ParseContext* ctx, EagerVerifyPairSpan pairs);
const char* EagerVerifyWithTableE(const char* ptr, ParseContext* ctx, EagerVerifyPairSpan pairs);
const char* EagerVerifyWithTableF(const char* ptr, ParseContext* ctx, EagerVerifyPairSpan pairs,
                                  uint64_t int32_mask);
const char* EagerVerifyWithTableG(const char* ptr, ParseContext* ctx, EagerVerifyPairSpan pairs,
                                  const EagerVerifyExtensionRanges& ranges);
const char* EagerVerifyWithTableH(const char* ptr, ParseContext* ctx, EagerVerifyPairSpan pairs,
                                  const EagerVerifyExtensionRanges& ranges, uint64_t int32_mask);
const char* EagerVerifyWithTableI(const char* ptr, ParseContext* ctx,
                                  const EagerVerifyExtensionRanges& ranges);
const char* EagerVerifyWithTableJ(const char* ptr, ParseContext* ctx,
                                  const EagerVerifyRequired& required);
const char* EagerVerifyWithParameters(const char* ptr, ParseContext* ctx,
                                      const EagerVerifyParameters& params);
// A message in MessageSet form: items {11, 16 type id, 26 message, 12}.
const char* EagerVerifyMessageSet(const char* ptr, ParseContext* ctx, const MessageLite* extendee);
// One field (its tag already read) of a MessageSet-form message outside
// items.
const char* EagerVerifyExtensionField(const char* ptr, ParseContext* ctx, uint32_t tag,
                                      const MessageLite* extendee);

}  // namespace internal
}  // namespace tessera

#endif  // TESSERA_WIRE_WIRE_FORMAT_VERIFY_H_
