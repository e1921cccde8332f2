// The accessor objects behind repeated-field references, and the helpers
// that the reflection object shares with the other reflective parts.
//
// An accessor knows how to operate on one kind of repeated container; the
// reference pairs it with the container's address ("data"). Accessors hold
// no state: one immutable instance per class serves every field and
// thread. Indexes are not checked (0 <= index < Size, RemoveLast only on a
// non-empty field).
#ifndef TESSERA_REFLECTION_REFLECTION_INTERNAL_H_
#define TESSERA_REFLECTION_REFLECTION_INTERNAL_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

#include "keel/cord/cord.h"
#include "keel/log/check.h"
#include "tessera/arena/arena.h"
#include "tessera/arena/repeated_field.h"
#include "tessera/arena/repeated_ptr_field.h"
#include "tessera/arena/string_piece_field.h"
#include "tessera/reflection/message.h"

namespace tessera {

class Descriptor;

namespace internal {

class LazyField;
class MapFieldBase;

// The value kind (cpp type) of a repeated numeric view's element type.
template <typename T>
constexpr int CppTypeFor() {
  if constexpr (std::is_same_v<T, int32_t>) return 1;
  if constexpr (std::is_same_v<T, int64_t>) return 2;
  if constexpr (std::is_same_v<T, uint32_t>) return 3;
  if constexpr (std::is_same_v<T, uint64_t>) return 4;
  if constexpr (std::is_same_v<T, double>) return 5;
  if constexpr (std::is_same_v<T, float>) return 6;
  if constexpr (std::is_same_v<T, bool>) return 7;
  if constexpr (std::is_enum_v<T>) return 8;
  if constexpr (std::is_same_v<T, std::string>) return 9;
  if constexpr (std::is_base_of_v<Message, T>) return 10;
  return 0;
}

// One process-wide instance per accessor class, made on first use.
template <typename T>
const T* Singleton() {
  static const T* const instance = new T();
  return instance;
}

// The reflection usage-error reports; they never return.
[[noreturn]] void ReportReflectionUsageError(const Descriptor* descriptor,
                                             const FieldDescriptor* field, const char* method,
                                             const char* problem);
[[noreturn]] void ReportReflectionUsageTypeError(const Descriptor* descriptor,
                                                 const FieldDescriptor* field, const char* method,
                                                 int expected);
[[noreturn]] void ReportReflectionUsageEnumTypeError(const Descriptor* descriptor,
                                                     const FieldDescriptor* field,
                                                     const char* method,
                                                     const EnumValueDescriptor* value);

// Lazy fields by descriptor (the prototype comes from `factory`, asked
// only when needed).
const MessageLite& LazyFieldGetByDescriptor(const LazyField& field, const Descriptor* type,
                                            MessageFactory* factory, Arena* arena);
MessageLite* LazyFieldMutableByDescriptor(LazyField* field, const Descriptor* type,
                                          MessageFactory* factory, Arena* arena);
MessageLite* LazyFieldReleaseByDescriptor(LazyField* field, const Descriptor* type,
                                          MessageFactory* factory, Arena* arena);
size_t LazyFieldSpaceUsedExcludingSelfLong(const LazyField& field);
// Drops the stored bytes' reference (the field of an arena message whose
// oneof is cleared).
void LazyFieldDropBytes(LazyField* field);

// The reflection-driven wire format as the message base's defaults.
size_t ReflectiveByteSize(const Message& message);
const char* ReflectiveParse(Message* message, const char* ptr, ParseContext* ctx);
uint8_t* ReflectiveSerialize(const Message& message, uint8_t* target,
                             io::EpsCopyOutputStream* stream);

// The reflective parse table of a type (generated_message_tctable_gen.cc);
// owned by the reflection, freed with DestroyTcParseTable.
const TcParseTableBase* CreateTcParseTable(const Reflection* reflection);
void DestroyTcParseTable(const TcParseTableBase* table);

// Reaches what the reflective parts outside the reflection object need of
// its private layout helpers.
class ReflectionAccessor {
 public:
  static uint32_t GetFieldOffset(const Reflection* r, const FieldDescriptor* field) {
    return r->GetFieldOffset(field);
  }
  static const Message* GetDefaultMessageInstance(const Reflection* r,
                                                  const FieldDescriptor* field) {
    return r->GetDefaultMessageInstance(field);
  }
  static void* MutableRawRepeatedField(const Reflection* r, Message* message,
                                       const FieldDescriptor* field, int cpp_type) {
    return r->MutableRawRepeatedField(message, field, cpp_type, -1, nullptr);
  }
};

// ---------------------------------------------------------------- accessors

// The interface; slots as the data model names them.
class RepeatedFieldAccessor {
 public:
  using Field = void;
  using Value = void;
  using Iterator = void;

  virtual bool IsEmpty(const Field* data) const = 0;
  virtual int Size(const Field* data) const = 0;
  // The element's value: a pointer into the container, or `scratch_space`
  // refilled with it.
  virtual const Value* Get(const Field* data, int index, Value* scratch_space) const = 0;
  virtual void Clear(Field* data) const = 0;
  virtual void Set(Field* data, int index, const Value* value) const = 0;
  virtual void Add(Field* data, const Value* value) const = 0;
  virtual void RemoveLast(Field* data) const = 0;
  virtual void Reserve(Field* data, int size) const = 0;
  virtual void SwapElements(Field* data, int index1, int index2) const = 0;
  virtual void Swap(Field* data, const RepeatedFieldAccessor* other_mutator,
                    Field* other_data) const = 0;
  virtual Iterator* BeginIterator(const Field* data) const = 0;
  virtual Iterator* EndIterator(const Field* data) const = 0;
  virtual Iterator* CopyIterator(const Field* data, const Iterator* iterator) const = 0;
  virtual Iterator* AdvanceIterator(const Field* data, Iterator* iterator) const = 0;
  virtual bool EqualsIterator(const Field* data, const Iterator* a, const Iterator* b) const = 0;
  virtual void DeleteIterator(const Field* data, Iterator* iterator) const = 0;
  virtual const Value* GetIteratorValue(const Field* data, const Iterator* iterator,
                                        Value* scratch_space) const = 0;

 protected:
  ~RepeatedFieldAccessor() = default;
};

// Iteration by position: the iterator is the position itself.
class RandomAccessRepeatedFieldAccessor : public RepeatedFieldAccessor {
 public:
  Iterator* BeginIterator(const Field*) const override { return PositionToIterator(0); }
  Iterator* EndIterator(const Field* data) const override {
    return PositionToIterator(this->Size(data));
  }
  Iterator* CopyIterator(const Field*, const Iterator* iterator) const override {
    return const_cast<Iterator*>(iterator);
  }
  Iterator* AdvanceIterator(const Field*, Iterator* iterator) const override {
    return PositionToIterator(IteratorToPosition(iterator) + 1);
  }
  bool EqualsIterator(const Field*, const Iterator* a, const Iterator* b) const override {
    return a == b;
  }
  void DeleteIterator(const Field*, Iterator*) const override {}
  const Value* GetIteratorValue(const Field* data, const Iterator* iterator,
                                Value* scratch_space) const override {
    return Get(data, static_cast<int>(IteratorToPosition(iterator)), scratch_space);
  }

 protected:
  ~RandomAccessRepeatedFieldAccessor() = default;

 private:
  static intptr_t IteratorToPosition(const Iterator* iterator) {
    return reinterpret_cast<intptr_t>(iterator);
  }
  static Iterator* PositionToIterator(intptr_t position) {
    return reinterpret_cast<Iterator*>(position);
  }
};

// For RepeatedField<T> containers; T is the element, values are exchanged
// as the element's own type except for cords (as std::string).
template <typename T>
class RepeatedFieldWrapper : public RandomAccessRepeatedFieldAccessor {
 public:
  using RepeatedFieldType = RepeatedField<T>;

  bool IsEmpty(const Field* data) const override { return GetRepeatedField(data)->empty(); }
  int Size(const Field* data) const override { return GetRepeatedField(data)->size(); }
  const Value* Get(const Field* data, int index, Value* scratch_space) const override {
    return ConvertFromT(GetRepeatedField(data)->Get(index), scratch_space);
  }
  void Clear(Field* data) const override { MutableRepeatedField(data)->Clear(); }
  void Set(Field* data, int index, const Value* value) const override {
    MutableRepeatedField(data)->Set(index, ConvertToT(value));
  }
  void Add(Field* data, const Value* value) const override {
    MutableRepeatedField(data)->Add(ConvertToT(value));
  }
  void RemoveLast(Field* data) const override { MutableRepeatedField(data)->RemoveLast(); }
  void Reserve(Field* data, int size) const override { MutableRepeatedField(data)->Reserve(size); }
  void SwapElements(Field* data, int index1, int index2) const override {
    MutableRepeatedField(data)->SwapElements(index1, index2);
  }

 protected:
  ~RepeatedFieldWrapper() = default;
  static RepeatedFieldType* MutableRepeatedField(Field* data) {
    return static_cast<RepeatedFieldType*>(data);
  }
  static const RepeatedFieldType* GetRepeatedField(const Field* data) {
    return static_cast<const RepeatedFieldType*>(data);
  }
  // Slot 17 and 18.
  virtual T ConvertToT(const Value* value) const = 0;
  virtual const Value* ConvertFromT(const T& value, Value* scratch_space) const = 0;
};

// For RepeatedPtrField<T> containers.
template <typename T>
class RepeatedPtrFieldWrapper : public RandomAccessRepeatedFieldAccessor {
 public:
  bool IsEmpty(const Field* data) const override { return Base(data)->empty(); }
  int Size(const Field* data) const override { return Base(data)->size(); }
  const Value* Get(const Field* data, int index, Value* scratch_space) const override {
    return ConvertFromT(static_cast<const T*>(Base(data)->RawElement(index)), scratch_space);
  }
  void Clear(Field* data) const override;
  void Set(Field* data, int index, const Value* value) const override {
    ConvertToT(value, static_cast<T*>(MutableBase(data)->RawElement(index)));
  }
  void Add(Field* data, const Value* value) const override {
    T* element = New(value);
    ConvertToT(value, element);
    AddAllocatedSlowWithCopy(MutableBase(data), element);
  }
  void RemoveLast(Field* data) const override;
  void Reserve(Field* data, int size) const override { MutableBase(data)->Reserve(size); }
  void SwapElements(Field* data, int index1, int index2) const override {
    MutableBase(data)->SwapElements(index1, index2);
  }

 protected:
  ~RepeatedPtrFieldWrapper() = default;
  static RepeatedPtrFieldBase* MutableBase(Field* data) {
    return static_cast<RepeatedPtrFieldBase*>(data);
  }
  static const RepeatedPtrFieldBase* Base(const Field* data) {
    return static_cast<const RepeatedPtrFieldBase*>(data);
  }
  // Slots 17 to 19.
  virtual T* New(const Value* value) const = 0;
  virtual void ConvertToT(const Value* value, T* result) const = 0;
  virtual const Value* ConvertFromT(const T* value, Value* scratch_space) const = 0;

  // Adds `element` (a heap object) to a container that may live on an
  // arena: the arena takes the element over.
  static void AddAllocatedSlowWithCopy(RepeatedPtrFieldBase* container, T* element);
};

template <typename T>
class RepeatedFieldPrimitiveAccessor final : public RepeatedFieldWrapper<T> {
  using Field = void;
  using Value = void;

 public:
  void Swap(Field* data, const RepeatedFieldAccessor* other_mutator,
            Field* other_data) const override {
    // Only fields of the same element type share this accessor object.
    CHECK(this == other_mutator) << "this == other_mutator";
    this->MutableRepeatedField(data)->Swap(this->MutableRepeatedField(other_data));
  }

 protected:
  T ConvertToT(const Value* value) const override { return *static_cast<const T*>(value); }
  const Value* ConvertFromT(const T& value, Value*) const override { return &value; }
};

// Cord-stored strings, exchanged as std::string.
class RepeatedFieldCordAccessor final : public RepeatedFieldWrapper<keel::Cord> {
 public:
  void Swap(Field* data, const RepeatedFieldAccessor* other_mutator,
            Field* other_data) const override;

 protected:
  keel::Cord ConvertToT(const Value* value) const override {
    return keel::Cord(*static_cast<const std::string*>(value));
  }
  const Value* ConvertFromT(const keel::Cord& value, Value* scratch_space) const override {
    keel::CopyCordToString(value, static_cast<std::string*>(scratch_space));
    return scratch_space;
  }
};

class RepeatedPtrFieldStringAccessor final : public RepeatedPtrFieldWrapper<std::string> {
 public:
  void Swap(Field* data, const RepeatedFieldAccessor* other_mutator,
            Field* other_data) const override;

 protected:
  std::string* New(const Value*) const override { return new std::string(); }
  void ConvertToT(const Value* value, std::string* result) const override {
    *result = *static_cast<const std::string*>(value);
  }
  const Value* ConvertFromT(const std::string* value, Value*) const override { return value; }
};

class RepeatedPtrFieldStringPieceAccessor final : public RepeatedPtrFieldWrapper<StringPieceField> {
 public:
  void Swap(Field* data, const RepeatedFieldAccessor* other_mutator,
            Field* other_data) const override;

 protected:
  StringPieceField* New(const Value*) const override { return new StringPieceField(); }
  void ConvertToT(const Value* value, StringPieceField* result) const override {
    result->Set(std::string_view(*static_cast<const std::string*>(value)));
  }
  const Value* ConvertFromT(const StringPieceField* value, Value* scratch_space) const override {
    static_cast<std::string*>(scratch_space)->assign(value->data(), value->size());
    return scratch_space;
  }
};

class RepeatedPtrFieldMessageAccessor : public RepeatedPtrFieldWrapper<Message> {
 public:
  void Swap(Field* data, const RepeatedFieldAccessor* other_mutator,
            Field* other_data) const override;

 protected:
  ~RepeatedPtrFieldMessageAccessor() = default;
  Message* New(const Value* value) const override {
    return static_cast<Message*>(static_cast<const Message*>(value)->New(nullptr));
  }
  void ConvertToT(const Value* value, Message* result) const override {
    result->CopyFrom(*static_cast<const Message*>(value));
  }
  const Value* ConvertFromT(const Message* value, Value*) const override { return value; }
};

// Map fields: entries through the map field's repeated view (brought up to
// date first); writes go to the mutable view.
class MapFieldAccessor final : public RandomAccessRepeatedFieldAccessor {
 public:
  bool IsEmpty(const Field* data) const override;
  int Size(const Field* data) const override;
  const Value* Get(const Field* data, int index, Value* scratch_space) const override;
  void Clear(Field* data) const override;
  void Set(Field* data, int index, const Value* value) const override;
  void Add(Field* data, const Value* value) const override;
  void RemoveLast(Field* data) const override;
  void Reserve(Field* data, int size) const override;
  void SwapElements(Field* data, int index1, int index2) const override;
  void Swap(Field* data, const RepeatedFieldAccessor* other_mutator,
            Field* other_data) const override;
  virtual ~MapFieldAccessor() = default;

 private:
  static RepeatedPtrFieldBase* MutableView(Field* data);
  static const RepeatedPtrFieldBase* View(const Field* data);
};

}  // namespace internal
}  // namespace tessera

#endif  // TESSERA_REFLECTION_REFLECTION_INTERNAL_H_
