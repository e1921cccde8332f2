// Messages of types known only by their descriptors.
//
// A DynamicMessageFactory lays out, for any message descriptor, the storage
// of its fields, and gives back a prototype whose reflection reads and
// writes that layout; New on the prototype makes messages of the type, on
// the heap or on an arena. Everything they do beyond construction
// (clearing, merging, parsing, serializing, initialisation checks) is the
// reflective default of tessera::Message.
//
//   DynamicMessageFactory factory;
//   std::unique_ptr<Message> m(factory.GetPrototype(descriptor)->New());
//   m->ParseFromString(bytes);
//
// Every type is laid out once per factory; asking again for a descriptor
// returns the same prototype. The factory owns its prototypes and their
// reflections: messages made from them must be gone before it is destroyed,
// as must the descriptors' pool outlive it.
//
// Thread safety: GetPrototype may be called from any thread (one mutex per
// factory). Prototypes are read-only and may be shared; New may run on any
// thread. A message belongs to one writer at a time.
#ifndef TESSERA_REFLECTION_DYNAMIC_MESSAGE_H_
#define TESSERA_REFLECTION_DYNAMIC_MESSAGE_H_

#include <cstdint>
#include <memory>
#include <typeinfo>
#include <vector>

#include "keel/container/flat_hash_map.h"
#include "keel/synchronization/mutex.h"
#include "tessera/reflection/message.h"

namespace tessera {

class Descriptor;
class DescriptorPool;
class DynamicMessageFactory;

class DynamicMessage final : public Message {
 public:
  // The layout of one type (owned by its factory).
  struct ClearStep;
  struct TypeInfo {
    int32_t size = 0;
    int32_t has_bits_offset = -1;
    int32_t oneof_case_offset = -1;
    int32_t extensions_offset = -1;
    DynamicMessageFactory* factory = nullptr;
    const DescriptorPool* pool = nullptr;
    const Descriptor* type = nullptr;
    std::unique_ptr<uint32_t[]> offsets;
    std::unique_ptr<uint32_t[]> has_bits_indices;
    std::unique_ptr<const Reflection> reflection;
    // The default instance; freed (with SharedDtor) by the factory.
    DynamicMessage* prototype = nullptr;
    int32_t weak_field_map_offset = -1;
    // Per field index, the entry prototype of each map field (set while
    // the prototype is made); null for types without maps.
    std::unique_ptr<const Message*[]> map_entry_prototypes;
    // What Clear does to each field, decided once from the descriptors:
    // fields with a has-bit by its index, the others in field order. Types
    // with weak fields are cleared reflectively.
    bool clear_by_steps = false;
    // Whether a parse must look for missing required fields.
    bool has_required_fields = false;
    std::vector<ClearStep> clear_by_bit;
    std::vector<ClearStep> clear_steps;

    ~TypeInfo();
  };

  ~DynamicMessage() override;

  DynamicMessage* New(Arena* arena) const override;
  using Message::New;
  // The same as the reflective Clear (field by field, as ClearField does
  // it), from the type's clear steps.
  void Clear() override;
  // The reflective parse, without looking up the table per message.
  const char* _InternalParse(const char* ptr, internal::ParseContext* ctx) override;
  const internal::ClassData* GetClassData() const override;
  Metadata GetMetadata() const override;

  // The layout of `message` if it is a dynamic message, else null; found
  // without a virtual call, for walks over many sub-messages.
  static const TypeInfo* TypeInfoIfDynamic(const Message& message) {
    if (typeid(message) != typeid(DynamicMessage)) return nullptr;
    return static_cast<const DynamicMessage&>(message).type_info_;
  }

  // Memory comes from the factory's layout size; the deleting destructor
  // gives it back whole.
  static void operator delete(void* pointer) { ::operator delete(pointer); }

 private:
  friend class DynamicMessageFactory;

  DynamicMessage(const TypeInfo* type_info, Arena* arena, bool lock_factory);
  // Constructs the prototype of `type_info` (not yet cross-linked).
  explicit DynamicMessage(const TypeInfo* type_info);

  void SharedCtor(bool lock_factory);
  void SharedDtor();
  void CrossLinkPrototypes();
  static void BuildClearSteps(TypeInfo* info);
  bool is_prototype() const;

  void* FieldPtr(int index) { return reinterpret_cast<char*>(this) + type_info_->offsets[index]; }
  void* OffsetToPointer(int32_t offset) { return reinterpret_cast<char*>(this) + offset; }

  const TypeInfo* type_info_;
  // Read and written through the class data's cached-size offset (24).
  [[maybe_unused]] mutable uint32_t cached_byte_size_ = 0;
};

class DynamicMessageFactory final : public MessageFactory {
 public:
  // Types from their own files' pools.
  DynamicMessageFactory();
  // Types read in terms of `pool` (not owned; must outlive the factory).
  explicit DynamicMessageFactory(const DescriptorPool* pool);
  ~DynamicMessageFactory() override;

  // Generated types come from the generated factory when set.
  void SetDelegateToGeneratedFactory(bool enable) { delegate_to_generated_factory_ = enable; }

  // The prototype of `type`, laid out on the first request.
  const Message* GetPrototype(const Descriptor* type) override;

 private:
  friend class DynamicMessage;
  const Message* GetPrototypeNoLock(const Descriptor* type)
      KEEL_EXCLUSIVE_LOCKS_REQUIRED(prototypes_mutex_);

  const DescriptorPool* const pool_;
  bool delegate_to_generated_factory_ = false;
  keel::Mutex prototypes_mutex_;
  keel::flat_hash_map<const Descriptor*, std::unique_ptr<DynamicMessage::TypeInfo>> prototypes_
      KEEL_GUARDED_BY(prototypes_mutex_);
};

}  // namespace tessera

#endif  // TESSERA_REFLECTION_DYNAMIC_MESSAGE_H_
