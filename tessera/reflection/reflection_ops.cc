/*
 * Merges, clears and checks messages by listing their set fields through reflection and then
 * working field by field. Copy is Clear followed by Merge. Those two take their field list from a
 * per-thread stack, where a nested call gets the next list up, while the initialization checks use
 * a local vector. Merge and IsInitialized descend through the sub-message's own MergeFrom and
 * IsInitialized; FindInitializationErrors calls itself with a longer path prefix.
 */
#include "tessera/reflection/reflection_ops.h"

#include <deque>
#include <string>
#include <vector>

#include "keel/base/thread_object.h"
#include "keel/log/check.h"
#include "keel/log/log.h"
#include "tessera/descriptor/descriptor.h"
#include "tessera/reflection/map_field.h"
#include "tessera/wire/unknown_field_set.h"

namespace tessera {
namespace internal {

// The result is never null, because LOG(FATAL) ends the process first; callers therefore use it
// unchecked.
const Reflection* GetReflectionOrDie(const Message& message) {
  const Metadata metadata = message.GetMetadata();
  if (metadata.reflection == nullptr) {
    LOG(FATAL) << "Message does not support reflection (type "
               << (metadata.descriptor != nullptr ? metadata.descriptor->name() : "unknown")
               << ").";
  }
  return metadata.reflection;
}

// The self test has to come first: Clear would otherwise erase the source, and Merge stops the
// process when both are the same object.
void ReflectionOps::Copy(const Message& from, Message* to) {
  if (&from == to) return;
  Clear(to);
  Merge(from, to);
}

namespace {

// The first `depth` lists belong to live ScopedFieldList objects; those beyond are spare and keep
// their capacity for the next use.
struct FieldListStack {
  std::deque<std::vector<const FieldDescriptor*>> lists;  // a deque keeps outer lists in place
  size_t depth = 0;
};

}  // namespace

// Takes the next list, adding one only when nesting goes deeper than this thread has been before.
// With two lists and depth 1, the second list is reused and depth becomes 2; one more level
// appends a third. The list is not emptied here, so it can still hold its last user's entries.
ScopedFieldList::ScopedFieldList() {
  FieldListStack& stack = keel::base_internal::ThisThreadObject<FieldListStack>();
  if (stack.depth == stack.lists.size()) stack.lists.emplace_back();
  fields_ = &stack.lists[stack.depth++];
}

// Releases the top list by count alone, so objects must end in reverse order of creation and on
// the thread that made them. Otherwise a list still in use would be handed out again.
ScopedFieldList::~ScopedFieldList() {
  --keel::base_internal::ThisThreadObject<FieldListStack>().depth;
}

namespace {

bool IsMap(const FieldDescriptor* field) {
  return field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE && field->is_map();
}

// The set fields of one message.
class SetFields : public ScopedFieldList {
 public:
  // The base constructor has already taken a list from the stack, so fields() can be filled here.
  SetFields(const Reflection* reflection, const Message& message) {
    reflection->ListFields(message, fields());
  }
};

}  // namespace

// Fields not set in `from` stay as they are in `to`. Singular values are overwritten, repeated
// elements appended ([1, 2] merged with [3] gives [1, 2, 3]) and sub-messages merged in turn. Both
// sides share a descriptor but may differ in reflection, so reads go through from_reflection and
// writes through to_reflection.
void ReflectionOps::Merge(const Message& from, Message* to) {
  CHECK(&from != to) << "&from != to";
  const Descriptor* descriptor = from.GetDescriptor();
  CHECK(to->GetDescriptor() == descriptor)
      << "to->GetDescriptor() == descriptor: Tried to merge messages of different types "
      << "(merge " << descriptor->full_name() << " to " << to->GetDescriptor()->full_name() << ")";
  const Reflection* from_reflection = GetReflectionOrDie(from);
  const Reflection* to_reflection = GetReflectionOrDie(*to);
  const bool same_reflection = from_reflection == to_reflection;
  const bool from_generated =
      from_reflection->GetMessageFactory() == MessageFactory::generated_factory();
  const bool to_generated =
      to_reflection->GetMessageFactory() == MessageFactory::generated_factory();
  const bool same_origin = from_generated == to_generated;

  // Held across the nested MergeFrom calls below; a nested Merge on this thread takes another list
  // and cannot overwrite the one being walked.
  const SetFields fields(from_reflection, from);
  for (const FieldDescriptor* field : fields) {
    if (field->is_repeated()) {
      if (IsMap(field) && same_origin) {
        const MapFieldBase* from_map = from_reflection->GetMapData(from, field);
        MapFieldBase* to_map = to_reflection->MutableMapData(to, field);
        // A direct map merge needs both sides in valid map form as well as same_origin. Otherwise
        // control drops to the element loop, which appends the map entries one by one as messages.
        if (from_map->IsMapValid() && to_map->IsMapValid()) {
          to_map->MergeFrom(*from_map);
          continue;
        }
      }
      const int count = from_reflection->FieldSize(from, field);
      for (int i = 0; i < count; ++i) {
        switch (field->cpp_type()) {
#define HANDLE_TYPE(CPPTYPE, METHOD)                                                             \
  case FieldDescriptor::CPPTYPE_##CPPTYPE:                                                       \
    to_reflection->Add##METHOD(to, field, from_reflection->GetRepeated##METHOD(from, field, i)); \
    break;
          HANDLE_TYPE(INT32, Int32)
          HANDLE_TYPE(INT64, Int64)
          HANDLE_TYPE(UINT32, UInt32)
          HANDLE_TYPE(UINT64, UInt64)
          HANDLE_TYPE(FLOAT, Float)
          HANDLE_TYPE(DOUBLE, Double)
          HANDLE_TYPE(BOOL, Bool)
          HANDLE_TYPE(STRING, String)
          HANDLE_TYPE(ENUM, Enum)
#undef HANDLE_TYPE
          case FieldDescriptor::CPPTYPE_MESSAGE: {
            const Message& element = from_reflection->GetRepeatedMessage(from, field, i);
            // The element's own factory is passed on only when both sides share one reflection.
            // Otherwise null goes in, so the source's factory is not imposed on a target with a
            // different reflection.
            MessageFactory* factory =
                same_reflection ? element.GetReflection()->GetMessageFactory() : nullptr;
            to_reflection->AddMessage(to, field, factory)->MergeFrom(element);
            break;
          }
        }
      }
      continue;
    }
    switch (field->cpp_type()) {
#define HANDLE_TYPE(CPPTYPE, METHOD)                                                  \
  case FieldDescriptor::CPPTYPE_##CPPTYPE:                                            \
    to_reflection->Set##METHOD(to, field, from_reflection->Get##METHOD(from, field)); \
    break;
      HANDLE_TYPE(INT32, Int32)
      HANDLE_TYPE(INT64, Int64)
      HANDLE_TYPE(UINT32, UInt32)
      HANDLE_TYPE(UINT64, UInt64)
      HANDLE_TYPE(FLOAT, Float)
      HANDLE_TYPE(DOUBLE, Double)
      HANDLE_TYPE(BOOL, Bool)
      HANDLE_TYPE(STRING, String)
      HANDLE_TYPE(ENUM, Enum)
#undef HANDLE_TYPE
      case FieldDescriptor::CPPTYPE_MESSAGE: {
        const Message& sub = from_reflection->GetMessage(from, field);
        MessageFactory* factory =
            same_reflection ? sub.GetReflection()->GetMessageFactory() : nullptr;
        // Merging instead of assigning keeps the fields that the target's sub-message has and
        // `sub` lacks.
        to_reflection->MutableMessage(to, field, factory)->MergeFrom(sub);
        break;
      }
    }
  }
  const UnknownFieldSet& unknown = from_reflection->GetUnknownFields(from);
  if (!unknown.empty()) to_reflection->MutableUnknownFields(to)->MergeFrom(unknown);
}

void ReflectionOps::Clear(Message* message) {
  const Reflection* reflection = GetReflectionOrDie(*message);
  // The list is complete before the first ClearField, so clearing does not disturb the walk. The
  // temporary SetFields lives until the loop ends and only then gives its list back.
  for (const FieldDescriptor* field : SetFields(reflection, *message)) {
    reflection->ClearField(message, field);
  }
  const internal::InternalMetadata& metadata = reflection->GetInternalMetadata(*message);
  // Unknown fields are not in the field list and need their own step. The mutable set is requested
  // only when there is something to clear.
  if (metadata.have_unknown_fields() && !reflection->GetUnknownFields(*message).empty()) {
    reflection->MutableUnknownFields(message)->Clear();
  }
}

bool ReflectionOps::IsInitialized(const Message& message) {
  const Reflection* reflection = GetReflectionOrDie(message);
  const Descriptor* descriptor = message.GetDescriptor();
  if (descriptor->has_required_fields()) {
    // Walks all declared fields, because ListFields reports only set ones and could not reveal a
    // missing one.
    for (int i = 0; i < descriptor->field_count(); ++i) {
      const FieldDescriptor* field = descriptor->field(i);
      if (field->is_required() && !reflection->HasField(message, field)) return false;
    }
  }
  std::vector<const FieldDescriptor*> fields;
  reflection->ListFields(message, &fields);
  for (const FieldDescriptor* field : fields) {
    if (field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) continue;
    // These fields are passed over without a look inside, so a true result does not cover their
    // contents.
    if (reflection->IsLazilyVerifiedLazyField(field)) continue;
    if (IsMap(field)) {
      const FieldDescriptor* value_field = field->message_type()->map_value();
      if (value_field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) continue;
      const MapFieldBase* map = reflection->GetMapData(message, field);
      if (map->IsMapValid()) {
        // MapBegin and MapEnd take a mutable message; the loop itself only reads the values.
        Message* mutable_message = const_cast<Message*>(&message);
        MapIterator end = reflection->MapEnd(mutable_message, field);
        for (MapIterator it = reflection->MapBegin(mutable_message, field); it != end; ++it) {
          if (!it.GetValueRef().GetMessageValue().IsInitialized()) return false;
        }
        continue;
      }
    }
    // Also reached by a map that is not in valid map form; its entries are then checked as
    // repeated messages.
    if (field->is_repeated()) {
      const int count = reflection->FieldSize(message, field);
      for (int i = 0; i < count; ++i) {
        if (!reflection->GetRepeatedMessage(message, field, i).IsInitialized()) return false;
      }
    } else if (!reflection->GetMessage(message, field).IsInitialized()) {
      return false;
    }
  }
  return true;
}

namespace {

// Builds the prefix for paths inside a sub-message; index -1 marks a singular field. With prefix
// "a.", field "items" and index 2 the result is "a.items[2].", to which the caller's next level
// adds a field name.
std::string SubMessagePrefix(const std::string& prefix, const FieldDescriptor* field, int index) {
  std::string result = prefix;
  if (field->is_extension()) {
    result += "(";
    result += field->full_name();
    result += ")";
  } else {
    result += field->name();
  }
  if (index != -1) {
    result += "[";
    result += std::to_string(index);
    result += "]";
  }
  result += ".";
  return result;
}

}  // namespace

// Unlike IsInitialized, this does not stop at the first gap. It appends to `errors` without
// clearing it, listing a message's own missing fields before those of its sub-messages. Maps have
// no separate branch here: their entries are walked by index like other repeated messages.
void ReflectionOps::FindInitializationErrors(const Message& message, const std::string& prefix,
                                             std::vector<std::string>* errors) {
  const Reflection* reflection = GetReflectionOrDie(message);
  const Descriptor* descriptor = message.GetDescriptor();
  if (descriptor->has_required_fields()) {
    for (int i = 0; i < descriptor->field_count(); ++i) {
      const FieldDescriptor* field = descriptor->field(i);
      if (field->is_required() && !reflection->HasField(message, field)) {
        errors->push_back(prefix + field->name());
      }
    }
  }
  std::vector<const FieldDescriptor*> fields;
  reflection->ListFields(message, &fields);
  for (const FieldDescriptor* field : fields) {
    if (field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (reflection->IsLazilyVerifiedLazyField(field)) continue;
    if (field->is_repeated()) {
      const int count = reflection->FieldSize(message, field);
      for (int i = 0; i < count; ++i) {
        FindInitializationErrors(reflection->GetRepeatedMessage(message, field, i),
                                 SubMessagePrefix(prefix, field, i), errors);
      }
    } else {
      FindInitializationErrors(reflection->GetMessage(message, field),
                               SubMessagePrefix(prefix, field, -1), errors);
    }
  }
}

}  // namespace internal
}  // namespace tessera
