/*
 * Builds message objects at run time from a Descriptor, with no generated class behind them. The
 * factory lays out a type once and keeps the layout, the reflection and a prototype in a TypeInfo,
 * guarded by its mutex; New then makes further messages from that shared TypeInfo. SharedCtor,
 * SharedDtor and Clear walk the same offsets, so the storage picked in StorageOf must match the
 * type that each of them constructs, destroys or resets. The factory owns the TypeInfo while
 * messages hold a plain pointer to it, so a factory must outlive its messages.
 */
#include "tessera/reflection/dynamic_message.h"

#include <cstddef>
#include <cstring>
#include <new>
#include <string>

#include "keel/cord/cord.h"
#include "keel/log/check.h"
#include "keel/log/log.h"
#include "tessera/arena/arena.h"
#include "tessera/arena/arena_string_ptr.h"
#include "tessera/arena/repeated_field.h"
#include "tessera/arena/repeated_ptr_field.h"
#include "tessera/arena/string_piece_field.h"
#include "tessera/descriptor/descriptor.h"
#include "tessera/reflection/map_field.h"
#include "tessera/reflection/reflection_internal.h"
#include "tessera/reflection/weak_field_map.h"
#include "tessera/wire/extension_set.h"
#include "tessera/wire/generated_message_tctable_impl.h"
#include "tessera/wire/lazy_field.h"
#include "tessera/wire/unknown_field_set.h"

namespace tessera {

using internal::ArenaStringPtr;
using internal::DynamicMapField;
using internal::ExtensionSet;
using internal::LazyField;
using internal::StringPieceField;
using internal::WeakFieldMap;

namespace {

// Stored in the offsets table for weak fields and members of real oneofs, which have no storage of
// their own. Code that walks the fields must skip these or use the oneof slot before it turns an
// offset into a pointer.
constexpr uint32_t kInvalidFieldOffsetTag = 0x40000000u;

// The size of the fixed part: vtable, metadata word, type info, cached size.
constexpr int32_t kFixedPartSize = 28;

// Callers switch on the result with CORD and STRING_PIECE as cases and treat the default branch as
// the plain string, so the range check here is what keeps an unknown value from being taken for a
// plain string.
int CType(const FieldDescriptor* field) {
  const int ctype = field->options().ctype();
  // A value no valid descriptor carries would lay out a broken type.
  CHECK(ctype >= 0 && ctype <= 2) << "Can't get here.";
  return ctype;
}

// Repeated message fields are never lazy here, whatever their options say, so the repeated
// branches elsewhere need no lazy case.
bool IsLazy(const FieldDescriptor* field) {
  return field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE && !field->is_repeated() &&
         (field->options().lazy() || field->options().unverified_lazy());
}

// A map field is also a repeated field, so the layout, construction and destruction code asks this
// inside its repeated branch, before falling back to RepeatedPtrField<Message>.
bool IsMap(const FieldDescriptor* field) {
  return field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE && field->is_map();
}

// A proto3 optional field sits in a synthetic oneof, for which real_containing_oneof() is null.
// Such a field gets its own storage like any other singular field instead of sharing a slot.
bool InRealOneof(const FieldDescriptor* field) { return field->real_containing_oneof() != nullptr; }

// The storage a field takes in the message (not for real-oneof members).
struct Storage {
  int size;
  // Must be a power of two, because AlignTo masks with it.
  int align;
};

// Decides size and alignment by the same tests (repeated, cpp_type, CType, IsMap, IsLazy) that
// SharedCtor uses to choose what to construct. A change in one must be made in the other, and in
// SharedDtor and BuildClearSteps, or objects overlap or are read as the wrong type.
Storage StorageOf(const FieldDescriptor* field) {
  if (field->is_repeated()) {
    switch (field->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32:
      case FieldDescriptor::CPPTYPE_UINT32:
      case FieldDescriptor::CPPTYPE_ENUM:
      case FieldDescriptor::CPPTYPE_FLOAT:
        // One element type stands in for every four-byte type. SharedCtor constructs RepeatedField
        // of uint32_t, float or int in this space, which relies on the container's size not
        // depending on which of them it holds.
        return {sizeof(RepeatedField<int32_t>), 8};
      case FieldDescriptor::CPPTYPE_INT64:
      case FieldDescriptor::CPPTYPE_UINT64:
      case FieldDescriptor::CPPTYPE_DOUBLE:
        return {sizeof(RepeatedField<int64_t>), 8};
      case FieldDescriptor::CPPTYPE_BOOL:
        return {sizeof(RepeatedField<bool>), 8};
      case FieldDescriptor::CPPTYPE_STRING:
        switch (CType(field)) {
          case FieldOptions::CORD:
            return {sizeof(RepeatedField<keel::Cord>), 8};
          case FieldOptions::STRING_PIECE:
            return {sizeof(RepeatedPtrField<StringPieceField>), 8};
          default:
            return {sizeof(RepeatedPtrField<std::string>), 8};
        }
      case FieldDescriptor::CPPTYPE_MESSAGE:
        if (IsMap(field)) return {sizeof(DynamicMapField), 8};
        return {sizeof(RepeatedPtrField<Message>), 8};
    }
  } else {
    switch (field->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32:
      case FieldDescriptor::CPPTYPE_UINT32:
      case FieldDescriptor::CPPTYPE_ENUM:
      case FieldDescriptor::CPPTYPE_FLOAT:
        return {4, 4};
      case FieldDescriptor::CPPTYPE_INT64:
      case FieldDescriptor::CPPTYPE_UINT64:
      case FieldDescriptor::CPPTYPE_DOUBLE:
        return {8, 8};
      case FieldDescriptor::CPPTYPE_BOOL:
        return {1, 1};
      case FieldDescriptor::CPPTYPE_STRING:
        switch (CType(field)) {
          case FieldOptions::CORD:
            return {sizeof(keel::Cord), 8};
          case FieldOptions::STRING_PIECE:
            return {sizeof(StringPieceField), 8};
          default:
            return {sizeof(ArenaStringPtr), 8};
        }
      case FieldDescriptor::CPPTYPE_MESSAGE:
        // A lazy field is embedded in the message as an object, while an ordinary submessage is
        // just a pointer that may be null.
        if (IsLazy(field)) return {sizeof(LazyField), 8};
        return {sizeof(Message*), 8};
    }
  }
  LOG(FATAL) << "Can't get here.";
  return {0, 1};
}

// Rounds up to the next multiple of a power of two and leaves multiples alone: AlignTo(28, 8) is
// 35 & ~7 = 32, and AlignTo(32, 8) is 39 & ~7 = 32.
int32_t AlignTo(int32_t offset, int32_t align) { return (offset + align - 1) & ~(align - 1); }

}  // namespace

// ---------------------------------------------------------------- clear steps

struct DynamicMessage::ClearStep {
  enum Kind : uint8_t {
    kScalar1,  // bool
    kScalar4,  // int32, uint32, enum, float
    kScalar8,  // int64, uint64, double
    kString,   // ArenaStringPtr
    kMessage,  // Message*
    kRepeatedScalar,
    kRepeatedString,
    kRepeatedMessage,
    kOneofScalar,   // a member of a real oneof, by its case word
    kOneofString,   // ArenaStringPtr in the oneof slot
    kOneofMessage,  // Message* in the oneof slot
    kOneofOther,    // through Reflection::ClearOneof
    kOther,         // through Reflection::ClearField
  };
  Kind kind;
  uint32_t offset;       // storage; for oneof members the oneof slot
  uint32_t case_offset;  // oneof members: the case word
  uint32_t number;       // oneof members: the case value
  // The default value's own bytes, copied to the start of this word. They are copied back with the
  // same width, so the byte order of the machine does not matter; the bytes past ScalarSize(kind)
  // stay zero.
  uint64_t default_bits;
  // Needed for the kinds that go through Reflection, which takes a descriptor rather than an
  // offset.
  const FieldDescriptor* field;
  // kString: the default is empty, so an emptied string reads as the
  // default and keeps its buffer for the next value (as generated classes
  // do); else the field goes back to its default.
  bool keep_string;
};

// Sorts the fields into two lists: clear_by_bit for singular fields with a has-bit, indexed by
// that bit, and clear_steps for the rest. It reads the offsets, has-bit indices and oneof case
// offset from the TypeInfo, so it must run after the layout is final.
void DynamicMessage::BuildClearSteps(TypeInfo* info) {
  const Descriptor* type = info->type;
  const int field_count = type->field_count();
  for (int i = 0; i < field_count; ++i) {
    // One weak field rules out steps for the whole type: its offset is only the invalid tag.
    // clear_by_steps is not set on this path, and Clear falls back to Message::Clear.
    if (type->field(i)->options().weak()) return;
  }
  info->clear_by_steps = true;
  for (int i = 0; i < field_count; ++i) {
    const FieldDescriptor* field = type->field(i);
    ClearStep step{};
    step.field = field;
    // The general kind is the starting point; the switches below replace it only where a direct
    // way exists. Cord, StringPieceField, map and lazy fields outside oneofs keep it.
    step.kind = ClearStep::kOther;
    const bool plain_string = field->cpp_type() == FieldDescriptor::CPPTYPE_STRING &&
                              CType(field) == FieldOptions::STRING;
    if (const OneofDescriptor* oneof = field->real_containing_oneof()) {
      // The member's own entry in offsets holds the invalid tag. The shared slots come after the
      // per-field entries, so with 5 fields the oneof with index 1 is found at offsets[6].
      step.offset = info->offsets[field_count + oneof->index()];
      // Case words are four bytes each, in oneof order: with the case array at offset 40, the
      // oneof with index 2 has its word at 48.
      step.case_offset = static_cast<uint32_t>(info->oneof_case_offset) + 4 * oneof->index();
      step.number = static_cast<uint32_t>(field->number());
      switch (field->cpp_type()) {
        case FieldDescriptor::CPPTYPE_STRING:
          step.kind = plain_string ? ClearStep::kOneofString : ClearStep::kOneofOther;
          break;
        case FieldDescriptor::CPPTYPE_MESSAGE:
          step.kind = IsLazy(field) ? ClearStep::kOneofOther : ClearStep::kOneofMessage;
          break;
        default:
          step.kind = ClearStep::kOneofScalar;
          break;
      }
      info->clear_steps.push_back(step);
      continue;
    }
    step.offset = info->offsets[i];
    if (field->is_repeated()) {
      switch (field->cpp_type()) {
        case FieldDescriptor::CPPTYPE_STRING:
          if (plain_string) step.kind = ClearStep::kRepeatedString;
          break;
        case FieldDescriptor::CPPTYPE_MESSAGE:
          if (!IsMap(field)) step.kind = ClearStep::kRepeatedMessage;
          break;
        default:
          step.kind = ClearStep::kRepeatedScalar;
          break;
      }
      info->clear_steps.push_back(step);
      continue;
    }
    switch (field->cpp_type()) {
#define SCALAR_DEFAULT(CPPTYPE, KIND, VALUE)                 \
  case FieldDescriptor::CPPTYPE_##CPPTYPE: {                 \
    const auto value = VALUE;                                \
    static_assert(sizeof value <= sizeof step.default_bits); \
    std::memcpy(&step.default_bits, &value, sizeof value);   \
    step.kind = ClearStep::KIND;                             \
    break;                                                   \
  }
      SCALAR_DEFAULT(INT32, kScalar4, field->default_value_int32())
      SCALAR_DEFAULT(UINT32, kScalar4, field->default_value_uint32())
      SCALAR_DEFAULT(FLOAT, kScalar4, field->default_value_float())
      SCALAR_DEFAULT(ENUM, kScalar4, field->default_value_enum()->number())
      SCALAR_DEFAULT(INT64, kScalar8, field->default_value_int64())
      SCALAR_DEFAULT(UINT64, kScalar8, field->default_value_uint64())
      SCALAR_DEFAULT(DOUBLE, kScalar8, field->default_value_double())
      SCALAR_DEFAULT(BOOL, kScalar1, field->default_value_bool())
#undef SCALAR_DEFAULT
      case FieldDescriptor::CPPTYPE_STRING:
        if (plain_string) step.kind = ClearStep::kString;
        // Without a default, or with an explicitly empty one, emptying the buffer gives the right
        // value. With a default such as "abc" it would read as "" instead, so Clear must restore
        // the default state.
        step.keep_string = !field->has_default_value() || field->default_value_string().empty();
        break;
      case FieldDescriptor::CPPTYPE_MESSAGE:
        if (!IsLazy(field)) step.kind = ClearStep::kMessage;
        break;
    }
    // 0xFFFFFFFF stands for no has-bit, both for a single field and when the type has no index
    // table at all.
    const uint32_t bit =
        info->has_bits_indices != nullptr ? info->has_bits_indices[i] : 0xFFFFFFFFu;
    if (bit == 0xFFFFFFFFu) {
      info->clear_steps.push_back(step);
    } else {
      // Position equals has-bit number, which lets Clear go from a set bit straight to its step.
      if (info->clear_by_bit.size() <= bit) info->clear_by_bit.resize(bit + 1);
      info->clear_by_bit[bit] = step;
    }
  }
}

namespace {

// Meant for the three scalar kinds only; any other kind would yield 8.
size_t ScalarSize(DynamicMessage::ClearStep::Kind kind) {
  using Step = DynamicMessage::ClearStep;
  return kind == Step::kScalar1 ? 1 : kind == Step::kScalar4 ? 4 : 8;
}

}  // namespace

// Clears in four stages: fields whose has-bit is set, the remaining fields by looking at their
// stored value, the extensions, then the unknown fields. Buffers and submessages are kept for
// reuse where presence is recorded elsewhere than in the value itself.
void DynamicMessage::Clear() {
  const TypeInfo* info = type_info_;
  // The prototype lists no fields; types with weak fields have no steps.
  if (!info->clear_by_steps || is_prototype()) {
    Message::Clear();
    return;
  }
  char* base = reinterpret_cast<char*>(this);
  Arena* arena = GetArena();
  const Reflection* reflection = info->reflection.get();
  // Fields with a has-bit: the set bits name the fields to clear.
  if (!info->clear_by_bit.empty()) {
    auto* has_bits = reinterpret_cast<uint32_t*>(base + info->has_bits_offset);
    const size_t words = (info->clear_by_bit.size() + 31) / 32;
    for (size_t w = 0; w < words; ++w) {
      // A local copy drives the loop, so whatever ClearField does to the stored word cannot
      // disturb the walk.
      uint32_t bits = has_bits[w];
      if (bits == 0) continue;
      // Each has-bit word covers 32 steps. Bit 37 is in word 1 at position 5, so its step is
      // clear_by_bit[32 + 5].
      const ClearStep* word_steps = info->clear_by_bit.data() + 32 * w;
      do {
        // __builtin_ctz is undefined for zero; the check above and the loop condition keep bits
        // non-zero here.
        const ClearStep& step = word_steps[__builtin_ctz(bits)];
        // Drops the lowest set bit: 0b1100 & 0b1011 leaves 0b1000. The loop runs once per set bit,
        // not once per field.
        bits &= bits - 1;
        char* p = base + step.offset;
        switch (step.kind) {
          case ClearStep::kScalar1:
          case ClearStep::kScalar4:
          case ClearStep::kScalar8:
            std::memcpy(p, &step.default_bits, ScalarSize(step.kind));
            break;
          case ClearStep::kString: {
            auto* str = reinterpret_cast<ArenaStringPtr*>(p);
            if (step.keep_string) {
              str->ClearToEmpty();
            } else {
              str->Destroy();
              str->InitDefault();
            }
            break;
          }
          case ClearStep::kMessage: {
            Message* sub = *reinterpret_cast<Message**>(p);
            // The has-bit records presence, so the submessage can be emptied and left in place for
            // the next use. Compare the kMessage case further down, where the pointer itself is
            // the presence.
            if (sub != nullptr) sub->Clear();
            break;
          }
          default:
            reflection->ClearField(this, step.field);
            break;
        }
      } while (bits != 0);
      // Reset only after the whole word is handled, since the direct kinds above do not touch
      // their own bit.
      has_bits[w] = 0;
    }
  }
  // The rest: a value that is not zero or empty, a non-empty container, a
  // oneof case, as ListFields sees them.
  for (const ClearStep& step : info->clear_steps) {
    char* p = base + step.offset;
    switch (step.kind) {
      case ClearStep::kScalar1:
      case ClearStep::kScalar4:
      case ClearStep::kScalar8: {
        // Starts at zero because only 1, 4 or 8 bytes are copied in; leftover bytes would make a
        // zero value look set. The test is on bits, so a double of -0.0 counts as set and is
        // reset.
        uint64_t value = 0;
        std::memcpy(&value, p, ScalarSize(step.kind));
        if (value != 0) std::memcpy(p, &step.default_bits, ScalarSize(step.kind));
        break;
      }
      case ClearStep::kString: {
        auto* str = reinterpret_cast<ArenaStringPtr*>(p);
        // An empty string already counts as absent here, so there is nothing to release.
        if (str->Get().empty()) break;
        if (step.keep_string) {
          str->ClearNonDefaultToEmpty();
        } else {
          str->Destroy();
          str->InitDefault();
        }
        break;
      }
      case ClearStep::kMessage: {
        Message** slot = reinterpret_cast<Message**>(p);
        if (*slot == nullptr) break;
        // Without a has-bit, a non-null pointer means the field is present, so the object cannot
        // be kept as in the has-bit case. It is deleted on the heap; on an arena the memory stays
        // with the arena and only the pointer is dropped.
        if (arena == nullptr) delete *slot;
        *slot = nullptr;
        break;
      }
      case ClearStep::kRepeatedScalar:
        // Every numeric container starts with its int32 size.
        *reinterpret_cast<int*>(p) = 0;
        break;
      case ClearStep::kRepeatedString: {
        auto* strings = reinterpret_cast<RepeatedPtrField<std::string>*>(p);
        if (!strings->empty()) strings->Clear();
        break;
      }
      case ClearStep::kRepeatedMessage: {
        auto* messages = reinterpret_cast<RepeatedPtrField<Message>*>(p);
        if (!messages->empty()) messages->Clear();
        break;
      }
      case ClearStep::kOneofScalar:
      case ClearStep::kOneofString:
      case ClearStep::kOneofMessage:
      case ClearStep::kOneofOther: {
        uint32_t* oneof_case = reinterpret_cast<uint32_t*>(base + step.case_offset);
        // Each member has its own step, but at most one matches the case word. Once that step
        // writes 0, the later members of the same oneof no longer match, since field numbers start
        // at 1.
        if (*oneof_case != step.number) break;
        if (step.kind == ClearStep::kOneofOther) {
          reflection->ClearOneof(this, step.field->real_containing_oneof());
          break;
        }
        // Only heap messages own what the slot points to. The slot's bytes are left as they are,
        // because a case of 0 means no member is read from it.
        if (arena == nullptr) {
          if (step.kind == ClearStep::kOneofString) {
            reinterpret_cast<ArenaStringPtr*>(p)->Destroy();
          } else if (step.kind == ClearStep::kOneofMessage) {
            delete *reinterpret_cast<Message**>(p);
          }
        }
        *oneof_case = 0;
        break;
      }
      case ClearStep::kOther:
        // Reflection asks for presence differently by label: HasField is for singular fields,
        // FieldSize for repeated ones, maps included.
        if (step.field->is_repeated() ? reflection->FieldSize(*this, step.field) > 0
                                      : reflection->HasField(*this, step.field)) {
          reflection->ClearField(this, step.field);
        }
        break;
    }
  }
  if (info->extensions_offset != -1) {
    auto* extensions = static_cast<ExtensionSet*>(OffsetToPointer(info->extensions_offset));
    if (!extensions->empty()) {
      // Only the extensions the pool knows, as ListFields names them.
      std::vector<const FieldDescriptor*> listed;
      extensions->AppendToList(info->type, info->pool, &listed);
      for (const FieldDescriptor* field : listed) extensions->ClearExtension(field->number());
    }
  }
  // Looks before calling mutable_unknown_fields(), so that clearing a message without unknown
  // fields does not create a set for it.
  if (_internal_metadata_.have_unknown_fields() && !unknown_fields().empty()) {
    mutable_unknown_fields()->Clear();
  }
}

// ---------------------------------------------------------------- DynamicMessage

DynamicMessage::TypeInfo::~TypeInfo() {
  if (prototype != nullptr) {
    prototype->SharedDtor();
    ::operator delete(static_cast<void*>(prototype));
  }
}

// Used for the prototype, while the factory's mutex is already held; New uses the other
// constructor, which runs without that mutex.
DynamicMessage::DynamicMessage(const TypeInfo* type_info)
    : Message(nullptr), type_info_(type_info) {
  SharedCtor(/*lock_factory=*/false);
}

DynamicMessage::DynamicMessage(const TypeInfo* type_info, Arena* arena, bool lock_factory)
    : Message(arena), type_info_(type_info) {
  SharedCtor(lock_factory);
}

// True as well while the TypeInfo has no prototype recorded.
bool DynamicMessage::is_prototype() const {
  return type_info_->prototype == this || type_info_->prototype == nullptr;
}

// Constructs the field objects in memory the caller has already zeroed. Has-bits, oneof case words
// and oneof slots are not written here, so they depend on that zeroing to start out as unset.
// lock_factory is false only while the factory builds the prototype under its mutex.
void DynamicMessage::SharedCtor(bool lock_factory) {
  const Descriptor* descriptor = type_info_->type;
  Arena* arena = GetArena();
  if (type_info_->weak_field_map_offset > 0) {
    new (OffsetToPointer(type_info_->weak_field_map_offset)) WeakFieldMap(arena);
  }
  if (type_info_->extensions_offset != -1) {
    new (OffsetToPointer(type_info_->extensions_offset)) ExtensionSet(arena);
  }
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const FieldDescriptor* field = descriptor->field(i);
    // These fields have the invalid tag as offset, so no pointer may be formed for them. A oneof
    // slot is left for whoever sets a member.
    if (InRealOneof(field) || field->options().weak()) continue;
    void* p = FieldPtr(i);
    if (field->is_repeated()) {
      switch (field->cpp_type()) {
#define NEW_REPEATED(CPPTYPE, TYPE)        \
  case FieldDescriptor::CPPTYPE_##CPPTYPE: \
    new (p) RepeatedField<TYPE>(arena);    \
    break;
        NEW_REPEATED(INT32, int32_t)
        NEW_REPEATED(INT64, int64_t)
        NEW_REPEATED(UINT32, uint32_t)
        NEW_REPEATED(UINT64, uint64_t)
        NEW_REPEATED(DOUBLE, double)
        NEW_REPEATED(FLOAT, float)
        NEW_REPEATED(BOOL, bool)
        NEW_REPEATED(ENUM, int)
#undef NEW_REPEATED
        case FieldDescriptor::CPPTYPE_STRING:
          switch (CType(field)) {
            case FieldOptions::CORD: {
              auto* cords = new (p) RepeatedField<keel::Cord>(arena);
              // A cord can own memory outside the arena, and the message's destructor does nothing
              // for arena messages. Registering the destructor with the arena is what releases it;
              // single cords and lazy fields are registered for the same reason.
              if (arena != nullptr) arena->OwnDestructor(cords);
              break;
            }
            case FieldOptions::STRING_PIECE:
              new (p) RepeatedPtrField<StringPieceField>(arena);
              break;
            default:
              new (p) RepeatedPtrField<std::string>(arena);
              break;
          }
          break;
        case FieldDescriptor::CPPTYPE_MESSAGE:
          if (IsMap(field)) {
            const Message* entry;
            if (lock_factory) {
              // Recorded when the prototype was made: no lock per message.
              entry = type_info_->map_entry_prototypes[i];
            } else {
              // The caller holds the mutex already, so this must use the NoLock lookup;
              // GetPrototype would try to lock it a second time. The lookup can build the entry
              // type on the spot and so come back into this constructor for another type.
              type_info_->factory->prototypes_mutex_.AssertHeld();
              entry = type_info_->factory->GetPrototypeNoLock(field->message_type());
              type_info_->map_entry_prototypes[i] = entry;
            }
            auto* map = new (p) DynamicMapField(entry, arena);
            if (arena != nullptr) arena->OwnCustomDestructor(map, &DynamicMapField::ArenaDestruct);
          } else {
            new (p) RepeatedPtrField<Message>(arena);
          }
          break;
      }
      continue;
    }
    switch (field->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32:
        *static_cast<int32_t*>(p) = field->default_value_int32();
        break;
      case FieldDescriptor::CPPTYPE_INT64:
        *static_cast<int64_t*>(p) = field->default_value_int64();
        break;
      case FieldDescriptor::CPPTYPE_UINT32:
        *static_cast<uint32_t*>(p) = field->default_value_uint32();
        break;
      case FieldDescriptor::CPPTYPE_UINT64:
        *static_cast<uint64_t*>(p) = field->default_value_uint64();
        break;
      case FieldDescriptor::CPPTYPE_DOUBLE:
        *static_cast<double*>(p) = field->default_value_double();
        break;
      case FieldDescriptor::CPPTYPE_FLOAT:
        *static_cast<float*>(p) = field->default_value_float();
        break;
      case FieldDescriptor::CPPTYPE_BOOL:
        *static_cast<bool*>(p) = field->default_value_bool();
        break;
      case FieldDescriptor::CPPTYPE_ENUM:
        *static_cast<int*>(p) = field->default_value_enum()->number();
        break;
      case FieldDescriptor::CPPTYPE_STRING:
        switch (CType(field)) {
          case FieldOptions::CORD: {
            auto* cord = field->has_default_value() ? new (p)
                                                          keel::Cord(field->default_value_string())
                                                    : new (p) keel::Cord();
            if (arena != nullptr) arena->OwnDestructor(cord);
            break;
          }
          case FieldOptions::STRING_PIECE: {
            auto* piece = new (p) StringPieceField(arena);
            if (field->has_default_value()) piece->SetAliased(field->default_value_string());
            break;
          }
          default:
            new (p) ArenaStringPtr();
            break;
        }
        break;
      case FieldDescriptor::CPPTYPE_MESSAGE:
        if (IsLazy(field)) {
          auto* lazy = new (p) LazyField();
          if (arena != nullptr) arena->OwnDestructor(lazy);
        } else {
          *static_cast<Message**>(p) = nullptr;
        }
        break;
    }
  }
}

// Runs for heap messages from the destructor and for the prototype from ~TypeInfo, never for arena
// messages. It undoes SharedCtor field by field and also frees the active oneof members, which
// were set later.
void DynamicMessage::SharedDtor() {
  const Descriptor* descriptor = type_info_->type;
  _internal_metadata_.Delete<UnknownFieldSet>();
  if (type_info_->extensions_offset != -1) {
    static_cast<ExtensionSet*>(OffsetToPointer(type_info_->extensions_offset))->~ExtensionSet();
  }
  if (type_info_->weak_field_map_offset > 0) {
    static_cast<WeakFieldMap*>(OffsetToPointer(type_info_->weak_field_map_offset))->Destroy();
  }
  // The prototype's submessage pointers lead to other types' prototypes, which belong to their own
  // TypeInfo. Deleting them here would free them twice.
  const bool prototype = is_prototype();
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const FieldDescriptor* field = descriptor->field(i);
    if (field->options().weak()) continue;
    if (const OneofDescriptor* oneof = field->real_containing_oneof()) {
      const uint32_t* cases =
          static_cast<const uint32_t*>(OffsetToPointer(type_info_->oneof_case_offset));
      // Only the active member owns the slot's contents. For the others the same eight bytes would
      // be read as the wrong type.
      if (cases[oneof->index()] != static_cast<uint32_t>(field->number())) continue;
      void* slot = FieldPtr(descriptor->field_count() + oneof->index());
      switch (field->cpp_type()) {
        case FieldDescriptor::CPPTYPE_STRING:
          switch (CType(field)) {
            case FieldOptions::CORD:
              // In a oneof the slot holds a pointer to the cord, not the cord itself, because
              // every slot is only eight bytes wide. StringPieceField and LazyField are held the
              // same way.
              delete *static_cast<keel::Cord**>(slot);
              break;
            case FieldOptions::STRING_PIECE:
              delete *static_cast<StringPieceField**>(slot);
              break;
            default:
              static_cast<ArenaStringPtr*>(slot)->Destroy();
              break;
          }
          break;
        case FieldDescriptor::CPPTYPE_MESSAGE:
          if (IsLazy(field)) {
            LazyField* lazy = *static_cast<LazyField**>(slot);
            if (lazy != nullptr) {
              lazy->Destroy();
              delete lazy;
            }
          } else {
            delete *static_cast<Message**>(slot);
          }
          break;
        default:
          break;
      }
      continue;
    }
    void* p = FieldPtr(i);
    if (field->is_repeated()) {
      switch (field->cpp_type()) {
#define DELETE_REPEATED(CPPTYPE, TYPE)                            \
  case FieldDescriptor::CPPTYPE_##CPPTYPE:                        \
    static_cast<RepeatedField<TYPE>*>(p)->~RepeatedField<TYPE>(); \
    break;
        DELETE_REPEATED(INT32, int32_t)
        DELETE_REPEATED(INT64, int64_t)
        DELETE_REPEATED(UINT32, uint32_t)
        DELETE_REPEATED(UINT64, uint64_t)
        DELETE_REPEATED(DOUBLE, double)
        DELETE_REPEATED(FLOAT, float)
        DELETE_REPEATED(BOOL, bool)
        DELETE_REPEATED(ENUM, int)
#undef DELETE_REPEATED
        case FieldDescriptor::CPPTYPE_STRING:
          switch (CType(field)) {
            case FieldOptions::CORD:
              static_cast<RepeatedField<keel::Cord>*>(p)->~RepeatedField<keel::Cord>();
              break;
            case FieldOptions::STRING_PIECE:
              static_cast<RepeatedPtrField<StringPieceField>*>(p)
                  ->~RepeatedPtrField<StringPieceField>();
              break;
            default:
              static_cast<RepeatedPtrField<std::string>*>(p)->~RepeatedPtrField<std::string>();
              break;
          }
          break;
        case FieldDescriptor::CPPTYPE_MESSAGE:
          if (IsMap(field)) {
            static_cast<DynamicMapField*>(p)->~DynamicMapField();
          } else {
            static_cast<RepeatedPtrField<Message>*>(p)->~RepeatedPtrField<Message>();
          }
          break;
      }
      continue;
    }
    switch (field->cpp_type()) {
      case FieldDescriptor::CPPTYPE_STRING:
        switch (CType(field)) {
          case FieldOptions::CORD:
            static_cast<keel::Cord*>(p)->~Cord();
            break;
          case FieldOptions::STRING_PIECE:
            static_cast<StringPieceField*>(p)->~StringPieceField();
            break;
          default:
            static_cast<ArenaStringPtr*>(p)->Destroy();
            break;
        }
        break;
      case FieldDescriptor::CPPTYPE_MESSAGE:
        if (IsLazy(field)) {
          auto* lazy = static_cast<LazyField*>(p);
          // Destroy() goes first and the C++ destructor after it, in the same order as for a lazy
          // field held in a oneof.
          lazy->Destroy();
          lazy->~LazyField();
        } else if (!prototype) {
          delete *static_cast<Message**>(p);
        }
        break;
      default:
        break;
    }
  }
}

DynamicMessage::~DynamicMessage() {
  // Arena messages are never destroyed one by one.
  if (GetArena() == nullptr) SharedDtor();
}

// Makes an empty message of the same type, on the arena if one is given, else on the heap for the
// caller to own. It takes no factory lock, since everything it reads from the TypeInfo was filled
// in when the prototype was built.
DynamicMessage* DynamicMessage::New(Arena* arena) const {
  const size_t size = static_cast<size_t>(type_info_->size);
  void* mem;
  if (arena != nullptr) {
    // The layout's size is not padded at the end, so it is rounded up to a multiple of 8 here: 61
    // becomes 64.
    mem = arena->AllocateAligned((size + 7) & ~size_t{7});
  } else {
    mem = ::operator new(size);
  }
  // Must come before the constructor call, which leaves has-bits and oneof cases untouched;
  // afterwards it would wipe out the vtable pointer and the fields.
  std::memset(mem, 0, size);
  return new (mem) DynamicMessage(type_info_, arena, /*lock_factory=*/true);
}

// Types with required fields are parsed through reflection, the others with the table that the
// reflection object supplies.
const char* DynamicMessage::_InternalParse(const char* ptr, internal::ParseContext* ctx) {
  const TypeInfo* info = type_info_;
  if (info->has_required_fields) return internal::ReflectiveParse(this, ptr, ctx);
  return internal::TcParser::ParseLoop(this, ptr, ctx, info->reflection->GetTcParseTable());
}

const internal::ClassData* DynamicMessage::GetClassData() const {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
  // Ties the literal 24 in kData to the real member position. The cached size takes the four bytes
  // from 24 on, which gives the 28 of kFixedPartSize.
  static_assert(offsetof(DynamicMessage, cached_byte_size_) == 24);
#pragma GCC diagnostic pop
  static constexpr internal::ClassData kData = {
      &Message::MergeImplViaReflection, nullptr, &Message::kDescriptorMethods, 24, false,
  };
  return &kData;
}

Metadata DynamicMessage::GetMetadata() const {
  return {type_info_->type, type_info_->reflection.get()};
}

// Points the prototype's plain submessage fields at the prototypes of their types. It runs after
// construction, which sets them to null, and with the factory's mutex held, because a lookup may
// build further types.
void DynamicMessage::CrossLinkPrototypes() {
  CHECK(is_prototype()) << "is_prototype()";
  DynamicMessageFactory* factory = type_info_->factory;
  const Descriptor* descriptor = type_info_->type;
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const FieldDescriptor* field = descriptor->field(i);
    if (field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE || field->is_repeated()) continue;
    // Lazy fields hold an object rather than a pointer, and weak fields and oneof members have no
    // storage of their own to write to.
    if (IsLazy(field) || field->options().weak() || InRealOneof(field)) continue;
    factory->prototypes_mutex_.AssertHeld();
    *static_cast<const Message**>(FieldPtr(i)) = factory->GetPrototypeNoLock(field->message_type());
  }
}

// ---------------------------------------------------------------- factory

DynamicMessageFactory::DynamicMessageFactory() : pool_(nullptr) {}

DynamicMessageFactory::DynamicMessageFactory(const DescriptorPool* pool) : pool_(pool) {}

DynamicMessageFactory::~DynamicMessageFactory() {
  // Destroying the map's entries runs ~TypeInfo for each, which frees the prototypes.
  keel::MutexLock lock(&prototypes_mutex_);
  prototypes_.clear();
}

// Safe to call from several threads: the mutex is held for the whole build, so no caller gets a
// prototype whose links, reflection or clear steps are still being made.
const Message* DynamicMessageFactory::GetPrototype(const Descriptor* type) {
  keel::MutexLock lock(&prototypes_mutex_);
  return GetPrototypeNoLock(type);
}

// Returns the prototype for a type, building it on first use. It needs prototypes_mutex_ held and
// calls itself, through SharedCtor for map entries and CrossLinkPrototypes for submessages.
const Message* DynamicMessageFactory::GetPrototypeNoLock(const Descriptor* type) {
  if (delegate_to_generated_factory_ && type->file()->pool() == DescriptorPool::generated_pool()) {
    return MessageFactory::generated_factory()->GetPrototype(type);
  }
  // The entry goes in before the type is built, which ends the recursion for types that contain
  // themselves: the inner call finds the entry and returns its prototype pointer, even if that
  // object is not finished yet.
  auto [it, inserted] = prototypes_.try_emplace(type);
  if (!inserted) return it->second->prototype;
  it->second = std::make_unique<DynamicMessage::TypeInfo>();
  // Work goes on through this pointer and not the iterator, because the recursive calls below may
  // insert more types into the map, while the TypeInfo itself does not move.
  DynamicMessage::TypeInfo* info = it->second.get();
  info->type = type;
  info->factory = this;
  info->pool = pool_ != nullptr ? pool_ : type->file()->pool();

  const int field_count = type->field_count();
  const int real_oneofs = type->real_oneof_decl_count();
  // One entry per field, followed by one per real oneof for its shared slot.
  info->offsets.reset(new uint32_t[static_cast<size_t>(field_count + real_oneofs)]());

  int32_t position = AlignTo(kFixedPartSize, 8);
  // Has-bits.
  int has_bits = 0;
  for (int i = 0; i < field_count; ++i) {
    if (!internal::cpp::HasHasbit(type->field(i))) continue;
    // The index table is made at the first field that has a has-bit, so types without any keep a
    // null table. Has-bits are numbered in field order.
    if (info->has_bits_indices == nullptr) {
      info->has_bits_offset = position;
      info->has_bits_indices.reset(new uint32_t[static_cast<size_t>(field_count)]);
      for (int k = 0; k < field_count; ++k) info->has_bits_indices[k] = 0xFFFFFFFFu;
    }
    info->has_bits_indices[i] = static_cast<uint32_t>(has_bits++);
  }
  // 33 has-bits need (33 + 31) / 32 = 2 words; starting at 32, the position moves to 40.
  if (has_bits > 0) position = AlignTo(position + 4 * ((has_bits + 31) / 32), 8);
  // Oneof cases.
  if (real_oneofs > 0) {
    info->oneof_case_offset = position;
    // Three oneofs after position 40 take 12 bytes and end at 52, which is rounded up to 56.
    position = AlignTo(position + 4 * real_oneofs, 8);
  }
  // Extension set.
  if (type->extension_range_count() > 0) {
    // Needs no alignment of its own, as every step before this leaves the position at a multiple
    // of 8.
    info->extensions_offset = position;
    position += static_cast<int32_t>(sizeof(ExtensionSet));
  }
  // Fields.
  bool has_weak = false;
  for (int i = 0; i < field_count; ++i) {
    const FieldDescriptor* field = type->field(i);
    if (field->options().weak()) {
      info->offsets[i] = kInvalidFieldOffsetTag;
      has_weak = true;
      continue;
    }
    if (InRealOneof(field)) continue;
    const Storage storage = StorageOf(field);
    // Fields keep their declared order, with gaps where alignment asks for them: a bool at 56 ends
    // at 57, so an int32 after it goes to 60.
    position = AlignTo(position, storage.align);
    info->offsets[i] = static_cast<uint32_t>(position);
    position += storage.size;
  }
  // Oneof slots, then the weak-field map.
  for (int i = 0; i < real_oneofs; ++i) {
    position = AlignTo(position, 8);
    // All members of a oneof share these eight bytes, so a member must fit: scalars and
    // ArenaStringPtr directly, larger types through a pointer.
    info->offsets[field_count + i] = static_cast<uint32_t>(position);
    position += 8;
  }
  if (has_weak) {
    position = AlignTo(position, 8);
    info->weak_field_map_offset = position;
    position += static_cast<int32_t>(sizeof(WeakFieldMap));
  }
  info->size = position;
  for (int i = 0; i < field_count; ++i) {
    if (InRealOneof(type->field(i))) info->offsets[i] = kInvalidFieldOffsetTag;
  }

  for (int i = 0; i < field_count; ++i) {
    const FieldDescriptor* field = type->field(i);
    if (!field->options().weak() && IsMap(field)) {
      // Must exist before the prototype is constructed, since SharedCtor writes each map field's
      // entry prototype into it. It is indexed by field and stays null for fields that are not
      // maps.
      info->map_entry_prototypes.reset(new const Message*[static_cast<size_t>(field_count)]());
      break;
    }
  }

  // The prototype.
  void* mem = ::operator new(static_cast<size_t>(info->size));
  std::memset(mem, 0, static_cast<size_t>(info->size));
  // Set before the constructor runs, for two reasons: is_prototype() must already be true, and a
  // type reached from itself, such as a message with a map whose values are that same message,
  // needs this address during construction.
  info->prototype = static_cast<DynamicMessage*>(mem);
  new (mem) DynamicMessage(info);

  internal::ReflectionSchema schema = {};
  schema.default_instance = info->prototype;
  schema.offsets = info->offsets.get();
  schema.has_bit_indices = info->has_bits_indices.get();
  schema.has_bits_offset = info->has_bits_offset;
  // The metadata word comes right after the eight-byte vtable pointer.
  schema.metadata_offset = 8;
  schema.extensions_offset = info->extensions_offset;
  schema.oneof_case_offset = info->oneof_case_offset;
  schema.object_size = info->size;
  schema.weak_field_map_offset = info->weak_field_map_offset;
  schema.inlined_string_indices = nullptr;
  schema.inlined_string_donated_offset = -1;
  schema.split_offset = -1;
  schema.sizeof_split = -1;
  info->reflection = std::make_unique<Reflection>(type, schema, info->pool, this);

  // Comes after the prototype is constructed, as SharedCtor would otherwise overwrite the links
  // with null.
  info->prototype->CrossLinkPrototypes();
  DynamicMessage::BuildClearSteps(info);
  info->has_required_fields = type->has_required_fields();
  return info->prototype;
}

}  // namespace tessera
