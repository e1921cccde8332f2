// Repeated-field accessors and the descriptor forms of lazy fields.

#include "tessera/reflection/reflection_internal.h"

#include <string>
#include <utility>
#include <vector>

#include "tessera/descriptor/descriptor.h"
#include "tessera/reflection/map_field.h"
#include "tessera/wire/lazy_field.h"

namespace tessera::internal {

namespace {

// Finds the arena that owns an element. A std::string can't record one, so it always counts as a
// heap object; the other two element types are asked directly.
template <typename T>
Arena* ElementArena(const T* element) {
  if constexpr (std::is_same_v<T, std::string>) {
    (void)element;
    return nullptr;
  } else if constexpr (std::is_same_v<T, StringPieceField>) {
    return element->arena();
  } else {
    return element->GetArena();
  }
}

template <typename T>
void DeleteElement(T* element) {
  delete element;
}

// The value of an element as a std::string, for the cross-storage swap.
std::string ElementString(const RepeatedFieldAccessor* accessor, const void* data, int index) {
  // The accessor may return a pointer into the container or to scratch; returning by value copies
  // the text before scratch is destroyed.
  std::string scratch;
  return *static_cast<const std::string*>(accessor->Get(data, index, &scratch));
}

// Exchanges the contents of two string fields stored differently, by
// copying through std::string values.
void CrossStorageSwap(const RepeatedFieldAccessor* own, void* data,
                      const RepeatedFieldAccessor* other, void* other_data) {
  // One side has to be saved first, because Clear drops its values. With own {a, b} and other {c}:
  // a and b are saved, own is cleared and receives c, then other is cleared and receives a and b.
  // Both accessors must exchange values as std::string.
  std::vector<std::string> saved;
  const int own_size = own->Size(data);
  saved.reserve(static_cast<size_t>(own_size));
  for (int i = 0; i < own_size; ++i) saved.push_back(ElementString(own, data, i));
  own->Clear(data);
  const int other_size = other->Size(other_data);
  for (int i = 0; i < other_size; ++i) {
    const std::string value = ElementString(other, other_data, i);
    own->Add(data, &value);
  }
  // Only now, after each of its values has been copied over, may the other field be cleared.
  other->Clear(other_data);
  for (const std::string& value : saved) other->Add(other_data, &value);
}

}  // namespace

// Settles who owns the element before it is appended. An element already on the container's arena
// goes in as it is, a heap element is handed to the container's arena, and one from a different
// arena is copied while the original stays with its own arena.
template <typename T>
void RepeatedPtrFieldWrapper<T>::AddAllocatedSlowWithCopy(RepeatedPtrFieldBase* container,
                                                          T* element) {
  Arena* container_arena = container->GetArena();
  Arena* element_arena = ElementArena(element);
  if (element_arena != container_arena) {
    if (element_arena == nullptr) {
      // The container's arena takes the heap element over.
      container_arena->Own(element);
    } else {
      // The container may be on the heap here; container_arena is then null and the copy is a heap
      // object too.
      T* copy;
      if constexpr (std::is_same_v<T, Message>) {
        copy = static_cast<Message*>(element->New(container_arena));
        // The target is freshly made, so merging into it amounts to a copy.
        copy->CheckTypeAndMergeFrom(*element);
      } else if constexpr (std::is_same_v<T, std::string>) {
        copy = StringTypeHandler::New(container_arena);
        *copy = *element;
      } else {
        copy = StringPieceTypeHandler::New(container_arena);
        copy->Set(element->Get());
      }
      element = copy;
    }
  } else if constexpr (std::is_same_v<T, std::string>) {
    // Heap strings carry no arena of their own; an arena container owns them.
    if (container_arena != nullptr) container_arena->Own(element);
  }
  // By this point the element and the container agree on ownership; the append itself takes the
  // pointer without another arena check.
  container->UnsafeArenaAddAllocated<typename TypeHandlerFor<T>::Type>(element);
}

// The container stores untyped pointers, so T has to select the matching way to clear them.
// Message fields of any concrete type go through the base class.
template <typename T>
void RepeatedPtrFieldWrapper<T>::Clear(Field* data) const {
  if constexpr (std::is_same_v<T, std::string>) {
    MutableBase(data)->ClearNonEmptyStrings();
  } else if constexpr (std::is_same_v<T, StringPieceField>) {
    MutableBase(data)->ClearNonEmptyStringPieces();
  } else {
    MutableBase(data)->template Clear<GenericTypeHandler<Message>>();
  }
}

template <typename T>
void RepeatedPtrFieldWrapper<T>::RemoveLast(Field* data) const {
  if constexpr (std::is_same_v<T, std::string>) {
    MutableBase(data)->template RemoveLast<StringTypeHandler>();
  } else if constexpr (std::is_same_v<T, StringPieceField>) {
    RepeatedPtrFieldBase* base = MutableBase(data);
    // Fetched before the removal, because size() - 1 names a different element afterwards. The
    // removed object has to stay allocated so that its buffer can be freed below.
    auto* last = static_cast<StringPieceField*>(base->RawElement(base->size() - 1));
    base->template RemoveLast<StringPieceTypeHandler>();
    last->ClearAndFreeBuffer();
  } else {
    MutableBase(data)->template RemoveLast<GenericTypeHandler<Message>>();
  }
}

// The members defined in this file are visible only here, so each element type used by an accessor
// needs its instantiation; a new one without it would fail to link.
template class RepeatedPtrFieldWrapper<std::string>;
template class RepeatedPtrFieldWrapper<StringPieceField>;
template class RepeatedPtrFieldWrapper<Message>;

void RepeatedFieldCordAccessor::Swap(Field* data, const RepeatedFieldAccessor* other_mutator,
                                     Field* other_data) const {
  // There is one accessor instance per class, so equal pointers mean equal storage and the
  // containers can be swapped directly. Otherwise the values are copied across as strings, so the
  // other accessor must also be one of the string accessors.
  if (this == other_mutator) {
    MutableRepeatedField(data)->Swap(MutableRepeatedField(other_data));
    return;
  }
  CrossStorageSwap(this, data, other_mutator, other_data);
}

void RepeatedPtrFieldStringAccessor::Swap(Field* data, const RepeatedFieldAccessor* other_mutator,
                                          Field* other_data) const {
  if (this == other_mutator) {
    reinterpret_cast<RepeatedPtrField<std::string>*>(data)->Swap(
        reinterpret_cast<RepeatedPtrField<std::string>*>(other_data));
    return;
  }
  CrossStorageSwap(this, data, other_mutator, other_data);
}

void RepeatedPtrFieldStringPieceAccessor::Swap(Field* data,
                                               const RepeatedFieldAccessor* other_mutator,
                                               Field* other_data) const {
  // As with the other string accessors, the direct swap is only valid when both containers hold
  // the same element type.
  if (this == other_mutator) {
    reinterpret_cast<RepeatedPtrField<StringPieceField>*>(data)->Swap(
        reinterpret_cast<RepeatedPtrField<StringPieceField>*>(other_data));
    return;
  }
  CrossStorageSwap(this, data, other_mutator, other_data);
}

void RepeatedPtrFieldMessageAccessor::Swap(Field* data, const RepeatedFieldAccessor* other_mutator,
                                           Field* other_data) const {
  // Compares accessor objects, not message types: both fields must already hold the same message
  // type.
  CHECK(this == other_mutator) << "this == other_mutator";
  reinterpret_cast<RepeatedPtrField<Message>*>(data)->Swap(
      reinterpret_cast<RepeatedPtrField<Message>*>(other_data));
}

// ---------------------------------------------------------------- maps

RepeatedPtrFieldBase* MapFieldAccessor::MutableView(Field* data) {
  // Here data is the map field itself, not a repeated container as for the other accessors, so the
  // container has to be requested from it. The methods that change entries come through here, and
  // the reading ones through View.
  return static_cast<MapFieldBase*>(data)->MutableRepeatedField();
}

const RepeatedPtrFieldBase* MapFieldAccessor::View(const Field* data) {
  return &static_cast<const MapFieldBase*>(data)->GetRepeatedField();
}

bool MapFieldAccessor::IsEmpty(const Field* data) const { return View(data)->empty(); }
int MapFieldAccessor::Size(const Field* data) const { return View(data)->size(); }

const MapFieldAccessor::Value* MapFieldAccessor::Get(const Field* data, int index, Value*) const {
  // Entries are message objects already, so the pointer into the view is returned and the scratch
  // space stays unused.
  return View(data)->RawElement(index);
}

void MapFieldAccessor::Clear(Field* data) const {
  MutableView(data)->Clear<GenericTypeHandler<Message>>();
}

void MapFieldAccessor::Set(Field* data, int index, const Value* value) const {
  // Overwrites the existing entry in place, so pointers to that entry object remain valid.
  static_cast<Message*>(MutableView(data)->RawElement(index))
      ->CopyFrom(*static_cast<const Message*>(value));
}

// Adds a deep copy, so the caller keeps its own entry. The copy is made on the heap from the
// value's own type and is complete before the mutable view is requested.
void MapFieldAccessor::Add(Field* data, const Value* value) const {
  const Message* from = static_cast<const Message*>(value);
  Message* element = static_cast<Message*>(from->New(nullptr));
  element->CopyFrom(*from);
  RepeatedPtrFieldBase* view = MutableView(data);
  // An arena container doesn't delete its elements, so the arena must take over the heap copy
  // before it is appended. Without an arena, the container owns it.
  if (Arena* arena = view->GetArena(); arena != nullptr) arena->Own(element);
  view->UnsafeArenaAddAllocated<GenericTypeHandler<Message>>(element);
}

void MapFieldAccessor::RemoveLast(Field* data) const {
  MutableView(data)->RemoveLast<GenericTypeHandler<Message>>();
}

void MapFieldAccessor::Reserve(Field* data, int size) const { MutableView(data)->Reserve(size); }

void MapFieldAccessor::SwapElements(Field* data, int index1, int index2) const {
  MutableView(data)->SwapElements(index1, index2);
}

void MapFieldAccessor::Swap(Field* data, const RepeatedFieldAccessor* other_mutator,
                            Field* other_data) const {
  // Entries can't be exchanged with another kind of container, not even a plain repeated message
  // field.
  CHECK(this == other_mutator) << "this == other_mutator";
  MutableView(data)->Swap<GenericTypeHandler<Message>>(MutableView(other_data));
}

// ---------------------------------------------------------------- lazy fields

const MessageLite& LazyFieldGetByDescriptor(const LazyField& field, const Descriptor* type,
                                            MessageFactory* factory, Arena* arena) {
  // The comparison relies on the order of the state values: those up to kUnparsedFlagged still
  // have bytes to parse, the later ones don't. The state is read once, so the whole call acts on a
  // single value.
  const LazyField::State state = field.state();
  if (state > LazyField::kUnparsedFlagged) {
    // A parsed field without a message reads as the type's prototype. When there is a message, the
    // factory isn't asked at all.
    if (MessageLite* message = field.message(); message != nullptr) return *message;
    return *factory->GetPrototype(type);
  }
  return field.GetDynamic(*factory->GetPrototype(type), arena);
}

MessageLite* LazyFieldMutableByDescriptor(LazyField* field, const Descriptor* type,
                                          MessageFactory* factory, Arena* arena) {
  // Unlike the getter, this requests the prototype in every state, so the factory must be able to
  // supply one for the type.
  return field->Mutable(*factory->GetPrototype(type), arena);
}

MessageLite* LazyFieldReleaseByDescriptor(LazyField* field, const Descriptor* type,
                                          MessageFactory* factory, Arena* arena) {
  return field->UnsafeArenaRelease(*factory->GetPrototype(type), arena);
}

size_t LazyFieldSpaceUsedExcludingSelfLong(const LazyField& field) {
  // The estimate counts the cord object itself, but that object is part of the lazy field, whose
  // own size this function leaves out. Only the memory behind the cord remains.
  size_t total = field.unparsed().EstimatedMemoryUsage() - sizeof(keel::Cord);
  const LazyField::State state = field.state();
  if (state > LazyField::kUnparsedFlagged) {
    if (const MessageLite* message = field.message(); message != nullptr) {
      // The message is a separate object, so its full size counts, including the object itself.
      // The cast requires the field's message to be a full Message, not just a MessageLite.
      total += static_cast<const Message*>(message)->SpaceUsedLong();
    }
  }
  return total;
}

// The header only forward-declares LazyField, so code without its definition can drop the bytes
// through this function.
void LazyFieldDropBytes(LazyField* field) { field->ClearBytes(); }

}  // namespace tessera::internal
