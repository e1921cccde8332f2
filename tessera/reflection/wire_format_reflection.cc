// The reflection-driven wire format (parse, serialize, size) of messages
// without generated code, the fallbacks of reflective parse tables, and the
// tables themselves. The size and bytes of one field are in
// wire_format_fields.cc.

#include <algorithm>
#include <cstring>
#include <deque>
#include <new>
#include <string>
#include <vector>

#include "keel/log/check.h"
#include "keel/log/log.h"
#include "tessera/descriptor/descriptor.h"
#include "tessera/io/zero_copy_stream_impl.h"
#include "tessera/reflection/generated_message_tctable_gen.h"
#include "tessera/reflection/message.h"
#include "tessera/reflection/reflection_internal.h"
#include "tessera/reflection/reflection_ops.h"
#include "tessera/reflection/wire_format_plan.h"
#include "tessera/wire/extension_set.h"
#include "tessera/wire/generated_message_tctable_impl.h"
#include "tessera/wire/map.h"
#include "tessera/wire/parse_context.h"
#include "tessera/wire/unknown_field_set.h"
#include "tessera/wire/wire_format.h"
#include "tessera/wire/wire_format_lite.h"

namespace tessera::internal {

namespace {

using WFL = WireFormatLite;

// Strings, bytes, groups and messages have no packed form: a length-delimited record of one of
// them is a single value, not a run. _InternalParseAndMergeField asks this before it reads such a
// record as packed elements.
bool IsPackableType(const FieldDescriptor* field) {
  switch (field->type()) {
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_GROUP:
    case FieldDescriptor::TYPE_MESSAGE:
    case FieldDescriptor::TYPE_BYTES:
      return false;
    default:
      return true;
  }
}

bool IsMessageSetType(const Descriptor* descriptor) {
  return descriptor->options().message_set_wire_format();
}

// Copies with memcpy because a wire value may start at any address, aligned or not. The bytes are
// taken in host order, which matches the wire on little-endian hosts. The caller moves ptr on by
// sizeof(T).
template <typename T>
T LoadFixed(const char* ptr) {
  // A prefetch is only a hint and does not fault, so these addresses may lie past the end of the
  // input.
  __builtin_prefetch(ptr + 64);
  __builtin_prefetch(ptr + 128);
  T value;
  std::memcpy(&value, ptr, sizeof(T));
  return value;
}

// The field for number `number` of `descriptor`: a declared one, else an
// extension when the number lies in an extension range.
const FieldDescriptor* FindField(const Descriptor* descriptor, const Reflection* reflection,
                                 uint32_t number, const ParseContext* ctx, bool declared) {
  // Must come before the cast to int: a MessageSet type id uses the full 32 bits, so 0x80000000
  // would turn negative. Such numbers count as unknown.
  if (number == 0 || number > static_cast<uint32_t>(FieldDescriptor::kMaxNumber)) return nullptr;
  const int n = static_cast<int>(number);
  // The MessageSet parser passes false, so its numbers are looked up as extensions alone.
  if (declared) {
    if (const FieldDescriptor* field = descriptor->FindFieldByNumber(n)) return field;
  }
  if (!descriptor->IsExtensionNumber(n)) return nullptr;
  // A pool set on the context replaces the reflection's own lookup: when that pool has no such
  // extension, the field is unknown and FindKnownExtensionByNumber is not tried.
  if (ctx->data().pool != nullptr) return ctx->data().pool->FindExtensionByNumber(descriptor, n);
  return reflection->FindKnownExtensionByNumber(n);
}

// Records a missing required field as a flag on the context; the parse itself still succeeds. It
// looks at the fields of this one message and stops at the first gap, since one is enough to set
// the flag.
void NoteMissingRequired(const Message* msg, ParseContext* ctx) {
  if (!ctx->check_required_fields()) return;
  const Descriptor* descriptor = msg->GetDescriptor();
  if (!descriptor->has_required_fields()) return;
  const Reflection* reflection = msg->GetReflection();
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const FieldDescriptor* field = descriptor->field(i);
    if (field->is_required() && !reflection->HasField(*msg, field)) {
      ctx->SetMissingRequiredFields();
      return;
    }
  }
}

// ---------------------------------------------------------------- MessageSet

class MessageSetParser {
 public:
  // Keeps plain pointers and owns nothing, so the message and its reflection must outlive the
  // parser. _InternalParse makes one on its stack for each MessageSet it reads.
  MessageSetParser(Message* msg, const Descriptor* descriptor, const Reflection* reflection)
      : msg_(msg), descriptor_(descriptor), reflection_(reflection) {}

  // Reads items until the input ends, a zero tag or an end-group tag. Items arrive as groups of
  // field 1; any other tag is treated as an extension written like an ordinary field. Null means
  // malformed input, and the extensions merged before that point stay in the message.
  const char* ParseMessageSet(const char* ptr, ParseContext* ctx) {
    while (!ctx->Done(&ptr)) {
      uint32_t tag;
      ptr = ReadTag(ptr, &tag);
      if (ptr == nullptr) return nullptr;
      if (tag == 0 || (tag & 7) == WFL::WIRETYPE_END_GROUP) {
        // The tag that ended the message is left in the context, where the caller can compare it
        // with the one it expected.
        ctx->SetLastTag(tag);
        break;
      }
      // 11 is field 1 with the start-group wire type: 1 * 8 + 3.
      if (tag == 11) {
        ptr = ctx->ParseGroupInlined(ptr, 11, [&](const char* p) { return ParseItem(p, ctx); });
        if (ptr == nullptr) return nullptr;
        continue;
      }
      const FieldDescriptor* field = FindField(descriptor_, reflection_, tag >> 3, ctx, false);
      ptr = WireFormat::_InternalParseAndMergeField(msg_, ptr, ctx, tag, reflection_, field);
      if (ptr == nullptr) return nullptr;
    }
    NoteMissingRequired(msg_, ctx);
    return ptr;
  }

 private:
  // Accepts the type id and the payload in either order. With the id first, the state goes kNoTag,
  // kHasType, kDone and the payload is parsed straight from the stream. With the payload first, it
  // goes kNoTag, kHasPayload, kDone and the bytes wait in `payload` until the id names their
  // extension. Once kDone is reached, further ids and payloads are read past.
  const char* ParseItem(const char* ptr, ParseContext* ctx) {
    enum State { kNoTag, kHasType, kHasPayload, kDone };
    State state = kNoTag;
    uint32_t type_id = 0;
    std::string payload;
    while (!ctx->Done(&ptr)) {
      // Both expected tags fit in one byte, so the raw byte is compared without decoding a varint:
      // 16 is field 2 as a varint (2 * 8 + 0), and 26 below is field 3 length-delimited (3 * 8 +
      // 2).
      if (static_cast<uint8_t>(*ptr) == 16) {
        uint64_t id;
        ptr = VarintParse(ptr + 1, &id);
        // The id is cut to 32 bits before the zero test, so an id of 2^32 fails the parse just as
        // 0 does.
        if (ptr == nullptr || static_cast<uint32_t>(id) == 0) return nullptr;
        const uint32_t low = static_cast<uint32_t>(id);
        // In kHasType and kDone neither branch runs, so the first id of an item stands and a
        // repeated one is ignored.
        if (state == kNoTag) {
          type_id = low;
          state = kHasType;
        } else if (state == kHasPayload) {
          type_id = low;
          if (!ParsePayload(type_id, payload, ctx)) return nullptr;
          state = kDone;
        }
        continue;
      }
      if (static_cast<uint8_t>(*ptr) == 26) {
        ++ptr;
        if (state == kHasType) {
          const FieldDescriptor* field = FindField(descriptor_, reflection_, type_id, ctx, false);
          // Builds the tag the extension would have as an ordinary length-delimited field. It
          // needs 64 bits: type id 2^29 gives 2^32 + 2. ptr stands at the length prefix, which is
          // what the field parser expects after a tag. With a null field the payload goes to the
          // unknown fields under the same number.
          ptr = WireFormat::_InternalParseAndMergeField(msg_, ptr, ctx, uint64_t{type_id} * 8 + 2,
                                                        reflection_, field);
          if (ptr == nullptr) return nullptr;
          state = kDone;
          continue;
        }
        const int size = ReadSize(&ptr);
        if (ptr == nullptr) return nullptr;
        if (state == kNoTag) {
          // The extension is not known yet, so the bytes are kept until the id arrives.
          ptr = ctx->ReadString(ptr, size, &payload);
          state = kHasPayload;
        } else {
          // A payload after the first one, whether that one is still waiting or already merged, is
          // dropped.
          ptr = ctx->Skip(ptr, size);
        }
        if (ptr == nullptr) return nullptr;
        continue;
      }
      uint32_t tag;
      ptr = ReadTag(ptr, &tag);
      if (ptr == nullptr) return nullptr;
      if (tag == 0 || (tag & 7) == WFL::WIRETYPE_END_GROUP) {
        ctx->SetLastTag(tag);
        return ptr;
      }
      // No unknown field set is passed, so other fields inside an item leave no record in msg_.
      ptr = UnknownFieldParse(tag, static_cast<UnknownFieldSet*>(nullptr), ptr, ctx);
      if (ptr == nullptr) return nullptr;
    }
    NoteMissingRequired(msg_, ctx);
    return ptr;
  }

  // Merges a payload that came before its type id. False means the payload itself was malformed;
  // an id without a usable extension is not an error.
  bool ParsePayload(uint32_t type_id, const std::string& payload, ParseContext* ctx) {
    const FieldDescriptor* field =
        type_id > static_cast<uint32_t>(FieldDescriptor::kMaxNumber)
            ? nullptr
            : (ctx->data().pool != nullptr
                   ? ctx->data().pool->FindExtensionByNumber(descriptor_, static_cast<int>(type_id))
                   : reflection_->FindKnownExtensionByNumber(static_cast<int>(type_id)));
    // Keeps the bytes under the type id as a length-delimited unknown field, so they are not lost.
    // An extension that is not a message is treated the same way, as the payload could not be
    // parsed into it.
    if (field == nullptr || field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) {
      reflection_->MutableUnknownFields(msg_)->AddLengthDelimited(type_id)->assign(payload);
      return true;
    }
    Message* sub = field->is_repeated()
                       ? reflection_->AddMessage(msg_, field, ctx->data().factory)
                       : reflection_->MutableMessage(msg_, field, ctx->data().factory);
    const char* p;
    // The payload is a separate buffer, so it needs its own context. Depth, pool and factory, the
    // required-field check and the lazy mode are carried over so that the nested parse follows the
    // same limits and settings as one from the outer stream.
    ParseContext nested(ctx->depth(), false, &p, std::string_view(payload));
    nested.data() = ctx->data();
    nested.set_check_required_fields(ctx->check_required_fields());
    nested.set_lazy_parse_mode(ctx->lazy_parse_mode());
    p = sub->_InternalParse(p, &nested);
    // The nested context is about to go away, so its flag must be passed up by hand.
    if (nested.missing_required_fields()) ctx->SetMissingRequiredFields();
    // A non-null pointer is not enough: the parse must also have stopped at the end of the
    // payload, not at a stray end-group tag within it.
    return p != nullptr && (nested.EndedAtLimit() || nested.EndedAtEndOfStream());
  }

  Message* const msg_;
  const Descriptor* const descriptor_;
  const Reflection* const reflection_;
};

}  // namespace

// ---------------------------------------------------------------- parsing

const char* WireFormat::_InternalParse(Message* msg, const char* ptr, ParseContext* ctx) {
  // Parses field by field through descriptor and reflection, without a parse table.
  // ReflectionParseLoop brings messages with a minimal table here. Each round reads one tag, finds
  // its field and hands both to _InternalParseAndMergeField; null at any step ends the parse as
  // failed.
  const Descriptor* descriptor = msg->GetDescriptor();
  const Reflection* reflection = msg->GetReflection();
  if (IsMessageSetType(descriptor)) {
    MessageSetParser parser(msg, descriptor, reflection);
    return parser.ParseMessageSet(ptr, ctx);
  }
  while (!ctx->Done(&ptr)) {
    uint32_t tag;
    ptr = ReadTag(ptr, &tag);
    if (ptr == nullptr) return nullptr;
    // A zero tag or an end-group tag ends this message without failing it here; the caller judges
    // from the recorded tag whether that end was the right one.
    if (tag == 0 || (tag & 7) == WFL::WIRETYPE_END_GROUP) {
      ctx->SetLastTag(tag);
      break;
    }
    const FieldDescriptor* field = FindField(descriptor, reflection, tag >> 3, ctx, true);
    ptr = _InternalParseAndMergeField(msg, ptr, ctx, tag, reflection, field);
    if (ptr == nullptr) return nullptr;
  }
  NoteMissingRequired(msg, ctx);
  return ptr;
}

namespace {

// Reads one packed run and appends its elements. The caller has checked that the field is repeated
// and of a packable type. ptr stands at the run's length prefix.
const char* ParsePackedField(Message* msg, const Reflection* r, const FieldDescriptor* field,
                             const char* ptr, ParseContext* ctx) {
  // The container comes back untyped, and its real element type follows cpp_type. Each case must
  // pick a parser for that same element type, or the run would be written into the wrong kind of
  // container.
  void* container = ReflectionAccessor::MutableRawRepeatedField(r, msg, field, field->cpp_type());
  switch (field->type()) {
    case FieldDescriptor::TYPE_DOUBLE:
      return PackedDoubleParser(container, ptr, ctx);
    case FieldDescriptor::TYPE_FIXED64:
      return PackedFixed64Parser(container, ptr, ctx);
    case FieldDescriptor::TYPE_SFIXED64:
      return PackedSFixed64Parser(container, ptr, ctx);
    case FieldDescriptor::TYPE_FLOAT:
      return PackedFloatParser(container, ptr, ctx);
    case FieldDescriptor::TYPE_FIXED32:
      return PackedFixed32Parser(container, ptr, ctx);
    case FieldDescriptor::TYPE_SFIXED32:
      return PackedSFixed32Parser(container, ptr, ctx);
    case FieldDescriptor::TYPE_INT64:
      return PackedInt64Parser(container, ptr, ctx);
    case FieldDescriptor::TYPE_UINT64:
      return PackedUInt64Parser(container, ptr, ctx);
    case FieldDescriptor::TYPE_INT32:
      return PackedInt32Parser(container, ptr, ctx);
    case FieldDescriptor::TYPE_UINT32:
      return PackedUInt32Parser(container, ptr, ctx);
    case FieldDescriptor::TYPE_SINT32:
      return PackedSInt32Parser(container, ptr, ctx);
    case FieldDescriptor::TYPE_SINT64:
      return PackedSInt64Parser(container, ptr, ctx);
    case FieldDescriptor::TYPE_BOOL:
      return PackedBoolParser(container, ptr, ctx);
    case FieldDescriptor::TYPE_ENUM: {
      // An open enum keeps every number, so its run is read like int32 values.
      if (!field->legacy_enum_field_treated_as_closed()) {
        return PackedInt32Parser(container, ptr, ctx);
      }
      // For a closed enum each number is checked as it is read: declared ones join the field, the
      // others go to the unknown fields. Their order relative to each other across the two places
      // is therefore not kept.
      auto* values = static_cast<RepeatedField<int>*>(container);
      const EnumDescriptor* type = field->enum_type();
      return ctx->ReadPackedVarint(ptr, [&](uint64_t varint) {
        const int value = static_cast<int>(static_cast<uint32_t>(varint));
        if (type->FindValueByNumber(value) != nullptr) {
          values->Add(value);
        } else {
          // Each rejected number becomes its own varint record. It is sign-extended to 64 bits,
          // the wire form of a negative enum: -1 is stored as 0xFFFFFFFFFFFFFFFF.
          r->MutableUnknownFields(msg)->AddVarint(static_cast<uint32_t>(field->number()),
                                                  static_cast<uint64_t>(int64_t{value}));
        }
      });
    }
    default:
      LOG(FATAL) << "Can't reach";
      return nullptr;
  }
}

}  // namespace

// Parses one value, or one packed run, whose tag has just been read; ptr stands right after the
// tag. The tag is 64 bits wide because the MessageSet parser builds tags from 32-bit type ids.
// Returns the position after the value, or null on malformed input.
const char* WireFormat::_InternalParseAndMergeField(Message* msg, const char* ptr,
                                                    ParseContext* ctx, uint64_t tag,
                                                    const Reflection* reflection,
                                                    const FieldDescriptor* field) {
  if (field == nullptr) {
    return UnknownFieldParse(tag, reflection->MutableUnknownFields(msg), ptr, ctx);
  }
  const uint32_t wire_type = static_cast<uint32_t>(tag & 7);
  // A wire type that does not fit the field is not an error. Take an int32 field numbered 1 and
  // the tag 10 (1 * 8 + 2): if the field is repeated, the record is read as a packed run; if
  // singular, it is kept as an unknown field. Tag 13 (1 * 8 + 5) is unknown in both cases.
  if (wire_type != WireFormat::WireTypeOfField(field)) {
    if (field->is_repeated() && wire_type == WFL::WIRETYPE_LENGTH_DELIMITED &&
        IsPackableType(field)) {
      return ParsePackedField(msg, reflection, field, ptr, ctx);
    }
    return UnknownFieldParse(tag, reflection->MutableUnknownFields(msg), ptr, ctx);
  }
  // Decides between Add and Set in the cases below: a repeated field grows by one value, while a
  // singular scalar or string is overwritten, so the last occurrence on the wire wins.
  const bool repeated = field->is_repeated();
  // The 32-bit varint types take the low 32 bits, which restores a negative int32 from its
  // sign-extended ten-byte form. Bool tests the whole 64 bits, so 2^32 is true. The sint types
  // undo zigzag: 1 is -1, 2 is 1, 3 is -2. An enum number is handed on without a check here,
  // through AddEnumValue or SetEnumValue.
  switch (field->type()) {
#define HANDLE_FIXED(TYPE, CPPTYPE, METHOD)        \
  case FieldDescriptor::TYPE_##TYPE: {             \
    const CPPTYPE value = LoadFixed<CPPTYPE>(ptr); \
    ptr += sizeof(CPPTYPE);                        \
    if (repeated) {                                \
      reflection->Add##METHOD(msg, field, value);  \
    } else {                                       \
      reflection->Set##METHOD(msg, field, value);  \
    }                                              \
    return ptr;                                    \
  }
    HANDLE_FIXED(DOUBLE, double, Double)
    HANDLE_FIXED(FLOAT, float, Float)
    HANDLE_FIXED(FIXED64, uint64_t, UInt64)
    HANDLE_FIXED(SFIXED64, int64_t, Int64)
    HANDLE_FIXED(FIXED32, uint32_t, UInt32)
    HANDLE_FIXED(SFIXED32, int32_t, Int32)
#undef HANDLE_FIXED
#define HANDLE_VARINT(TYPE, CPPTYPE, METHOD, CONVERT) \
  case FieldDescriptor::TYPE_##TYPE: {                \
    uint64_t varint;                                  \
    ptr = VarintParse(ptr, &varint);                  \
    if (ptr == nullptr) return nullptr;               \
    const CPPTYPE value = CONVERT;                    \
    if (repeated) {                                   \
      reflection->Add##METHOD(msg, field, value);     \
    } else {                                          \
      reflection->Set##METHOD(msg, field, value);     \
    }                                                 \
    return ptr;                                       \
  }
    HANDLE_VARINT(INT64, int64_t, Int64, static_cast<int64_t>(varint))
    HANDLE_VARINT(UINT64, uint64_t, UInt64, varint)
    HANDLE_VARINT(INT32, int32_t, Int32, static_cast<int32_t>(static_cast<uint32_t>(varint)))
    HANDLE_VARINT(UINT32, uint32_t, UInt32, static_cast<uint32_t>(varint))
    HANDLE_VARINT(BOOL, bool, Bool, varint != 0)
    HANDLE_VARINT(SINT32, int32_t, Int32, WFL::ZigZagDecode32(static_cast<uint32_t>(varint)))
    HANDLE_VARINT(SINT64, int64_t, Int64, WFL::ZigZagDecode64(varint))
    HANDLE_VARINT(ENUM, int, EnumValue, static_cast<int>(static_cast<uint32_t>(varint)))
#undef HANDLE_VARINT
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES: {
      const int size = ReadSize(&ptr);
      if (ptr == nullptr) return nullptr;
      // Bytes fields are not checked, whatever they hold.
      const bool validate =
          field->type() == FieldDescriptor::TYPE_STRING && field->requires_utf8_validation();
      // Cord fields are read into a Cord so that the value does not pass through a std::string
      // first.
      if (field->options().ctype() == FieldOptions::CORD) {
        keel::Cord value;
        ptr = ctx->ReadCord(ptr, size, &value);
        if (ptr == nullptr) return nullptr;
        // Invalid text fails the whole parse. The check runs before the field is touched, so the
        // bad value is not stored.
        if (validate && !WFL::VerifyUtf8Cord(value, WFL::PARSE, field->full_name().c_str())) {
          return nullptr;
        }
        if (repeated) {
          reflection->AddStringFromCord(msg, field, value);
        } else {
          reflection->SetString(msg, field, value);
        }
        return ptr;
      }
      std::string value;
      ptr = ctx->ReadString(ptr, size, &value);
      if (ptr == nullptr) return nullptr;
      if (validate && !WFL::VerifyUtf8String(value.data(), static_cast<int>(value.size()),
                                             WFL::PARSE, field->full_name().c_str())) {
        return nullptr;
      }
      if (repeated) {
        reflection->AddString(msg, field, std::move(value));
      } else {
        reflection->SetString(msg, field, std::move(value));
      }
      return ptr;
    }
    case FieldDescriptor::TYPE_GROUP: {
      // A repeated field gets a new element for each occurrence. A singular one is parsed into
      // without being cleared first, so a second occurrence merges into the first. The factory
      // comes from the context and is the same one for groups and messages.
      Message* sub = repeated ? reflection->AddMessage(msg, field, ctx->data().factory)
                              : reflection->MutableMessage(msg, field, ctx->data().factory);
      // The start tag goes along so that the group's end can be matched to it.
      return ctx->ParseGroup(sub, ptr, static_cast<uint32_t>(tag));
    }
    case FieldDescriptor::TYPE_MESSAGE: {
      Message* sub = repeated ? reflection->AddMessage(msg, field, ctx->data().factory)
                              : reflection->MutableMessage(msg, field, ctx->data().factory);
      ptr = ctx->ParseMessage(sub, ptr);
      if (ptr == nullptr) return nullptr;
      // A map entry has just been added as an element of the repeated field. If its value is an
      // undeclared number of a closed enum, the entry must not stay in the map: it is taken out
      // again and kept whole, as bytes, among the message's unknown fields.
      if (field->is_map()) {
        const FieldDescriptor* value_field = field->message_type()->map_value();
        if (value_field->type() == FieldDescriptor::TYPE_ENUM &&
            !cpp::HasPreservingUnknownEnumSemantics(value_field)) {
          // The entry's own parse keeps an undeclared number of its closed
          // enum among its unknown fields.
          const UnknownFieldSet& entry_unknown = sub->GetReflection()->GetUnknownFields(*sub);
          bool rejected = false;
          // In a map entry the key is field 1 and the value field 2, so an unknown field numbered
          // 2 is a value the entry's own parse refused.
          for (int i = 0; i < entry_unknown.field_count(); ++i) {
            rejected |= entry_unknown.field(i).number() == 2;
          }
          const int value = sub->GetReflection()->GetEnumValue(*sub, value_field);
          // The second test covers an undeclared number that ended up stored in the entry instead
          // of among its unknown fields.
          if (rejected || value_field->enum_type()->FindValueByNumber(value) == nullptr) {
            // The record holds the entry as it came: its key, then the value
            // the entry kept as unknown (or its stored value).
            std::string bytes;
            {
              io::StringOutputStream out(&bytes);
              uint8_t* target;
              io::EpsCopyOutputStream eps(&out, false, &target);
              sub->ByteSizeLong();
              const Descriptor* entry = field->message_type();
              // A refused value is already in entry_unknown, so writing value_field as well would
              // put a second value into the record. For an int32 key 7 and a refused value 99 the
              // bytes are 08 07 from the key, then 10 63 from the unknown field.
              target = InternalSerializeField(entry->map_key(), *sub, target, &eps);
              if (!rejected) target = InternalSerializeField(value_field, *sub, target, &eps);
              target = InternalSerializeUnknownFieldsToArray(entry_unknown, target, &eps);
              // Flushes what is still buffered and gives back the unused tail, so that `bytes`
              // holds just what was written. It has to run before the swap below.
              eps.Trim(target);
            }
            reflection->MutableUnknownFields(msg)->AddLengthDelimited(field->number())->swap(bytes);
            // The entry is the last element, as this call added it. It is removed only now because
            // entry_unknown, read above, belongs to it.
            reflection->RemoveLast(msg, field);
          }
        }
      }
      return ptr;
    }
  }
  return ptr;
}

// ---------------------------------------------------------------- sizes and writes
//
// By the type's plan where it covers the message, else field by field
// (wire_format_fields.cc).

namespace {

// The fields a message writes. Sizing and writing walk every nested message
// twice, so the lists come from the per-thread stack.
class FieldsToWrite : public ScopedFieldList {
 public:
  // A map entry lists both its fields whether set or not, since key and value are written even
  // when they hold defaults. Other messages list what ListFields reports. The list is borrowed
  // from a per-thread stack, so these objects must be released in reverse order of creation, as
  // scoping does.
  explicit FieldsToWrite(const Message& msg) {
    const Descriptor* descriptor = msg.GetDescriptor();
    if (descriptor->options().map_entry()) {
      // push_back appends, so whatever the borrowed list held before has to go first.
      fields()->clear();
      for (int i = 0; i < descriptor->field_count(); ++i) fields()->push_back(descriptor->field(i));
    } else {
      msg.GetReflection()->ListFields(msg, fields());
    }
  }
};

}  // namespace

// Sums the sizes of the fields, then of the unknown fields, unless the type's plan covers the
// message. It must make the same choices as _InternalSerialize, because buffers and length
// prefixes rely on the size matching the bytes written.
size_t WireFormat::ByteSize(const Message& msg) {
  const WirePlan* plan = msg.GetReflection()->GetWirePlan();
  if (plan != nullptr && plan->Covers(msg)) return plan->ByteSize(msg);
  size_t total = 0;
  const FieldsToWrite fields(msg);
  for (const FieldDescriptor* field : fields) total += FieldByteSize(field, msg);
  const UnknownFieldSet& unknown = msg.GetReflection()->GetUnknownFields(msg);
  // Unknown fields of a MessageSet are written as items, which differ in size from plain fields.
  // _InternalSerialize has the matching branch.
  if (IsMessageSetType(msg.GetDescriptor())) {
    total += ComputeUnknownMessageSetItemsSize(unknown);
  } else {
    total += ComputeUnknownFieldsSize(unknown);
  }
  return total;
}

// Each writer takes the current position and returns the one after its bytes, so target must be
// passed through every call. Unknown fields come last, after the known ones. The message must not
// change between sizing and writing.
uint8_t* WireFormat::_InternalSerialize(const Message& msg, uint8_t* target,
                                        io::EpsCopyOutputStream* stream) {
  const WirePlan* plan = msg.GetReflection()->GetWirePlan();
  if (plan != nullptr && plan->Covers(msg)) return plan->Serialize(msg, target, stream);
  const FieldsToWrite fields(msg);
  for (const FieldDescriptor* field : fields) {
    target = InternalSerializeField(field, msg, target, stream);
  }
  const UnknownFieldSet& unknown = msg.GetReflection()->GetUnknownFields(msg);
  if (IsMessageSetType(msg.GetDescriptor())) {
    return InternalSerializeUnknownMessageSetItemsToArray(unknown, target, stream);
  }
  return InternalSerializeUnknownFieldsToArray(unknown, target, stream);
}

// ---------------------------------------------------------------- message defaults

size_t ReflectiveByteSize(const Message& message) {
  // Sizes the message and stores the result as its cached size, which WireFormat::ByteSize does
  // not do for the message it is given. With a covering plan one walk does both; otherwise the
  // size is stored below.
  const WirePlan* plan = message.GetReflection()->GetWirePlan();
  if (plan != nullptr && plan->Covers(message)) return plan->ByteSizeAndCache(message);
  const size_t size = WireFormat::ByteSize(message);
  *message.AccessCachedSize() = static_cast<uint32_t>(size);
  return size;
}

// Parses by the type's table. Fields the table does not handle itself reach ReflectionFallback,
// and types with a minimal table reach ReflectionParseLoop, so reflection fills the gaps.
const char* ReflectiveParse(Message* message, const char* ptr, ParseContext* ctx) {
  const Reflection* reflection = GetReflectionOrDie(*message);
  const TcParseTableBase* table = reflection->GetTcParseTable();
  ptr = TcParser::ParseLoop(message, ptr, ctx, table);
  // Runs once the whole message is merged, since a required field may come at any point of the
  // input. A failed parse skips it.
  if (ptr != nullptr && ctx->check_required_fields()) NoteMissingRequired(message, ctx);
  return ptr;
}

uint8_t* ReflectiveSerialize(const Message& message, uint8_t* target,
                             io::EpsCopyOutputStream* stream) {
  const WirePlan* plan = message.GetReflection()->GetWirePlan();
  if (plan != nullptr && plan->Covers(message)) return plan->Serialize(message, target, stream);
  return WireFormat::_InternalSerialize(message, target, stream);
}

// ---------------------------------------------------------------- fallbacks

const char* TcParser::ReflectionFallback(TESSERA_TC_PARAM_DECL) {
  // A null ptr must not get past this line: the field parse below would read through it.
  if (ptr == nullptr) return GenericFallback(msg, ptr, ctx, data, table, hasbits);
  // Has-bits that the fast path gathered are still in `hasbits`. They are stored before any return
  // or reflection call below, or fields already parsed would look unset. OR keeps the bits the
  // message already has. An offset of 0 means the type has no has-bits; FillHeader writes it so.
  if (table->has_bits_offset != 0) {
    *reinterpret_cast<uint32_t*>(reinterpret_cast<char*>(msg) + table->has_bits_offset) |=
        static_cast<uint32_t>(hasbits);
  }
  const uint32_t tag = data.tag();
  if (tag == 0 || (tag & 7) == WFL::WIRETYPE_END_GROUP) {
    ctx->SetLastTag(tag);
    return ptr;
  }
  auto* message = static_cast<Message*>(msg);
  const Metadata metadata = message->GetMetadata();
  // Also finds extensions, which the table has no entries for. What is found neither way comes
  // back null and is kept as an unknown field.
  const FieldDescriptor* field =
      FindField(metadata.descriptor, metadata.reflection, tag >> 3, ctx, true);
  return WireFormat::_InternalParseAndMergeField(message, ptr, ctx, tag, metadata.reflection,
                                                 field);
}

// Takes over the whole message, not one field: _InternalParse runs its own loop to the end, so the
// table and the tag data have no further use.
const char* TcParser::ReflectionParseLoop(TESSERA_TC_PARAM_DECL) {
  (void)data;
  (void)table;
  (void)hasbits;
  return WireFormat::_InternalParse(static_cast<Message*>(msg), ptr, ctx);
}

// ---------------------------------------------------------------- the table

namespace {

// Answers the generator's per-field questions from the reflection schema.
class ReflectionOptionProvider final : public TailCallTableInfo::OptionProvider {
 public:
  explicit ReflectionOptionProvider(const Reflection* reflection) : reflection_(reflection) {}

  TailCallTableInfo::PerFieldOptions GetForField(const FieldDescriptor* field) const override {
    TailCallTableInfo::PerFieldOptions options{};
    // Every field gets the same weight, so this value favours none of them.
    options.presence_probability = 1.0f;
    if (reflection_->IsEagerlyVerifiedLazyField(field)) {
      options.lazy_opt = field_layout::kTvEager;
    } else if (reflection_->IsLazilyVerifiedLazyField(field)) {
      options.lazy_opt = field_layout::kTvLazy;
    }
    options.is_string_inlined = reflection_->IsInlined(field);
    options.is_implicitly_weak = false;
    options.use_direct_tcparser_table = false;
    // The top bit of an offset marks a field kept in the split part: 0x80000010 >> 31 is 1, 0x10
    // >> 31 is 0. It is looked at only when the layout is split.
    options.should_split = reflection_->schema().IsSplit() &&
                           (reflection_->schema().offsets[field->index()] >> 31) != 0;
    return options;
  }

 private:
  const Reflection* const reflection_;
};

// `a` must be a power of two, as the mask works only then. AlignUp(70, 4) is 73 with the low two
// bits cleared, 72; AlignUp(72, 8) stays 72.
size_t AlignUp(size_t n, size_t a) { return (n + a - 1) & ~(a - 1); }

// One fast entry under mask 0: every tag reaches the reflective loop.
const TcParseTableBase* CreateMinimalTcParseTable(const ReflectionSchema& schema) {
  // Used for MessageSet types and types with weak fields. The table is a header, one fast entry
  // and 8 zero bytes. With a 16-byte entry, the 72 bytes asserted below leave 48 for the header.
  constexpr size_t kSize = sizeof(TcParseTableBase) + sizeof(TcParseTableBase::FastFieldEntry) + 8;
  static_assert(kSize == 72);
  void* mem = ::operator new(kSize);
  std::memset(mem, 0, kSize);
  auto* table = new (mem) TcParseTableBase{};
  table->default_instance = schema.default_instance;
  // No fallback is needed, because the single fast entry hands the complete message to
  // ReflectionParseLoop.
  table->fallback = nullptr;
  auto* fast = reinterpret_cast<TcParseTableBase::FastFieldEntry*>(table + 1);
  fast->target = &TcParser::ReflectionParseLoop;
  fast->bits = TcFieldData();
  return table;
}

// The generator's answer for the type, over its fields sorted by number.
TailCallTableInfo GenerateTableInfo(const Reflection* reflection) {
  const ReflectionSchema& schema = reflection->schema();
  const Descriptor* descriptor = reflection->descriptor();
  std::vector<int> has_bit_indices;
  std::vector<int> inlined_string_indices;
  for (int i = 0; i < descriptor->field_count(); ++i) {
    // Indexed by the field's place in the descriptor, not by its place in the sorted list built
    // below. -1 stands for no has-bit.
    has_bit_indices.push_back(schema.HasHasbits() ? static_cast<int>(schema.has_bit_indices[i])
                                                  : -1);
    const FieldDescriptor* field = descriptor->field(i);
    if (reflection->IsInlined(field)) {
      // The list stays empty when the type has no inlined string. The first one found sizes it to
      // the field count, filled with -1; later calls to resize change nothing.
      inlined_string_indices.resize(static_cast<size_t>(descriptor->field_count()), -1);
      inlined_string_indices[static_cast<size_t>(i)] =
          static_cast<int>(schema.inlined_string_indices[i]);
    }
  }
  std::vector<const FieldDescriptor*> fields;
  for (int i = 0; i < descriptor->field_count(); ++i) fields.push_back(descriptor->field(i));
  // Declaration order may differ from number order. FillHeader relies on the sorting when it takes
  // the last entry's number as the highest.
  std::sort(fields.begin(), fields.end(), [](const FieldDescriptor* a, const FieldDescriptor* b) {
    return a->number() < b->number();
  });
  const ReflectionOptionProvider provider(reflection);
  return TailCallTableInfo(descriptor, TailCallTableInfo::MessageOptions{false, false, false},
                           provider, fields, has_bit_indices, inlined_string_indices);
}

// Where each part of the table starts (doc/parse_tables.md).
struct TableLayout {
  // A count of entries; the other members are bytes, measured from the start of the header.
  size_t fast_entries;
  size_t lookup_offset;
  size_t entries_offset;
  size_t aux_offset;
  size_t byte_size;
};

// The parts follow one another: header, fast entries (16 bytes each), lookup words (2), field
// entries (12), aux entries (8), names. Take a 48-byte header, 2 fast entries, 2 lookup words, 2
// fields, 1 aux entry and 10 bytes of names: lookup starts at 80, entries at 84, aux at 108
// rounded up to 112, and the size is 120 + 10 = 130.
TableLayout LayOutTable(const TailCallTableInfo& info) {
  TableLayout layout;
  layout.fast_entries = info.fast_path_fields.size();
  // The count has to be a power of two, or the mask made from it in FillHeader would not reach
  // every slot.
  CHECK(static_cast<int>(layout.fast_entries) == 1 << info.table_size_log2)
      << "static_cast<int>(fast_entries_count) == 1 << table_info.table_size_log2";
  layout.lookup_offset = sizeof(TcParseTableBase) + 16 * layout.fast_entries;
  layout.entries_offset = AlignUp(layout.lookup_offset + 2 * info.num_to_entry_table.size16(), 4);
  layout.aux_offset = AlignUp(layout.entries_offset + 12 * info.field_entries.size(), 8);
  layout.byte_size = layout.aux_offset + 8 * info.aux_entries.size() + info.field_name_data.size();
  return layout;
}

void FillHeader(const ReflectionSchema& schema, const TailCallTableInfo& info,
                const TableLayout& layout, TcParseTableBase* res) {
  // 0 says the type has none, and readers of the table test for it, as ReflectionFallback does.
  res->has_bits_offset = static_cast<uint16_t>(schema.HasHasbits() ? schema.has_bits_offset : 0);
  res->extension_offset =
      static_cast<uint16_t>(schema.HasExtensionSet() ? schema.extensions_offset : 0);
  res->max_field_number = info.field_entries.empty()
                              ? 0
                              : static_cast<uint32_t>(info.field_entries.back().field->number());
  // Covers the tag bits just above the three of the wire type: 1 entry gives 0, 4 give 24, 32 give
  // 248. 32 is the largest power of two whose mask fits in the uint8_t.
  res->fast_idx_mask = static_cast<uint8_t>(8 * layout.fast_entries - 8);
  res->lookup_table_offset = static_cast<uint16_t>(layout.lookup_offset);
  res->skipmap32 = info.num_to_entry_table.skipmap32;
  res->field_entries_offset = static_cast<uint32_t>(layout.entries_offset);
  res->num_field_entries = static_cast<uint16_t>(info.field_entries.size());
  res->num_aux_entries = static_cast<uint16_t>(info.aux_entries.size());
  res->aux_offset = static_cast<uint32_t>(layout.aux_offset);
  res->default_instance = schema.default_instance;
  res->fallback = &TcParser::ReflectionFallback;
}

void FillFastEntries(const Reflection* reflection, const TailCallTableInfo& info,
                     TcParseTableBase* res) {
  auto* fast = reinterpret_cast<TcParseTableBase::FastFieldEntry*>(res + 1);
  for (size_t i = 0; i < info.fast_path_fields.size(); ++i) {
    const TailCallTableInfo::FastFieldInfo& f = info.fast_path_fields[i];
    switch (f.kind) {
      case TailCallTableInfo::FastFieldInfo::kField: {
        TcParseFunction fn = ToTcParseFunctionPointer(f.func);
        // The slot gets MiniParse, like an empty one, so that its target is not null; the missing
        // function is logged.
        if (fn == nullptr) {
          LOG(ERROR) << "Failed to find function: " << static_cast<int>(f.func);
          fn = &TcParser::MiniParse;
        }
        fast[i].target = fn;
        fast[i].bits = TcFieldData(
            f.coded_tag, f.hasbit_idx, f.aux_idx,
            static_cast<uint16_t>(ReflectionAccessor::GetFieldOffset(reflection, f.field)));
        break;
      }
      case TailCallTableInfo::FastFieldInfo::kNonField:
        fast[i].target = ToTcParseFunctionPointer(f.func);
        // The data sits above the 16 bits of the coded tag: data 0x12 with tag 0x0B gives
        // 0x12000B. Widening to 64 bits first keeps the shift from losing high bits.
        fast[i].bits = TcFieldData(uint64_t{f.nonfield_data} << 16 | f.coded_tag);
        break;
      case TailCallTableInfo::FastFieldInfo::kEmpty:
        fast[i].target = &TcParser::MiniParse;
        fast[i].bits = TcFieldData();
        break;
    }
  }
}

// Writes the lookup part as 16-bit words. Each block is its first field number, low half first
// (0x12345 becomes 0x2345, 0x0001), then its entry count, then a skipmap and field-entry offset
// per entry. Two words of 0xFFFF close the list, read together as a first number above any valid
// field number. The words written must match the size16() that LayOutTable reserved.
void FillLookupTable(const TailCallTableInfo& info, const TableLayout& layout,
                     TcParseTableBase* res) {
  auto* lookup = reinterpret_cast<uint16_t*>(reinterpret_cast<char*>(res) + layout.lookup_offset);
  for (const TailCallTableInfo::SkipEntryBlock& block : info.num_to_entry_table.blocks) {
    *lookup++ = static_cast<uint16_t>(block.first_fnum & 0xFFFF);
    *lookup++ = static_cast<uint16_t>(block.first_fnum >> 16);
    *lookup++ = static_cast<uint16_t>(block.entries.size());
    for (const TailCallTableInfo::SkipEntry16& entry : block.entries) {
      *lookup++ = entry.skipmap;
      *lookup++ = entry.field_entry_offset;
    }
  }
  *lookup++ = 0xFFFF;
  *lookup++ = 0xFFFF;
}

// `aux` is the generator's list: an enum left to the fallback clears its
// entry there.
void FillFieldEntries(const Reflection* reflection, const TailCallTableInfo& info,
                      const TableLayout& layout, std::vector<TailCallTableInfo::AuxEntry>& aux,
                      TcParseTableBase* res) {
  // Entries stand in the order of info.field_entries, which the lookup offsets refer to, so a
  // field left to the fallback still fills its slot. Runs before FillAuxEntries, because it may
  // change `aux`.
  const ReflectionSchema& schema = reflection->schema();
  auto* entries = reinterpret_cast<TcParseTableBase::FieldEntry*>(reinterpret_cast<char*>(res) +
                                                                  layout.entries_offset);
  for (size_t i = 0; i < info.field_entries.size(); ++i) {
    const TailCallTableInfo::FieldEntryInfo& e = info.field_entries[i];
    const FieldDescriptor* field = e.field;
    // CreateTcParseTable gives types with weak fields the minimal table, so none should arrive
    // here.
    CHECK(!field->options().weak()) << "!field->options().weak()";
    // A closed enum that needs a validator function cannot be expressed in the aux entries. Its
    // entry is zeroed, and its aux entry cleared so that FillAuxEntries does not stop at
    // kEnumValidator. Closed enums described by a range keep their entries.
    if (field->type() == FieldDescriptor::TYPE_ENUM &&
        !cpp::HasPreservingUnknownEnumSemantics(field) &&
        aux[e.aux_idx].type == TailCallTableInfo::kEnumValidator) {
      // Left to the fallback.
      entries[i] = TcParseTableBase::FieldEntry{0, 0, 0, 0};
      aux[e.aux_idx].type = TailCallTableInfo::kNothing;
      continue;
    }
    TcParseTableBase::FieldEntry& out = entries[i];
    out.offset = ReflectionAccessor::GetFieldOffset(reflection, field);
    if (const OneofDescriptor* oneof = field->real_containing_oneof()) {
      // The unit depends on the kind of presence. For a oneof this is the byte offset of its
      // 4-byte case word: case offset 40 and index 2 give 48. For a has-bit, below, it counts bits
      // from the start of the message: has-bits at byte 16 and index 5 give 133.
      out.has_idx = schema.oneof_case_offset + 4 * oneof->index();
    } else if (schema.HasHasbits() && e.hasbit_idx >= 0) {
      out.has_idx = schema.has_bits_offset * 8 + e.hasbit_idx;
    } else {
      out.has_idx = 0;
    }
    out.aux_idx = e.aux_idx;
    out.type_card = e.type_card;
  }
}

void FillAuxEntries(const Reflection* reflection,
                    const std::vector<TailCallTableInfo::AuxEntry>& aux, const TableLayout& layout,
                    TcParseTableBase* res) {
  const ReflectionSchema& schema = reflection->schema();
  auto* aux_out = reinterpret_cast<TcParseTableBase::FieldAux*>(reinterpret_cast<char*>(res) +
                                                                layout.aux_offset);
  // Field and fast entries refer to aux entries by index, so each one keeps its place, cleared
  // ones included.
  for (size_t i = 0; i < aux.size(); ++i) {
    const TailCallTableInfo::AuxEntry& a = aux[i];
    switch (a.type) {
      case TailCallTableInfo::kNothing:
        aux_out[i] = TcParseTableBase::FieldAux();
        break;
      case TailCallTableInfo::kInlinedStringDonatedOffset:
        aux_out[i] = TcParseTableBase::FieldAux::Offset(
            static_cast<uint32_t>(schema.inlined_string_donated_offset));
        break;
      case TailCallTableInfo::kSplitOffset:
        aux_out[i] = TcParseTableBase::FieldAux::Offset(static_cast<uint32_t>(schema.split_offset));
        break;
      case TailCallTableInfo::kSplitSizeof:
        aux_out[i] = TcParseTableBase::FieldAux::Offset(static_cast<uint32_t>(schema.sizeof_split));
        break;
      case TailCallTableInfo::kSubMessage:
        // The default instance stands for the sub-message's type.
        aux_out[i] = TcParseTableBase::FieldAux(static_cast<const MessageLite*>(
            ReflectionAccessor::GetDefaultMessageInstance(reflection, a.field)));
        break;
      case TailCallTableInfo::kEnumRange:
        aux_out[i] = TcParseTableBase::FieldAux(
            TcParseTableBase::FieldAux::EnumRange{a.enum_first, a.enum_count});
        break;
      case TailCallTableInfo::kNumericOffset:
        aux_out[i] = TcParseTableBase::FieldAux::Offset(static_cast<uint32_t>(a.offset));
        break;
      case TailCallTableInfo::kMapAuxInfo:
        // An all-clear record sends map fields to the fallback.
        aux_out[i] = TcParseTableBase::FieldAux::Raw(0);
        break;
      // Validators used by field entries were turned into kNothing by FillFieldEntries, so one
      // that is still here stops the program.
      case TailCallTableInfo::kEnumValidator:
        LOG(FATAL) << "Not supported.";
        break;
      default:
        LOG(FATAL) << "Not supported";
    }
  }
}

}  // namespace

const TcParseTableBase* CreateTcParseTable(const Reflection* reflection) {
  // Builds the table in one block of memory; the caller owns it and releases it with
  // DestroyTcParseTable. The order is fixed: generate, lay out, allocate, then fill, with field
  // entries before aux entries.
  const ReflectionSchema& schema = reflection->schema();
  const Descriptor* descriptor = reflection->descriptor();
  bool has_weak = false;
  for (int i = 0; i < descriptor->field_count(); ++i) {
    has_weak |= descriptor->field(i)->options().weak();
  }
  if (descriptor->options().message_set_wire_format() || has_weak) {
    return CreateMinimalTcParseTable(schema);
  }

  const TailCallTableInfo info = GenerateTableInfo(reflection);
  const TableLayout layout = LayOutTable(info);
  void* mem = ::operator new(layout.byte_size);
  // Clears the gaps that alignment leaves between the parts, which no fill step writes.
  std::memset(mem, 0, layout.byte_size);
  auto* res = new (mem) TcParseTableBase{};
  FillHeader(schema, info, layout, res);
  FillFastEntries(reflection, info, res);
  FillLookupTable(info, layout, res);
  // A copy, because FillFieldEntries clears some entries and `info` is const. Its length must not
  // change, since the layout was computed from it.
  std::vector<TailCallTableInfo::AuxEntry> aux = info.aux_entries;
  FillFieldEntries(reflection, info, layout, aux, res);
  FillAuxEntries(reflection, aux, layout, res);
  // Names follow the last 8-byte aux entry directly, with no alignment, as LayOutTable counted
  // them.
  char* names = reinterpret_cast<char*>(res) + layout.aux_offset + 8 * aux.size();
  std::memcpy(names, info.field_name_data.data(), info.field_name_data.size());
  // name_data() finds the names from the header's own fields, so this ties the filled header to
  // the layout: the names must end exactly at the end of the block.
  CHECK(res->name_data() + info.field_name_data.size() - reinterpret_cast<char*>(res) ==
        static_cast<ptrdiff_t>(layout.byte_size))
      << "res->name_data() + table_info.field_name_data.size() - reinterpret_cast<char*>(res) == "
         "byte_size";
  return res;
}

// The tables come from a plain ::operator new, so they are freed the same way, without running a
// destructor.
void DestroyTcParseTable(const TcParseTableBase* table) {
  ::operator delete(const_cast<TcParseTableBase*>(table));
}

}  // namespace tessera::internal
