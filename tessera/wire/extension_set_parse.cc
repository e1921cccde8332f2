// Parsing of extension fields and MessageSet items through the registry.

#include <atomic>
#include <climits>
#include <cstring>
#include <string>
#include <string_view>

#include "keel/log/log.h"
#include "tessera/wire/extension_set.h"
#include "tessera/wire/message_lite.h"
#include "tessera/wire/metadata_lite.h"
#include "tessera/wire/parse_context.h"
#include "tessera/wire/unknown_field_set.h"
#include "tessera/wire/wire_format_lite.h"

namespace tessera {
namespace internal {

namespace {

using WFL = WireFormatLite;

// Where the fields the set does not take go: the raw bytes of a lite
// message or the UnknownFieldSet of a full one.
template <typename Unknown>
struct UnknownOps;

// Lite messages keep unknown fields as raw wire bytes in a string, so each method here appends
// encoded data. Both specializations must offer the same two static methods, because the templated
// parsers call them without knowing which store is behind them.
template <>
struct UnknownOps<std::string> {
  static const char* Parse(uint64_t tag, InternalMetadata* metadata, const char* ptr,
                           ParseContext* ctx) {
    return UnknownFieldParse(static_cast<uint32_t>(tag),
                             metadata->mutable_unknown_fields<std::string>(), ptr, ctx);
  }
  // Takes a value that was already decoded and then refused, such as an invalid enum number, and
  // encodes it again under its field number.
  static void AddVarint(InternalMetadata* metadata, int number, uint64_t value) {
    WriteVarint(static_cast<uint32_t>(number), value,
                metadata->mutable_unknown_fields<std::string>());
  }
};

// Full messages keep unknown fields as structured entries, so a refused value is added as a typed
// varint and not as bytes.
template <>
struct UnknownOps<UnknownFieldSet> {
  static const char* Parse(uint64_t tag, InternalMetadata* metadata, const char* ptr,
                           ParseContext* ctx) {
    return UnknownFieldParse(tag, metadata->mutable_unknown_fields<UnknownFieldSet>(), ptr, ctx);
  }
  static void AddVarint(InternalMetadata* metadata, int number, uint64_t value) {
    metadata->mutable_unknown_fields<UnknownFieldSet>()->AddVarint(static_cast<uint32_t>(number),
                                                                   value);
  }
};

// Varint (0), 64-bit (1) and 32-bit (5) values can sit back to back in one length-delimited run.
// Strings, messages and groups cannot, so a length-delimited value of theirs is never taken for a
// packed run.
bool IsPackable(uint32_t wire_type) { return wire_type == 0 || wire_type == 1 || wire_type == 5; }

// An enum with no check function accepts every number; otherwise the registered function decides,
// with its own stored argument.
bool ValidEnum(const ExtensionInfo& info, int value) {
  const auto& check = info.enum_validity_check;
  return check.func == nullptr || check.func(check.arg, value);
}

// An invalid enum value keeps its sign-extended varint form.
uint64_t EnumAsVarint(int value) { return static_cast<uint64_t>(static_cast<int64_t>(value)); }

// Fixed-width values come straight from the buffer; the bytes ahead are
// prefetched for the next fields.
template <typename T>
T LoadFixed(const char* ptr) {
  __builtin_prefetch(ptr + 64);
  __builtin_prefetch(ptr + 128);
  T value;
  // memcpy is used because ptr may have any alignment; reading through a cast pointer would be
  // undefined behaviour. The bytes are taken in host order.
  std::memcpy(&value, ptr, sizeof(T));
  return value;
}

}  // namespace

// Splits the tag, looks the number up in the registry and checks the wire type before any value is
// read. Tag 802, for example, is 100 * 8 + 2: extension 100, length-delimited. Whatever is
// unregistered or has the wrong wire type goes to the unknown fields with ptr still just past the
// tag, so the whole value is preserved.
template <typename Unknown>
const char* ExtensionSet::ParseFieldImpl(uint64_t tag, const char* ptr, const MessageLite* extendee,
                                         InternalMetadata* metadata, ParseContext* ctx) {
  const uint64_t number64 = tag >> 3;
  ExtensionInfo info;
  // The range test must come first: it guards the narrowing cast to int in the lookup.
  if (number64 > INT_MAX || !FindRegisteredExtension(extendee, static_cast<int>(number64), &info)) {
    return UnknownOps<Unknown>::Parse(tag, metadata, ptr, ctx);
  }
  const int number = static_cast<int>(number64);
  const uint32_t wire_type = static_cast<uint32_t>(tag & 7);
  const uint32_t expected = ExtensionTypeToWireType(info.type);
  // The wire decides, not the declaration: a repeated primitive is accepted packed or unpacked
  // whatever info.is_packed says. For a repeated int32, wire type 2 selects the packed path and
  // wire type 0 reads a single element. For a repeated string, 2 is simply the expected type and
  // this stays false.
  const bool packed_on_wire =
      wire_type == WFL::WIRETYPE_LENGTH_DELIMITED && info.is_repeated && IsPackable(expected);
  if (!packed_on_wire && wire_type != expected) {
    return UnknownOps<Unknown>::Parse(tag, metadata, ptr, ctx);
  }
  return ParseFieldWithExtensionInfo<Unknown>(number, packed_on_wire, info, metadata, ptr, ctx);
}

// Stores one field whose wire type the caller has already matched to info, with ptr just past the
// tag. It returns the position after the value, or null when the input is malformed. The wire type
// is not checked again here, so a new caller must do that first.
template <typename Unknown>
const char* ExtensionSet::ParseFieldWithExtensionInfo(int number, bool was_packed_on_wire,
                                                      const ExtensionInfo& info,
                                                      InternalMetadata* metadata, const char* ptr,
                                                      ParseContext* ctx) {
  const uint8_t type = info.type;
  const bool repeated = info.is_repeated;
  const FieldDescriptor* descriptor = info.descriptor;
  if (was_packed_on_wire) {
    // The pointer is untyped, so each case below has to pick the parser whose element type belongs
    // to this field type; a wrong pairing would write through the wrong container type.
    void* field = MutableRawRepeatedField(number, type, info.is_packed, descriptor);
    switch (type) {
      case kTypeDouble:
        return PackedDoubleParser(field, ptr, ctx);
      case kTypeFloat:
        return PackedFloatParser(field, ptr, ctx);
      case kTypeFixed64:
        return PackedFixed64Parser(field, ptr, ctx);
      case kTypeSFixed64:
        return PackedSFixed64Parser(field, ptr, ctx);
      case kTypeFixed32:
        return PackedFixed32Parser(field, ptr, ctx);
      case kTypeSFixed32:
        return PackedSFixed32Parser(field, ptr, ctx);
      case kTypeInt64:
        return PackedInt64Parser(field, ptr, ctx);
      case kTypeUInt64:
        return PackedUInt64Parser(field, ptr, ctx);
      case kTypeInt32:
        return PackedInt32Parser(field, ptr, ctx);
      case kTypeUInt32:
        return PackedUInt32Parser(field, ptr, ctx);
      case kTypeBool:
        return PackedBoolParser(field, ptr, ctx);
      case kTypeSInt32:
        return PackedSInt32Parser(field, ptr, ctx);
      case kTypeSInt64:
        return PackedSInt64Parser(field, ptr, ctx);
      // Enums need a callback because each element is checked on its own. With 7 invalid, the run
      // 1, 7, 2 stores 1 and 2 in the field and puts 7 in the unknown fields as a separate varint
      // under the same number.
      case kTypeEnum: {
        auto* values = static_cast<RepeatedField<int>*>(field);
        return ctx->ReadPackedVarint(ptr, [&](uint64_t varint) {
          // Only the low 32 bits count. A value of -1 arrives as a varint with all 64 bits set, is
          // cut to 32 bits and becomes -1 again; EnumAsVarint restores the 64-bit form if the
          // value is refused.
          const int value = static_cast<int>(static_cast<uint32_t>(varint));
          if (ValidEnum(info, value)) {
            values->Add(value);
          } else {
            UnknownOps<Unknown>::AddVarint(metadata, number, EnumAsVarint(value));
          }
        });
      }
      default:
        LOG(FATAL) << "Non-primitive types can't be packed.";
        return nullptr;
    }
  }

  switch (type) {
// Expands to one case that loads, advances ptr by the value's size, then adds or sets. It relies
// on the local names number, type, repeated, info, descriptor and ptr, so renaming any of them
// breaks the expansion.
#define TESSERA_PARSE_FIXED(TYPE, CppType, Name)                  \
  case TYPE: {                                                    \
    const CppType value = LoadFixed<CppType>(ptr);                \
    ptr += sizeof(CppType);                                       \
    if (repeated) {                                               \
      Add##Name(number, type, info.is_packed, value, descriptor); \
    } else {                                                      \
      Set##Name(number, type, value, descriptor);                 \
    }                                                             \
    return ptr;                                                   \
  }
    // Setters are shared by C++ type: fixed64 goes through the UInt64 pair and sfixed64 through
    // the Int64 pair. The type argument passed along is what keeps the wire encodings apart.
    TESSERA_PARSE_FIXED(kTypeDouble, double, Double)
    TESSERA_PARSE_FIXED(kTypeFloat, float, Float)
    TESSERA_PARSE_FIXED(kTypeFixed64, uint64_t, UInt64)
    TESSERA_PARSE_FIXED(kTypeSFixed64, int64_t, Int64)
    TESSERA_PARSE_FIXED(kTypeFixed32, uint32_t, UInt32)
    TESSERA_PARSE_FIXED(kTypeSFixed32, int32_t, Int32)
#undef TESSERA_PARSE_FIXED
#define TESSERA_PARSE_VARINT(TYPE, CppType, Name, convert)        \
  case TYPE: {                                                    \
    uint64_t varint;                                              \
    ptr = VarintParse(ptr, &varint);                              \
    if (ptr == nullptr) return nullptr;                           \
    const CppType value = convert;                                \
    if (repeated) {                                               \
      Add##Name(number, type, info.is_packed, value, descriptor); \
    } else {                                                      \
      Set##Name(number, type, value, descriptor);                 \
    }                                                             \
    return ptr;                                                   \
  }
    TESSERA_PARSE_VARINT(kTypeInt64, int64_t, Int64, static_cast<int64_t>(varint))
    TESSERA_PARSE_VARINT(kTypeUInt64, uint64_t, UInt64, varint)
    TESSERA_PARSE_VARINT(kTypeInt32, int32_t, Int32,
                         static_cast<int32_t>(static_cast<uint32_t>(varint)))
    TESSERA_PARSE_VARINT(kTypeUInt32, uint32_t, UInt32, static_cast<uint32_t>(varint))
    TESSERA_PARSE_VARINT(kTypeBool, bool, Bool, varint != 0)
    TESSERA_PARSE_VARINT(kTypeSInt32, int32_t, Int32,
                         WFL::ZigZagDecode32(static_cast<uint32_t>(varint)))
    TESSERA_PARSE_VARINT(kTypeSInt64, int64_t, Int64, WFL::ZigZagDecode64(varint))
#undef TESSERA_PARSE_VARINT
    case kTypeEnum: {
      uint64_t varint;
      ptr = VarintParse(ptr, &varint);
      if (ptr == nullptr) return nullptr;
      const int value = static_cast<int>(static_cast<uint32_t>(varint));
      // A refused value must not touch the field, so the check comes before either store. The
      // parse still succeeds, since an unlisted enum number is not malformed input.
      if (!ValidEnum(info, value)) {
        UnknownOps<Unknown>::AddVarint(metadata, number, EnumAsVarint(value));
      } else if (repeated) {
        AddEnum(number, type, info.is_packed, value, descriptor);
      } else {
        SetEnum(number, type, value, descriptor);
      }
      return ptr;
    }
    case kTypeString:
    case kTypeBytes: {
      // Bytes are kept as strings: both have one representation.
      std::string* value = repeated ? AddString(number, kTypeString, descriptor)
                                    : MutableString(number, kTypeString, descriptor);
      const int size = ReadSize(&ptr);
      // ReadSize signals a bad length by nulling ptr, so size must not be used before this check.
      if (ptr == nullptr) return nullptr;
      return ctx->ReadString(ptr, size, value);
    }
    case kTypeMessage: {
      const MessageLite& prototype = *info.message_info.prototype;
      MessageLite* value = repeated ? AddMessage(number, type, prototype, descriptor)
                                    : MutableMessage(number, type, prototype, descriptor);
      return ctx->ParseMessage(value, ptr);
    }
    case kTypeGroup: {
      const MessageLite& prototype = *info.message_info.prototype;
      MessageLite* value = repeated ? AddMessage(number, type, prototype, descriptor)
                                    : MutableMessage(number, type, prototype, descriptor);
      // Groups carry no length and end at a matching end tag, so ParseGroup is given the start
      // tag. For number 5 that is 5 * 8 + 3 = 43, and the group closes with 44.
      const uint32_t start_tag = static_cast<uint32_t>(number) * 8 + WFL::WIRETYPE_START_GROUP;
      return ctx->ParseGroup(value, ptr, start_tag);
    }
  }
  // Reached only for a type that has no case above; null makes the caller fail the parse.
  return nullptr;
}

// Entry point for lite messages: it looks only in the registry, keeps unknown fields as a string
// and parses messages eagerly.
const char* ExtensionSet::ParseField(uint64_t tag, const char* ptr, const MessageLite* extendee,
                                     InternalMetadata* metadata, ParseContext* ctx) {
  return ParseFieldImpl<std::string>(tag, ptr, extendee, metadata, ctx);
}

namespace {

// Process-wide and null until hooks are installed. Without them, lookups use the registry alone
// and new message extensions are parsed eagerly, so every user has to handle null.
std::atomic<const ExtensionSet::ReflectionHooks*> reflection_hooks{nullptr};

const ExtensionSet::ReflectionHooks* Hooks() {
  // Pairs with the release store in InstallReflectionHooks, so a thread that sees the pointer also
  // sees the fully built hooks object behind it.
  return reflection_hooks.load(std::memory_order_acquire);
}

}  // namespace

// Only the pointer is kept, so the object must stay alive as long as any parse may still use it.
void ExtensionSet::InstallReflectionHooks(const ReflectionHooks* hooks) {
  reflection_hooks.store(hooks, std::memory_order_release);
}

// The pool is consulted only if the context carries one and hooks are installed. In that case its
// answer is final: a miss there does not fall back to the registry.
bool ExtensionSet::FindExtensionForPool(const MessageLite* extendee, int number,
                                        const ParseContext* ctx, ExtensionInfo* out) {
  const ReflectionHooks* hooks = Hooks();
  if (ctx->data().pool != nullptr && hooks != nullptr) {
    return hooks->find_in_pool(extendee, number, ctx, out);
  }
  return FindRegisteredExtension(extendee, number, out);
}

// Counterpart of ParseFieldImpl for full messages. It makes the same range, wire type and packed
// checks, but looks up through the context's pool, stores unknown fields in an UnknownFieldSet and
// may leave a singular message unparsed until needed.
const char* ExtensionSet::ParseFieldWithPool(uint64_t tag, const char* ptr,
                                             const MessageLite* extendee,
                                             InternalMetadata* metadata, ParseContext* ctx) {
  const uint64_t number64 = tag >> 3;
  ExtensionInfo info;
  if (number64 > INT_MAX ||
      !FindExtensionForPool(extendee, static_cast<int>(number64), ctx, &info)) {
    return UnknownOps<UnknownFieldSet>::Parse(tag, metadata, ptr, ctx);
  }
  const int number = static_cast<int>(number64);
  const uint32_t wire_type = static_cast<uint32_t>(tag & 7);
  const uint32_t expected = ExtensionTypeToWireType(info.type);
  if (wire_type == WFL::WIRETYPE_LENGTH_DELIMITED && info.is_repeated && IsPackable(expected)) {
    return ParseFieldWithExtensionInfo<UnknownFieldSet>(number, true, info, metadata, ptr, ctx);
  }
  if (wire_type != expected) return UnknownOps<UnknownFieldSet>::Parse(tag, metadata, ptr, ctx);
  // Only singular, length-delimited messages can be lazy. Repeated messages and groups take the
  // eager path below.
  if (info.type == kTypeMessage && !info.is_repeated) {
    return ParseMessageFieldMaybeLazily(number, info, false, ptr, ctx);
  }
  return ParseFieldWithExtensionInfo<UnknownFieldSet>(number, false, info, metadata, ptr, ctx);
}

// Parses a singular message extension into either a real message or a lazy holder. The form is
// chosen once, when the extension is first created; a later occurrence of the same number goes
// into whatever form already exists, even if the context's mode has changed since.
const char* ExtensionSet::ParseMessageFieldMaybeLazily(int number, const ExtensionInfo& info,
                                                       bool is_message_set_item, const char* ptr,
                                                       ParseContext* ctx) {
  const ReflectionHooks* hooks = Hooks();
  bool is_new;
  Extension* ext = MaybeNewExtension(number, info.descriptor, &is_new);
  if (is_new) {
    // A new entry has no usable header yet. Type, flags and the value pointer must all be set
    // before the code below reads is_lazy() and follows one of the two pointers.
    ext->type = kTypeMessage;
    ext->is_repeated = false;
    ext->is_packed = false;
    bool lazy = false;
    // Laziness needs hooks to create the holder, a verify function for the extension and a context
    // that is not in eager mode. If one is absent, lazy stays false and the message is built at
    // once.
    if (hooks != nullptr && info.lazy_eager_verify_func != nullptr &&
        ctx->lazy_parse_mode() != ParseContext::kEagerParsing) {
      if (info.is_lazy == LazyAnnotation::kLazy) {
        // An explicit lazy annotation wins over the global settings. With no annotation, the hooks
        // decide, with separate switches for MessageSet items and ordinary extensions; any other
        // annotation means eager.
        lazy = true;
      } else if (info.is_lazy == LazyAnnotation::kUndefined) {
        lazy = is_message_set_item ? !hooks->eagerly_parse_message_sets()
                                   : !hooks->eagerly_parse_extensions();
      }
    }
    ext->set_lazy(lazy);
    if (lazy) {
      ext->lazymessage_value = hooks->new_lazy(arena_);
    } else {
      ext->message_value = info.message_info.prototype->New(arena_);
    }
  }
  // An existing entry may have been cleared earlier; now that a value has arrived it must count as
  // present again, even if the payload is empty.
  ext->set_cleared(false);
  if (!ext->is_lazy()) return ctx->ParseMessage(ext->message_value, ptr);
  // A MessageSet item is verified only inside a parse that verifies.
  const LazyEagerVerifyFnType verify =
      !is_message_set_item || ctx->lazy_eager_verify_func() != nullptr ? info.lazy_eager_verify_func
                                                                       : nullptr;
  ctx->set_lazy_eager_verify_func(verify);
  int old_limit;
  // Reads the length, narrows the readable range to the payload and uses up one recursion level.
  // On failure ptr is null and the block that undoes this is skipped.
  ptr = ctx->ReadSizeAndPushLimitAndDepth(ptr, &old_limit);
  if (ptr != nullptr) {
    ptr = ext->lazymessage_value->_InternalParse(*info.message_info.prototype, arena_, ptr, ctx);
    // Gives back the level taken above. Without it, each lazy field would permanently shrink the
    // depth left for its later siblings.
    ctx->set_depth(ctx->depth() + 1);
    // PopLimit restores the outer range and fails if the payload did not end exactly at its limit.
    if (!ctx->PopLimit(old_limit)) ptr = nullptr;
  }
  ctx->set_lazy_eager_verify_func(nullptr);
  return ptr;
}

// ---------------------------------------------------------------- MessageSet

namespace {

// Each tag is the field number times 8 plus the wire type: 1 * 8 + 3, 2 * 8 + 0 and 3 * 8 + 2.
constexpr uint32_t kItemStartTag = 11;  // field 1, start group
constexpr uint32_t kTypeIdTag = 16;     // field 2, varint
constexpr uint32_t kMessageTag = 26;    // field 3, length-delimited

}  // namespace

// Handles an item whose type id came before its payload, so the payload can be parsed straight
// from the input. The type id serves as the extension number, and ptr stands at the payload's
// length prefix.
const char* ExtensionSet::ParseMessageSetExtensionField(uint32_t number, const char* ptr,
                                                        const MessageLite* extendee,
                                                        InternalMetadata* metadata,
                                                        ParseContext* ctx) {
  ExtensionInfo info;
  // Ids may use all 32 bits while extension numbers are ints, so ids above INT_MAX skip the lookup
  // and are kept as unknown.
  if (number <= INT_MAX && FindExtensionForPool(extendee, static_cast<int>(number), ctx, &info) &&
      ExtensionTypeToWireType(info.type) == WFL::WIRETYPE_LENGTH_DELIMITED) {
    if (info.type == kTypeMessage && !info.is_repeated) {
      return ParseMessageFieldMaybeLazily(static_cast<int>(number), info, true, ptr, ctx);
    }
    if (info.type == kTypeMessage) {
      MessageLite* value = AddMessage(static_cast<int>(number), kTypeMessage,
                                      *info.message_info.prototype, info.descriptor);
      return ctx->ParseMessage(value, ptr);
    }
  }
  // Unknown, or not a message (no schema can declare that): kept whole.
  const int size = ReadSize(&ptr);
  if (ptr == nullptr) return nullptr;
  // Stored under the type id itself, not under field 3, so the id and its payload stay together.
  std::string* bytes =
      metadata->mutable_unknown_fields<UnknownFieldSet>()->AddLengthDelimited(number);
  return ctx->ReadString(ptr, size, bytes);
}

// Handles an item whose payload came before its type id. The bytes were buffered, so they are
// parsed through a second context and the caller's input position is not involved; hence a bool
// and not a pointer. An unknown id keeps the payload and counts as success.
bool ExtensionSet::ParseMessageSetPayload(uint32_t number, const std::string& payload,
                                          const MessageLite* extendee, InternalMetadata* metadata,
                                          ParseContext* ctx) {
  ExtensionInfo info;
  if (number > INT_MAX || !FindExtensionForPool(extendee, static_cast<int>(number), ctx, &info) ||
      info.type != kTypeMessage) {
    metadata->mutable_unknown_fields<UnknownFieldSet>()->AddLengthDelimited(number)->assign(
        payload);
    return true;
  }
  MessageLite* value = info.is_repeated
                           ? AddMessage(static_cast<int>(number), kTypeMessage,
                                        *info.message_info.prototype, info.descriptor)
                           : MutableMessage(static_cast<int>(number), kTypeMessage,
                                            *info.message_info.prototype, info.descriptor);
  const char* p;
  // The constructor sets p to the start of the payload. Passing the current depth keeps the
  // recursion limit in force across the switch of contexts.
  ParseContext nested(ctx->depth(), false, &p, std::string_view(payload));
  // A new context knows nothing of the outer one. The pool data, required-field checking and lazy
  // mode are copied over so that nested extensions resolve and parse as they would inline.
  nested.data() = ctx->data();
  nested.set_check_required_fields(ctx->check_required_fields());
  nested.set_lazy_parse_mode(ctx->lazy_parse_mode());
  p = value->_InternalParse(p, &nested);
  // The nested context is about to be destroyed, so its finding has to be handed to the outer one.
  if (nested.missing_required_fields()) ctx->SetMissingRequiredFields();
  // A non-null p is not enough: parsing can also stop early, at an end-group tag for instance, and
  // leave payload bytes unread.
  return p != nullptr && nested.EndedAtLimit();
}

// Parses the inside of one item group, accepting type id and payload in either order. The first
// complete pair is used; later ids and payloads in the same item are read and dropped. An item
// that ends with only one half stores nothing for it and is not an error.
const char* ExtensionSet::ParseMessageSetItem(const char* ptr, const MessageLite* extendee,
                                              InternalMetadata* metadata, ParseContext* ctx) {
  // kNone moves to kHasTypeId or kHasPayload, depending on which half comes first, and the other
  // half leads to kDone. Nothing leaves kDone.
  enum State { kNone, kHasTypeId, kHasPayload, kDone };
  State state = kNone;
  uint32_t type_id = 0;
  std::string payload;
  while (!ctx->Done(&ptr)) {
    uint32_t tag;
    ptr = ReadTag(ptr, &tag);
    if (ptr == nullptr) return nullptr;
    if (tag == kMessageTag) {
      if (state == kHasTypeId) {
        ptr = ParseMessageSetExtensionField(type_id, ptr, extendee, metadata, ctx);
        if (ptr == nullptr) return nullptr;
        state = kDone;
        continue;
      }
      // The bytes are read even when they will be dropped, because ptr has to move past them to
      // reach the next tag.
      const int size = ReadSize(&ptr);
      if (ptr == nullptr) return nullptr;
      std::string bytes;
      ptr = ctx->ReadString(ptr, size, &bytes);
      if (ptr == nullptr) return nullptr;
      // Only the first payload seen before an id is kept; in kHasPayload and kDone the new bytes
      // are discarded.
      if (state == kNone) {
        payload = std::move(bytes);
        state = kHasPayload;
      }
      continue;
    }
    if (tag == kTypeIdTag) {
      uint64_t id;
      ptr = VarintParse(ptr, &id);
      // 0 is no field number; ids are 32-bit.
      if (ptr == nullptr || id == 0 || id > UINT32_MAX) return nullptr;
      if (state == kNone) {
        type_id = static_cast<uint32_t>(id);
        state = kHasTypeId;
      } else if (state == kHasPayload) {
        type_id = static_cast<uint32_t>(id);
        if (!ParseMessageSetPayload(type_id, payload, extendee, metadata, ctx)) return nullptr;
        payload.clear();
        state = kDone;
      }
      continue;
    }
    // The end tag is recorded, not judged, here; the group parser that called this compares it
    // with the start tag it was given.
    if (tag == 0 || (tag & 7) == WFL::WIRETYPE_END_GROUP) {
      ctx->SetLastTag(tag);
      return ptr;
    }
    // Other fields inside an item are treated as ordinary extensions of the extendee, or kept as
    // unknown fields.
    ptr = ParseFieldWithPool(tag, ptr, extendee, metadata, ctx);
    if (ptr == nullptr) return nullptr;
  }
  return ptr;
}

// Reads a whole MessageSet: item groups go to ParseMessageSetItem, and any other field is parsed
// as a normal extension, so both encodings can be mixed in one message. It stops at the context's
// limit, at a zero tag or at an end-group tag, and returns null on malformed input.
const char* ExtensionSet::ParseMessageSet(const char* ptr, const MessageLite* extendee,
                                          InternalMetadata* metadata, ParseContext* ctx) {
  while (!ctx->Done(&ptr)) {
    uint32_t tag;
    ptr = ReadTag(ptr, &tag);
    if (ptr == nullptr) return nullptr;
    if (tag == kItemStartTag) {
      ptr = ctx->ParseGroupInlined(ptr, kItemStartTag, [&](const char* p) {
        return ParseMessageSetItem(p, extendee, metadata, ctx);
      });
      if (ptr == nullptr) return nullptr;
      continue;
    }
    if (tag == 0 || (tag & 7) == WFL::WIRETYPE_END_GROUP) {
      // Leaves the terminating tag for the caller, which alone knows whether an end-group or zero
      // tag is valid at this point.
      ctx->SetLastTag(tag);
      return ptr;
    }
    ptr = ParseFieldWithPool(tag, ptr, extendee, metadata, ctx);
    if (ptr == nullptr) return nullptr;
  }
  return ptr;
}

}  // namespace internal
}  // namespace tessera
